#include <fmt/format.h>

#include <future>
#include <limits>

#include "commands/bridge.hpp"
#include "commands/table.hpp"
#include "events.hpp"
#include "base/secret_json.hpp"

namespace ulvo {
namespace commands {
namespace {

std::string error_json(const AppError& e) { return json::compact(serialize_app_error(e)); }

// An exception is a fault of ours, never the user's; its text is not shown.
AppError internal_error() { return app_error("internal", "Something went wrong inside ULVO."); }
AppError stopped_error() { return app_error("stopped", "ULVO stopped before this finished."); }

struct Outcome {
  bool ok = false;
  std::string json;
};

Outcome outcome_of(const Result<json::JsonText>& r) {
  if (r) return {true, json_for_page(r->text)};
  return {false, json_for_page(error_json(r.error()))};
}

void deliver(Reply& reply, Outcome o) {
  if (o.ok)
    reply.resolve(std::move(o.json));
  else
    reply.reject(std::move(o.json));
}

Outcome task_outcome(std::expected<Result<json::JsonText>, std::exception_ptr> r) {
  if (r) return outcome_of(*r);
  try {
    std::rethrow_exception(r.error());
  } catch (const std::future_error&) {
    // The runtime went down with the task unfinished.
    return outcome_of(std::unexpected(stopped_error()));
  } catch (...) {
    return outcome_of(std::unexpected(internal_error()));
  }
}

}  // namespace

namespace arg {

std::optional<std::string> Text::read(const json::Value& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<Secret> SecretText::read(const json::Value& v) {
  if (!v.is_string()) return std::nullopt;
  return Secret(std::string_view(v.get_ref<const std::string&>()));
}

std::optional<bool> Flag::read(const json::Value& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

std::optional<std::uint32_t> U32::read(const json::Value& v) {
  // Negative numbers, fractions and numbers written with a point or an exponent are refused: the
  // page writes whole numbers as plain digits.
  if (!v.is_number_unsigned()) return std::nullopt;
  auto n = v.get<std::uint64_t>();
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

std::optional<std::optional<std::uint32_t>> OptU32::read(const json::Value& v) {
  if (v.is_null()) return std::optional<std::uint32_t>{};
  auto n = U32::read(v);
  if (!n) return std::nullopt;
  return std::optional<std::uint32_t>{*n};
}

std::optional<double> F64::read(const json::Value& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

}  // namespace arg

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string no_window_text(std::string_view command) {
  return fmt::format("command {} has no window to act on", command);
}

void answer(Reply& reply, const Result<json::JsonText>& result) { deliver(reply, outcome_of(result)); }

void reject_text(Reply& reply, std::string_view text) {
  reply.reject(json_for_page(json::compact(json::Value(std::string(text)))));
}

platform::Window* calling_window(const CoreRef& c) { return c->app ? c->app->main_window() : nullptr; }

void start_task(const CoreRef& c, rt::Task<Result<json::JsonText>> task, std::shared_ptr<Reply> reply) {
  // The completion holds the application handle, not Core: a task may outlive everything else.
  c->runtime->spawn<Result<json::JsonText>>(
      std::move(task), [app = c->app, reply = std::move(reply)](auto r) mutable {
        Outcome o = task_outcome(std::move(r));
        if (!app) return deliver(*reply, std::move(o));
        // Answers travel the events' queue, so an event a body sent before answering arrives first.
        // Should the closure be dropped unrun, the reply's destructor still rejects.
        app->post([reply = std::move(reply), o = std::move(o)]() mutable { deliver(*reply, std::move(o)); });
      });
}

void run_command(const Command& cmd, const CoreRef& c, std::string_view args_json, std::shared_ptr<Reply> reply) {
  if (!c) return reject_text(*reply, fmt::format("command {} cannot run: the state c is not registered", cmd.name));
  std::optional<json::Value> args;
  // The arguments may hold a password: read by the reader that leaves no copy of it behind.
  if (auto v = json::parse_secret(args_json); v && v->is_object()) {
    args = std::move(*v);
  } else if (v) {
    wipe_strings(*v);
  }
  try {
    cmd.run(cmd, c, args ? &*args : nullptr, reply);
  } catch (...) {
    // A body that throws still answers; when it had answered already, this one is ignored.
    answer(*reply, std::unexpected(internal_error()));
  }
  // The arguments may hold a password; the bodies took their own copies.
  if (args) wipe_strings(*args);
}

}  // namespace commands

void dispatch_command(const CoreRef& c, std::string_view name, std::string_view args_json,
                      std::shared_ptr<Reply> reply) {
  if (!reply) return;
  const commands::Command* cmd = commands::find_command(name);
  if (!cmd) return commands::reject_text(*reply, fmt::format("unknown command {}", name));
  commands::run_command(*cmd, c, args_json, std::move(reply));
}

}  // namespace ulvo
