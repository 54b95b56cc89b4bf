// A picker that answers from a thread of its own, as the window thread would, and records what
// it was asked to show.
#pragma once

#include <string>
#include <thread>
#include <vector>

#include "platform/dialogs.hpp"

namespace ulvo::test {

class FakeDialogs : public platform::Dialogs {
 public:
  enum class Mode { Answer, Drop };
  FakeDialogs(Mode mode, platform::PickedPath answer) : mode_(mode), answer_(std::move(answer)) {}
  ~FakeDialogs() override {
    // Destroying a std::thread that is still joinable ends the program, so the last answer is
    // waited for here.
    if (window_thread_.joinable()) window_thread_.join();
  }
  void pick_folder(std::string title, std::move_only_function<void(platform::PickedFolder)> done) override {
    titles.push_back(std::move(title));
    answer(std::move(done));
  }
  void pick_file(std::string title, platform::FileFilter filter,
                 std::move_only_function<void(platform::PickedFile)> done) override {
    titles.push_back(std::move(title));
    filters.push_back(std::move(filter));
    answer(std::move(done));
  }
  // A folder pick adds a title but no filter, so one folder pick followed by one file pick leaves
  // two titles and one filter.
  std::vector<std::string> titles;
  std::vector<platform::FileFilter> filters;

 private:
  void answer(std::move_only_function<void(platform::PickedPath)> done) {
    // In Drop mode `done` is destroyed uncalled when this returns, which is how a test gets a
    // picker that never answers.
    if (mode_ == Mode::Drop) return;
    // Assigning over a joinable std::thread would terminate the program, so a second pick first
    // waits for the first one's callback to finish.
    if (window_thread_.joinable()) window_thread_.join();
    window_thread_ = std::thread([done = std::move(done), a = answer_]() mutable { done(a); });
  }
  Mode mode_;
  platform::PickedPath answer_;
  std::thread window_thread_;
};

}  // namespace ulvo::test
