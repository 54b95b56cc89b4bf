// The fake service's accounts: sign-up, sign-in with its second steps, user names, approvals by
// another signed-in device, the signed-in user, sign-out and each account's authenticator. The
// device keys of finished sign-ins go to a FakeAuth of its own, which answers the challenge and
// the token.
//
//   fake::FakeService fake;
//   fake::Accounts accounts(fake);                       // installs the routes on `fake`
//   accounts.add({.email = "ann@example.com", .username = "ann", .password = "long password 1",
//                 .second_step = fake::SecondStep::Email});
//   ... the client signs in ...
//   auto code = accounts.email_code("ann@example.com");
//
// The service checks what a real one would: proofs of work, the password's prehash (Argon2id
// over the account's salt), e-mail codes, authenticator codes it computes from the account's
// secret, recovery codes (each good once), the approval's number, and the device key's
// signature over its challenge. Scripts of the FakeService still take precedence per request.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth.hpp"
#include "service.hpp"

namespace ulvo::fake {

// What a sign-in with the right password must still pass.
enum class SecondStep {
  None,   // complete at once
  Email,  // a code sent by e-mail ("email" step, answered with the method "email")
  Guard,  // approval by another signed-in device ("guard" step; "code" and "recovery" offered
          // where the account has them)
};

struct AccountSpec {
  std::string email;              // as the client sends it: normalised
  std::string username;           // empty: the service asks for one after the other steps
  std::string password;           // empty: an account without a password (no e-mail sign-in)
  SecondStep second_step = SecondStep::None;
  bool authenticator = false;     // holds an authenticator secret
  std::vector<std::string> recovery_codes;
  std::string role = "user";
  bool discord = false;
  std::optional<bool> by_username;
  std::optional<std::string> avatar;
};

// A ticket's state as GET /auth/ticket/{ticket} tells it.
enum class TicketState { Waiting, Approved, Denied, Expired };

class Accounts {
 public:
  explicit Accounts(FakeService& svc);
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  // Adds an account; returns its id.
  std::string add(AccountSpec setup);

  // Takes the password off an account, as a Discord-only account has none.
  void remove_password(const std::string& email);

  // The code of the last e-mail the service sent to this address.
  std::optional<std::string> email_code(const std::string& email) const;
  // The authenticator code of the account now.
  std::string authenticator_code(const std::string& email) const;
  // The account's authenticator secret in Base32, as its URI carries it.
  std::string authenticator_secret(const std::string& email) const;
  // The recovery codes not used yet.
  std::vector<std::string> recovery_codes(const std::string& email) const;

  // The newest ticket of the address's sign-ins, and its approval number.
  std::optional<std::string> last_ticket(const std::string& email) const;
  std::optional<std::uint32_t> ticket_number(const std::string& ticket) const;
  // Drives a waiting ticket as the service would on its own (expiry, a denial elsewhere). A state
  // set this way carries no device id.
  void set_ticket_state(const std::string& ticket, TicketState state);
  // Approves a waiting ticket as another device of the account would: the sign-in completes.
  void approve(const std::string& ticket);

  // Public keys (standard base64) of the devices signed in to the account.
  std::vector<std::string> device_keys(const std::string& email) const;

  // `created` of pending approvals in milliseconds (the default) or seconds.
  void set_created_in_milliseconds(bool on);
  // The second step that accounts made by sign-up ask at each sign-in after their first (None
  // by default). Their first sign-in, the sign-up's own, always confirms the address by e-mail.
  void set_sign_up_second_step(SecondStep step);
  // Called with the address and the code of every e-mail the service sends.
  void on_mail(std::function<void(const std::string& email, const std::string& code)> sink);

  FakeAuth& auth() { return auth_; }

  // For the service's other parts (community.hpp): the account a request's bearer token belongs
  // to, an account as it stands, the account others find by a user name (any letter case), and
  // the find-me setting that PATCH /me changes.
  std::optional<std::string> account_of(const Request& req);
  std::optional<AccountSpec> account(const std::string& id) const;
  std::optional<std::string> find_username(const std::string& username) const;
  void set_by_username(const std::string& id, bool on);

  // ---- profile pictures (account_pictures.cpp) ----
  // PUT /me/avatar stores the PNG under a new 16-character name and points the account's
  // picture at "/v1/avatars/{name}.png"; DELETE /me/avatar clears it; GET /avatars/{name}.png
  // serves what was stored, without a token.
  std::optional<std::string> avatar(const std::string& email) const;
  std::optional<std::string> picture(const std::string& name) const;  // the stored bytes

  // A sign-in that Discord vouched for as `email`, from `device` ({"name", "pub"}): the account
  // with that address signs in; an unknown address gets a new account without a password, whose
  // sign-in first asks for a user name.
  nlohmann::json discord_sign_in(const std::string& email, const nlohmann::json& device);
  // Links Discord to the account of a bearer token; false when the token is not valid.
  bool discord_link(const std::string& token);
  bool discord_linked(const std::string& email) const;

 private:
  struct Account {
    std::string id;
    AccountSpec setup;
    std::vector<std::uint8_t> salt;
    std::string prehash;        // standard base64; empty without a password
    std::string totp_secret;    // Base32; empty without an authenticator
    bool fresh = false;         // made by sign-up: its first sign-in hands out recovery codes
  };
  struct Device {
    std::string id;
    std::string account;
    std::string name;
  };
  enum class Stage { Email, Guard, Username, Done };
  struct Ticket {
    std::string id;
    std::string account;
    std::string pub;
    std::string name;
    Stage stage = Stage::Done;
    std::string email_code;
    std::uint32_t number = 0;
    std::vector<std::uint32_t> numbers;
    std::string approval_id;
    std::uint64_t created = 0;  // Unix seconds
    TicketState state = TicketState::Waiting;
    std::optional<std::string> device_id;
  };
  void install_routes(FakeService& svc);
  // The account's devices, its password and its recovery codes (account_security.cpp).
  void install_security_routes(FakeService& svc);
  void install_picture_routes(FakeService& svc);

  // Everything below runs with m_ held.
  Account* by_email(const std::string& email);
  const Account* by_email(const std::string& email) const;
  Account* by_id(const std::string& id);
  // The device and account a bearer token belongs to, or none.
  std::optional<std::pair<std::string, Device*>> bearer(const Request& req);
  Answer next_step(Ticket& t, Account& a);
  Answer finish(Ticket& t, Account& a);
  std::string random_text(std::size_t bytes);

  mutable std::mutex m_;
  std::map<std::string, Account> accounts_;       // by id
  std::map<std::string, Device> devices_;         // by public key
  std::map<std::string, Ticket> tickets_;         // by ticket
  std::map<std::string, std::string> last_email_code_;  // by address
  std::map<std::string, std::string> last_ticket_;      // by address
  std::map<std::string, std::string> pictures_;  // by name
  std::uint64_t next_id_ = 1;
  bool created_ms_ = true;
  SecondStep sign_up_step_ = SecondStep::None;
  std::function<void(const std::string&, const std::string&)> mail_;
  FakeAuth auth_;
};

// The six-digit authenticator code of a Base32 secret at a time (HMAC-SHA-1, 30 s steps).
std::string totp_code(const std::string& base32_secret, std::uint64_t unix_seconds);

}  // namespace ulvo::fake
