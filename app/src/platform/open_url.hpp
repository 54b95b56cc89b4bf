// Opening a web address or a folder with the desktop's default handler.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace ulvo::platform {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Blocking. True when the handler was started and reported no failure.
  virtual bool open(const std::string& target) = 0;
};

// xdg-open, started directly (never through a shell) with the target as its only argument.
// xdg-open usually hands over to the browser and ends at once, so `open` waits up to `settle`
// for its exit status; a handler still running by then (a browser that stays in the
// foreground) counts as opened and is reaped later.
class XdgOpener final : public UrlOpener {
 public:
  explicit XdgOpener(std::string program = "xdg-open", std::chrono::milliseconds settle = std::chrono::seconds(5));
  bool open(const std::string& target) override;

 private:
  std::string program_;
  std::chrono::milliseconds settle_;
};

std::shared_ptr<UrlOpener> system_opener();

}  // namespace ulvo::platform
