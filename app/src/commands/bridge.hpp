// The meeting point of the window shell's command bridge and the command dispatch.
//
// The shell delivers each call from the page as (name, JSON text of the arguments object, reply)
// on the window thread. The dispatch checks the arguments, runs a synchronous body at once or
// starts an asynchronous one as a task, and answers through the reply exactly once; answers from
// tasks travel through the UI queue, so they keep their order with the events.
//
// Body conventions, for every subsystem that owns commands:
//   synchronous:  Result<json::JsonText> name(const CoreRef& c, <decoded arguments>);
//   asynchronous: rt::Task<Result<json::JsonText>> name(CoreRef c, <decoded arguments by value>);
// A body that gives nothing back answers json::JsonText::null().
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "state.hpp"

namespace ulvo {

// One call's answer channel. resolve/reject take JSON text; the first answer wins and later ones
// are ignored. Implementations must answer (reject) from their destructor when nobody did, so a
// lost task never leaves the page waiting.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void resolve(std::string json) = 0;
  virtual void reject(std::string json) = 0;
};

// Window thread only.
void dispatch_command(const CoreRef& c, std::string_view name, std::string_view args_json,
                      std::shared_ptr<Reply> reply);

}  // namespace ulvo
