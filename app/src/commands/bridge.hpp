// The meeting point of the window shell's command bridge and the command dispatch.
//
// The shell delivers each call from the page as (name, JSON text of the arguments object, reply)
// on the window thread. The dispatch checks the arguments, runs a synchronous body at once or
// starts an asynchronous one as a task, and answers through the reply exactly once.
//
// Answers, always on the window thread:
//  - a synchronous body, an unknown name and arguments that do not fit answer before
//    dispatch_command returns;
//  - an asynchronous body's answer is handed to Core.app->post, the same ordered queue as the
//    events (without one, the task answers from its own thread), so an event a task sent
//    before it answered reaches the page first. A task that throws rejects; a task destroyed
//    unfinished (the runtime going down) rejects.
// A resolve carries the body's JSON; a reject carries the AppError object (serialize_app_error)
// or, for the bridge's own refusals, a JSON string: "unknown command {}", "command {} missing
// required key {}", "invalid args `{}` for command `{}`: {}". Keys the command does not take are
// ignored. Every answer text is passed through json_for_page (events.hpp).
//
// Body conventions, for every subsystem that owns commands (the signatures are in
// commands/bodies.hpp, which the table checks at compile time):
//   synchronous:  Result<json::JsonText> name(const CoreRef& c, const T&... args);
//   asynchronous: rt::Task<Result<json::JsonText>> name(CoreRef c, T... args);
// with T std::string (a JSON string), Secret (a JSON string that is a password or a code), bool, std::uint32_t, std::optional<std::uint32_t> (absent or
// null is none), double (any JSON number) or json::Value (any value), in the order of the keys.
// The three window commands take (const CoreRef& c, platform::Window& window).
// A body that gives nothing back answers json::JsonText::null().
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/shell.hpp"
#include "state.hpp"

namespace ulvo {

using platform::Reply;


// Window thread only. Answers every call, known or not.
void dispatch_command(const CoreRef& c, std::string_view name, std::string_view args_json,
                      std::shared_ptr<Reply> reply);

}  // namespace ulvo
