// The account's devices on the security page, against the fake service over HTTPS.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "accounts.hpp"
#include "signin_pc.hpp"

namespace ulvo {
namespace {

using test::Pc;

constexpr const char* kPassword = "a long enough secret";

// accounts is built on fake, so fake must be declared before it. SetUp gives every test the same
// single account to sign in to.
class Devices : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::AccountSpec setup;
    setup.email = "ann@example.com";
    setup.username = "ann";
    setup.password = kPassword;
    accounts.add(std::move(setup));
  }
  test::DataFolderGuard folder;
  fake::FakeService fake;
  fake::Accounts accounts{fake};
};

TEST_F(Devices, ListsTheAccountsDevicesAndRemovesOne) {
  Pc work(fake);
  work.sign_in("ann@example.com", kPassword);
  Pc home(fake);
  home.sign_in("ann@example.com", kPassword);

  auto list = home.call("devices_list");
  ASSERT_TRUE(list.ok) << list.text;
  ASSERT_EQ(list.value.size(), 2u);
  std::string work_id, home_id;
  // home asks, so the row marked current is home's and the other is work's. If both rows carried
  // the same flag, one id would stay empty and the assertions below would catch it.
  for (const auto& row : list.value) (row["current"].get<bool>() ? home_id : work_id) = row["id"].get<std::string>();
  ASSERT_FALSE(work_id.empty());
  ASSERT_FALSE(home_id.empty());

  // The text is JSON null: the removal succeeded and has no value to give.
  EXPECT_EQ(home.call("device_remove", {{"id", work_id}}).text, "null");
  list = home.call("devices_list");
  ASSERT_EQ(list.value.size(), 1u);
  EXPECT_EQ(list.value[0]["id"], home_id);

  // Removing this PC's own device leaves it signed in as far as it knows.
  EXPECT_EQ(home.call("device_remove", {{"id", home_id}}).text, "null");
  EXPECT_TRUE(home.c->signed_in.load());
  EXPECT_TRUE(std::filesystem::exists(home.file("device.bin")));
  EXPECT_EQ(home.call("session_state").value, json::Value({{"signed_in", true}}));
}

TEST_F(Devices, TimesReachThePageInSeconds) {
  Pc pc(fake);
  pc.sign_in("ann@example.com", kPassword);
  // The first row has its fields out of order and one the page does not know; the answer must come
  // back in a fixed order without it.
  fake.script("GET", "/devices", fake::Answer::text(200, R"([
    {"current": true, "extra": {"x": 1}, "last_seen": 100000000001, "created": 100000000000, "place": "Oslo",
     "name": "Desk \"1\"", "id": "a"},
    {"id": "b", "name": "Laptop", "created": 1700000000123, "last_seen": null},
    {"id": "c", "name": "Old"}
  ])", "application/json"));
  // Times above 100000000000 are taken as milliseconds and divided, dropping the rest:
  // 100000000001 becomes 100000000, while 100000000000 itself stays as it is. Missing times become
  // null, a missing place an empty string and a missing current false.
  EXPECT_EQ(pc.call("devices_list").text,
            R"([{"id":"a","name":"Desk \"1\"","place":"Oslo","created":100000000000,"last_seen":100000000,"current":true},)"
            R"({"id":"b","name":"Laptop","place":"","created":1700000000,"last_seen":null,"current":false},)"
            R"({"id":"c","name":"Old","place":"","created":null,"last_seen":null,"current":false}])");

  fake.script("GET", "/devices", fake::Answer::json(json::Value::array()));
  EXPECT_EQ(pc.call("devices_list").text, "[]");
}

TEST_F(Devices, OneBadRowFailsTheWholeList) {
  Pc pc(fake);
  pc.sign_in("ann@example.com", kPassword);
  // The good row comes first in each list, so an answer that merely skipped the bad row would
  // succeed and fail the test.
  const char* good = R"({"id": "a", "name": "A"})";
  // Null is accepted for last_seen in the test above, but not for current or place. A field given
  // twice is refused too, even though each value alone would do.
  for (const char* bad : {R"({"id": "b", "name": "B", "created": -5})", R"({"id": "b", "name": "B", "created": 1.5})",
                          R"({"id": "b", "name": "B", "last_seen": "1"})", R"({"id": "b", "name": "B", "current": null})",
                          R"({"id": "b", "name": "B", "place": null})", R"({"id": "b"})", R"({"id": 7, "name": "B"})",
                          R"({"id": "b", "name": "B", "name": "C"})", R"("b")"}) {
    // The answer is sent as raw text, because a JSON value built in code could not hold the same
    // name twice.
    fake.script("GET", "/devices", fake::Answer::text(200, fmt::format("[{}, {}]", good, bad), "application/json"));
    EXPECT_EQ(pc.call("devices_list").code(), "bad_response") << bad;
  }
  fake.script("GET", "/devices", fake::Answer::json({{"id", "a"}, {"name", "A"}}));
  EXPECT_EQ(pc.call("devices_list").code(), "bad_response") << "not a list";
}

TEST_F(Devices, RemovalSendsTheIdAsOnePathSegment) {
  Pc pc(fake);
  pc.sign_in("ann@example.com", kPassword);
  // An unescaped slash would split the id into two path segments. An empty id is still sent and
  // leaves the path ending in a slash.
  for (auto [id, path] : {std::pair{"a/b c", "/devices/a%2Fb%20c"}, std::pair{"", "/devices/"}}) {
    fake.script("DELETE", path, fake::Answer::json(json::Value::object()));
    EXPECT_EQ(pc.call("device_remove", {{"id", id}}).text, "null") << path;
    EXPECT_EQ(fake.requests("DELETE", path).size(), 1u) << path;
  }
  // The service's refusal comes through unchanged.
  EXPECT_EQ(pc.call("device_remove", {{"id", "nope"}}).value,
            json::Value({{"code", "not_found"}, {"message", "No such device."}}));
}

TEST_F(Devices, SignedOutNothingIsSent) {
  Pc pc(fake);
  EXPECT_EQ(pc.call("devices_list").code(), "signed_out");
  EXPECT_EQ(pc.call("device_remove", {{"id", "a"}}).code(), "signed_out");
  // The log is empty altogether, so the refusal comes before a token is even asked for.
  EXPECT_TRUE(fake.log().empty());
}

}  // namespace
}  // namespace ulvo
