// The page in a real window, on the real command dispatch and a real Core, against the fake
// service over HTTPS: an account made through the page confirms its address, shows its recovery
// codes and enters the frame; a wrong password shows the service's refusal and leaves the
// password field empty, and the right one with its e-mail code enters the frame; once signed in,
// the home page and the library show the games the service lists, and the library fetches the
// covers in view at once and the others as they come near.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "accounts.hpp"
#include "library.hpp"
#include "app_core.hpp"
#include "base/json.hpp"
#include "commands/bridge.hpp"
#include "embedded.hpp"
#include "friends/picture_codec.hpp"
#include "key_store_env.hpp"
#include "platform/gtk_compat.hpp"
#include "platform/gtk_shell.hpp"
#include "platform/webview.hpp"
#include "platform/window.hpp"
#include "temp_dir.hpp"
#include "window_support.hpp"

namespace ulvo {
namespace {

using platform::GtkMainWindow;
using platform::GtkShell;
using test::spin_until;

// Initialised with the program's globals, so test::key_store_env() is called before any test
// builds a Core.
const auto* const key_env = test::key_store_env();

// Used both for the accounts set up in the service and for what is typed into the page, so the two
// match.
constexpr const char* kPassword = "a long enough secret";

// What the test reads of the page, reported through a command of its own.
constexpr char kReport[] = R"(window.__ULVO__.invoke('report', {
  step: document.querySelector('.auth')?.dataset.step ?? null,
  frame: !!document.querySelector('#page > *'),
  err: document.querySelector('.auth .err')?.textContent ?? null,
  password: document.querySelector('.auth input[name="password"]')?.value ?? null,
  codes: [...document.querySelectorAll('.auth .codes > *')].map((e) => e.textContent),
  busy: !!document.querySelector('.auth button[type="submit"]:disabled'),
  page: document.getElementById('page')?.dataset.key ?? null,
  hero: document.querySelector('.hero h1')?.textContent ?? null,
  notes: document.querySelector('.hero .copy p')?.textContent ?? null,
  cards: [...document.querySelectorAll('.card')].map((c) => c.querySelector('.name span').textContent + ': ' + c.querySelector('.sub').textContent),
  covers: [...document.querySelectorAll('.card')].map((c) => !!c.querySelector('.cover img.art[src]')),
}))";

// Types into the fields by name (or the code field) and submits the form, as a user would.
std::string fill_and_submit(const json::Value& fields) {
  // The fields are written as JSON, which the script reads as an object literal, so quotes in a
  // value need no escaping of their own. Setting `value` from a script fires no event, hence the
  // input event sent by hand. requestSubmit, unlike submit, runs the form's validation and its
  // submit handlers.
  return "(() => { const f = " + json::compact(fields) + R"(;
  for (const [k, v] of Object.entries(f)) {
    const el = document.querySelector(k === 'code' ? '.auth input.code' : `.auth input[name="${k}"]`);
    el.value = v;
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }
  document.querySelector('.auth form').requestSubmit();
})())";
}

// Joins the three sides of a test: the fake service, a real Core and the page in its window. A
// test acts on the page by running scripts in it and reads it back through reports, which arrive
// as a command and collect in `reports`. What the service received or issued is read from `fake`
// and `accounts` directly.
class ServicePage : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("LOCALAPPDATA", dir.path().c_str(), 1);
    auto ctx = build_app_context(embedded::page_files());
    ASSERT_TRUE(ctx);
    auto s = GtkShell::create(std::make_shared<const AppContext>(*ctx));
    ASSERT_TRUE(s) << s.error().message;
    shell = *s;
    // The order matters: the Core needs the shell as its app, the command handler uses the Core,
    // and the window comes last because its page may send commands as soon as it loads.
    c = fake::test_core(fake, CoreParts{.app = shell});
    shell->set_command_handler([this](std::string_view name, std::string_view args, std::shared_ptr<platform::Reply> reply) {
      if (name == "report") {
        auto v = json::parse_free(args);
        // Arguments that do not parse are kept as a null value, so the report still counts as
        // having arrived.
        reports.push_back(v ? *v : json::Value());
        return reply->resolve("null");
      }
      dispatch_command(c, name, args, std::move(reply));
    });
    auto w = shell->create_window({.label = "main", .title = "ULVO", .start_page = "index.html", .width = 1280,
                                   .height = 800, .min_width = 1100, .min_height = 700, .decorated = false});
    ASSERT_TRUE(w) << w.error().message;
    window = *w;
  }

  // Lets every task of the Core end before the fixture goes, as sign-out would.
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when there may be no Core yet.
    if (!c) return;
    c->services_stop.raise();
    c->signin_gen.fetch_add(1);
    // The fixture's own reference is the last one when the count is 1. The three loops are
    // signalled anew at each look, so one that goes back to waiting after an earlier signal is
    // woken again to see the stop.
    EXPECT_TRUE(spin_until([this] {
      c->presence_wake.signal();
      c->friends_wake.signal();
      c->library_wake.signal();
      return c.use_count() == 1;
    })) << "tasks still hold the Core";
  }

  void run(const std::string& script) {
    webkit_web_view_evaluate_javascript(window->page()->view(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }

  // Asks for reports until one satisfies pred. A timeout is recorded as a failure but does not
  // stop the test: the last report is returned and the caller's checks run on it.
  json::Value report_until(const std::function<bool(const json::Value&)>& pred) {
    auto r = test::report_until(reports, [this] { run(kReport); }, pred);
    EXPECT_TRUE(r.ok) << "last report: " << r.last.dump();
    return r.last;
  }

  // Waits for the step and also for its submit button to be enabled, so that the next form is not
  // submitted while an earlier one is still being handled. A report without `busy` counts as busy.
  json::Value at_step(const std::string& step) {
    return report_until([&](const json::Value& v) { return v["step"] == step && !v.value("busy", true); });
  }

  // Signs in through the page with an account that needs no second step.
  void sign_in_through_the_page() {
    fake::AccountSpec cat;
    cat.email = "cat@example.com";
    cat.username = "cat";
    cat.password = kPassword;
    accounts.add(std::move(cat));
    at_step("signin");
    run(fill_and_submit({{"email", "cat@example.com"}, {"password", kPassword}}));
    report_until([](const json::Value& v) { return v.value("frame", false); });
  }

  // Members are destroyed in reverse order, so the Core and the shell references go before the
  // fakes, and the folder last. `accounts` and `library` are built on `fake`, which therefore has
  // to stand above them.
  test::TempDir dir;
  fake::FakeService fake;
  fake::Accounts accounts{fake};
  fake::FakeLibrary library{fake, &accounts.auth()};
  std::shared_ptr<GtkShell> shell;
  CoreRef c;
  GtkMainWindow* window = nullptr;
  std::vector<json::Value> reports;
};

TEST_F(ServicePage, AnAccountMadeThroughThePageShowsItsCodesAndEntersTheFrame) {
  at_step("signin");
  run("document.querySelector('.auth .alt .link').click()");
  at_step("signup");
  run(fill_and_submit({{"email", "Ann@Example.com"}, {"username", "ann_lee"}, {"password", kPassword},
                       {"confirm", kPassword}}));
  json::Value r = at_step("email");
  // Reaching the e-mail step means the registration has been answered, so its request can be
  // looked up now. Exactly one is expected, which also catches a double submit.
  auto reg = fake.requests("POST", "/auth/register");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].json()["email"], "ann@example.com");
  EXPECT_EQ(reg[0].json()["username"], "ann_lee");

  auto code = accounts.email_code("ann@example.com");
  ASSERT_TRUE(code);
  // The code is typed with a space after its third character, as people copy it: 123456 would
  // become "123 456". The page has to accept it in that form.
  run(fill_and_submit({{"code", code->substr(0, 3) + " " + code->substr(3)}}));
  r = at_step("recovery");
  auto codes = accounts.recovery_codes("ann@example.com");
  ASSERT_FALSE(codes.empty());
  // Compares the whole list, so a missing, extra or reordered code fails.
  EXPECT_EQ(r["codes"], json::Value(codes));
  // The box is ticked before the button is pressed, in one script, and the frame is expected only
  // after both.
  run("document.querySelector('.auth .check input').click(); document.querySelector('.auth .btn.primary').click()");
  report_until([](const json::Value& v) { return v.value("frame", false); });
  EXPECT_TRUE(c->signed_in.load());
}

TEST_F(ServicePage, AWrongPasswordIsRefusedThenTheRightOneAndItsCodeEnterTheFrame) {
  fake::AccountSpec bob;
  bob.email = "bob@example.com";
  bob.username = "bob";
  bob.password = kPassword;
  bob.second_step = fake::SecondStep::Email;
  accounts.add(std::move(bob));
  at_step("signin");
  run(fill_and_submit({{"email", " Bob@Example.com"}, {"password", "not the secret"}}));
  // The step is "signin" both before and after the refusal, so only the error text tells that the
  // answer has arrived.
  json::Value r = report_until([](const json::Value& v) { return !v.value("err", std::string()).empty(); });
  EXPECT_EQ(r["step"], "signin");
  EXPECT_EQ(r["password"], "");
  EXPECT_FALSE(c->signed_in.load());

  // Both fields are filled again, as the refusal has emptied the password.
  run(fill_and_submit({{"email", "bob@example.com"}, {"password", kPassword}}));
  at_step("email");
  auto code = accounts.email_code("bob@example.com");
  ASSERT_TRUE(code);
  run(fill_and_submit({{"code", *code}}));
  report_until([](const json::Value& v) { return v.value("frame", false); });
  EXPECT_TRUE(c->signed_in.load());
}

TEST_F(ServicePage, TheHomePageAndTheLibraryShowTheListedGames) {
  // The games are listed before signing in, so they are there when the page first asks. Only
  // "Locked" is without access.
  library.list({{.id = "g1", .name = "Alpha", .version = 3, .notes = {"Faster loads."}, .access = true},
                {.id = "g2", .name = "Locked", .version = 1, .access = false},
                {.id = "g3", .name = "Beta", .version = 2, .access = true}});
  sign_in_through_the_page();
  json::Value r = report_until([](const json::Value& v) { return !v["hero"].is_null(); });
  EXPECT_EQ(r["page"], "store");
  EXPECT_EQ(r["hero"], "Alpha");
  EXPECT_EQ(r["notes"], "Faster loads.");
  run("location.hash = '#/library'");
  // Three games are listed but two cards are expected: "Locked" must not appear in the library.
  // Each card is reported as its name, a colon and its second line.
  r = report_until([](const json::Value& v) { return v["cards"].size() == 2; });
  EXPECT_EQ(r["cards"], json::Value({"Alpha: Not installed", "Beta: Not installed"}));
}

// Sixty cards: the middle and the last rows are screens below the first.
TEST_F(ServicePage, TheLibraryFetchesTheCoversInViewAndTheOthersAsTheyComeNear) {
  const Picture grey{.format = Picture::Format::Rgb8, .width = 4, .height = 6, .pixels = std::vector<std::uint8_t>(4 * 6 * 3, 120)};
  const auto png = encode_png_bytes(grey, 1);
  ASSERT_TRUE(png);
  std::vector<fake::ListedGame> games;
  for (int i = 0; i < 60; ++i) {
    const std::string id = "g" + std::to_string(i);
    games.push_back({.id = id, .name = "Game " + std::to_string(i), .access = true, .cover = "cover/" + id + ".png"});
    library.put_art("cover/" + id + ".png", std::string(png->begin(), png->end()), "image/png");
  }
  library.list(games);
  sign_in_through_the_page();
  run("location.hash = '#/library'");
  report_until([](const json::Value& v) { return v["covers"].size() == 60 && v["covers"][0] == true; });
  EXPECT_TRUE(fake.requests("GET", "/art/cover/g59.png").empty());
  run("document.querySelector('.card:last-child').scrollIntoView()");
  report_until([](const json::Value& v) { return v["covers"].size() == 60 && v["covers"][59] == true; });
  EXPECT_EQ(fake.requests("GET", "/art/cover/g59.png").size(), 1u);
  // Passed over in one jump: never near, never fetched.
  EXPECT_TRUE(fake.requests("GET", "/art/cover/g30.png").empty());
}

}  // namespace
}  // namespace ulvo
