// A test program started outside scripts/test, on what stands for the user's own session bus
// with the user's keyring, leaves that keyring as it was: the program moves itself onto a
// private session first.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

TEST(KeyringIsolation, ATestProgramRunByHandLeavesTheUsersKeyringAlone) {
  // keyring-session.sh gives a session with a working keyring; without ULVO_TEST_BUS it is no
  // test session: it is the user's, as far as the program can tell. The program's case stores
  // a key whenever a Secret Service answers.
  const std::string script = R"sh(
printf probe | timeout -k 5 20 secret-tool store --label=probe purpose probe || exit 3
env -u ULVO_TEST_BUS "$0" --gtest_filter=Protect.KeyLivesInTheSecretServiceAndNotInAFile >/dev/null 2>&1
echo "probe=$(timeout -k 5 20 secret-tool lookup purpose probe)"
echo "key=$(timeout -k 5 20 secret-tool lookup purpose data-key)"
)sh";
  const std::string command = std::string("'") + ULVO_KEYRING_SESSION + "' sh -c '" +
                              [&] {
                                std::string quoted;
                                for (char ch : script) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
                                return quoted;
                              }() +
                              "' '" + ULVO_KEYRING_TEST_PROGRAM + "'";
  EXPECT_EQ(output_of(command), "probe=probe\nkey=\n") << "the first line shows the keyring worked";
}

}  // namespace
