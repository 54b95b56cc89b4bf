// The fake accounts' profile pictures: upload, removal and the public picture addresses.
#include "accounts.hpp"

namespace ulvo::fake {

// Handlers take m_ before calling bearer, which reads the shared device table without locking.
void Accounts::install_picture_routes(FakeService& svc) {
  svc.route("PUT", "/me/avatar", [this](const Request& req, const std::smatch&, FakeService&) {
    std::lock_guard l(m_);
    auto who = bearer(req);
    if (!who) return Answer::error(401, "unauthorized", "Sign in again.");
    // A cheap test: exact content type, at least 8 bytes and the first four bytes of a PNG; the
    // rest of the picture is not looked at.
    if (req.header("content-type") != "image/png" || req.body.size() < 8 || req.body.compare(0, 4, "\x89PNG") != 0) {
      return Answer::error(400, "bad_image", "That is not a PNG picture.");
    }
    const std::string name = random_text(8);  // 16 hex digits: of the picture-name alphabet
    pictures_[name] = req.body;
    // Each upload gets a new name, so an earlier picture stays in pictures_ and its old address
    // goes on answering.
    by_id(who->second->account)->setup.avatar = "/v1/avatars/" + name + ".png";
    return Answer::json(nlohmann::json::object());
  });

  svc.route("DELETE", "/me/avatar", [this](const Request& req, const std::smatch&, FakeService&) {
    std::lock_guard l(m_);
    auto who = bearer(req);
    if (!who) return Answer::error(401, "unauthorized", "Sign in again.");
    by_id(who->second->account)->setup.avatar.reset();
    return Answer::json(nlohmann::json::object());
  });

  // No bearer is asked for, and the captured name without .png is the key into pictures_.
  svc.route("GET", R"(/avatars/([A-Za-z0-9_-]{16})\.png)", [this](const Request&, const std::smatch& m, FakeService&) {
    std::lock_guard l(m_);
    auto it = pictures_.find(m[1].str());
    if (it == pictures_.end()) return Answer::error(404, "not_found", "No such picture.");
    return Answer::text(200, it->second, "image/png");
  });
}

std::optional<std::string> Accounts::avatar(const std::string& email) const {
  std::lock_guard l(m_);
  const Account* a = by_email(email);
  // An unknown address and an account without a picture both give nullopt.
  return a ? a->setup.avatar : std::nullopt;
}

std::optional<std::string> Accounts::picture(const std::string& name) const {
  std::lock_guard l(m_);
  auto it = pictures_.find(name);
  if (it == pictures_.end()) return std::nullopt;
  return it->second;
}

}  // namespace ulvo::fake
