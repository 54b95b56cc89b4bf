// ulvo-fake-service: the fake ULVO service on its own, for end-to-end runs and for trying ULVO
// locally (`make demo` does this):
//   ulvo-fake-service --port 8443 --ca /tmp/ulvo-ca.pem &
//   ULVO_API=https://127.0.0.1:8443/v1 ULVO_TEST_ROOTS=/tmp/ulvo-ca.pem build/dev/app/ulvo
// It holds one account to sign in with at once, the demo account below; accounts made by sign-up
// get a second game of their own, Starter.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>

#include "accounts.hpp"
#include "community.hpp"
#include "demo_art.hpp"
#include "library.hpp"
#include "service.hpp"

namespace {

// The demo account: a fake service's own, so its password is part of the fixture and is printed.
// Its owner role shows the owner-only screens too.
constexpr const char* kDemoEmail = "demo@ulvo.test";
constexpr const char* kDemoUser = "demo";
constexpr const char* kDemoPassword = "demo-password";

// The demo game's program: it plays for half a minute, or until a file named "quit" appears
// in its folder (how the end-to-end test ends it), and leaves the folder as it found it.
constexpr const char* kDemoProgram = R"(#!/bin/sh
echo "Demo is running in $PWD"
i=0
while [ "$i" -lt 150 ] && [ ! -e quit ]; do sleep 0.2; i=$((i + 1)); done
rm -f quit
)";

// 640 KiB that do not compress: enough for a download under a speed limit to show its progress.
std::string level_data() {
  std::string out(640 * 1024, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15u;
  for (auto& ch : out) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    ch = static_cast<char>(x >> 56);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string ca_out;
  long difficulty = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (a == "--ca" && i + 1 < argc) {
      ca_out = argv[++i];
    } else if (a == "--pow-difficulty" && i + 1 < argc) {
      difficulty = std::atol(argv[++i]);
    } else {
      std::cerr << "usage: ulvo-fake-service [--port N] [--ca FILE] [--pow-difficulty N]\n";
      return 2;
    }
  }

  // Block the stop signals before any thread starts, so that only sigwait below sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  try {
    ulvo::fake::FakeService service(port);
    ulvo::fake::Accounts accounts(service);
    ulvo::fake::Community community(service, accounts);
    // A new device of a signed-up account confirms each sign-in by e-mail, as the service asks
    // of a PC it does not know.
    accounts.set_sign_up_second_step(ulvo::fake::SecondStep::Email);
    // Nobody reads the fake's mail: its codes go to the console.
    accounts.on_mail([](const std::string& email, const std::string& code) {
      std::cout << "e-mail to " << email << ": code " << code << std::endl;
    });
    ulvo::fake::AccountSpec demo_account;
    demo_account.email = kDemoEmail;
    demo_account.username = kDemoUser;
    demo_account.password = kDemoPassword;
    demo_account.role = "owner";
    const std::string demo_id = accounts.add(std::move(demo_account));
    // A small library to try: one game to install (signed with the fixture key, which only the
    // dev build accepts) and one the account may not download. Accounts made by sign-up also
    // get Starter, first in their list, so that two accounts on one PC see different libraries.
    ulvo::fake::FakeLibrary library(service, &accounts.auth(),
                                    [&accounts](const ulvo::fake::Request& r) { return accounts.account_of(r); });
    auto demo = ulvo::fake::make_signed_game(
        {.game = "demo", .name = "Demo", .version = 1, .notes = {"First version"},
         .files = {{"demo.exe", kDemoProgram}, {"readme.txt", "Hello."}, {"data/level1.pak", level_data()}}});
    auto starter = ulvo::fake::make_signed_game({.game = "starter", .name = "Starter", .version = 1,
                                                 .notes = {"Welcome to ULVO"},
                                                 .files = {{"starter.exe", kDemoProgram}, {"readme.txt", "Welcome."}}});
    library.publish(demo);
    library.publish(starter);
    // Each game's cover, hero and logo, one picture type each; Starter has none.
    auto bytes = [](std::span<const unsigned char> b) { return std::string(b.begin(), b.end()); };
    namespace art = ulvo::embedded;
    library.put_art("demo/cover.png", bytes(art::demo_cover_png()), "image/png");
    library.put_art("demo/hero.jpg", bytes(art::demo_hero_jpg()), "image/jpeg");
    library.put_art("demo/logo.webp", bytes(art::demo_logo_webp()), "image/webp");
    library.put_art("locked/cover.png", bytes(art::locked_cover_png()), "image/png");
    library.put_art("locked/hero.jpg", bytes(art::locked_hero_jpg()), "image/jpeg");
    library.put_art("locked/logo.webp", bytes(art::locked_logo_webp()), "image/webp");
    auto listed = [](const ulvo::fake::SignedGame& g) {
      std::uint64_t size = 0;
      for (const auto& f : g.setup.files) size += f.bytes.size();
      return ulvo::fake::ListedGame{
          .id = g.setup.game, .name = g.setup.name, .version = 1, .size = size, .notes = g.setup.notes, .access = true};
    };
    ulvo::fake::ListedGame demo_listed = listed(demo);
    demo_listed.cover = "demo/cover.png";
    demo_listed.hero = "demo/hero.jpg";
    demo_listed.logo = "demo/logo.webp";
    const ulvo::fake::ListedGame locked{.id = "locked", .name = "Locked", .version = 2,
                                        .cover = "locked/cover.png", .hero = "locked/hero.jpg", .logo = "locked/logo.webp"};
    library.list({listed(starter), demo_listed, locked});
    library.list_for(demo_id, {demo_listed, locked});
    if (difficulty >= 0) service.set_pow_difficulty(static_cast<std::uint32_t>(difficulty));
    if (!ca_out.empty()) {
      std::ofstream(ca_out, std::ios::binary) << ulvo::fake::FakeService::ca_pem();
    }
    std::cout << "demo account: " << kDemoEmail << " / " << kDemoPassword << std::endl;
    std::cout << "ulvo-fake-service listening on " << service.base() << std::endl;
    int sig = 0;
    sigwait(&stop, &sig);
  } catch (const std::exception& e) {
    std::cerr << "ulvo-fake-service: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
