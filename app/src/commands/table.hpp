// The command table's building blocks: what one command is (name, kind, argument keys and
// types), how its arguments are read and how its body is run. The table itself is in table.cpp;
// the bodies' signatures are in bodies.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "commands/bridge.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "state.hpp"

namespace ulvo::commands {

// The JSON type each parameter must have, and the C++ type its body receives.
namespace arg {
struct Text {
  using type = std::string;
  static constexpr bool optional = false;
  static constexpr std::string_view want = "expected a string";
  static std::optional<type> read(const json::Value& v);
};
// A string that is a secret (a password, a second-step code), read straight into a Secret: no
// std::string of it is moved through the dispatch, where a short one (held inside the string
// object) would leave a copy behind at each move.
struct SecretText {
  using type = Secret;
  static constexpr bool optional = false;
  static constexpr std::string_view want = "expected a string";
  static std::optional<type> read(const json::Value& v);
};
struct Flag {
  using type = bool;
  static constexpr bool optional = false;
  static constexpr std::string_view want = "expected true or false";
  static std::optional<type> read(const json::Value& v);
};
struct U32 {
  using type = std::uint32_t;
  static constexpr bool optional = false;
  static constexpr std::string_view want = "expected a whole number from 0 to 4294967295";
  static std::optional<type> read(const json::Value& v);
};
// Absent or null is none.
struct OptU32 {
  using type = std::optional<std::uint32_t>;
  static constexpr bool optional = true;
  static constexpr std::string_view want = "expected a whole number from 0 to 4294967295, or null";
  static std::optional<type> read(const json::Value& v);
};
struct F64 {
  using type = double;
  static constexpr bool optional = false;
  static constexpr std::string_view want = "expected a number";
  static std::optional<type> read(const json::Value& v);
};
// Any JSON value, null included; only a missing key is refused.
struct Any {
  using type = json::Value;
  static constexpr bool optional = false;
  static constexpr std::string_view want = "expected a JSON value";
  static std::optional<type> read(const json::Value& v) { return v; }
};
}  // namespace arg

enum class Kind { Sync, Async };

// The call's arguments object, or null when they did not arrive as one.
using Args = const json::Value*;

inline constexpr std::size_t kMaxParams = 4;

struct Command {
  using Run = void (*)(const Command&, const CoreRef&, Args, std::shared_ptr<Reply>);
  using Decode = std::expected<json::Value, std::string> (*)(const Command&, Args);

  std::string_view name;
  Kind kind = Kind::Sync;
  std::array<std::string_view, kMaxParams> keys{};
  std::size_t arity = 0;
  // Reads the arguments and answers through the reply: at once for a synchronous body, from a
  // task for an asynchronous one.
  Run run = nullptr;
  // Reads the arguments only: the values the body would receive, as a JSON array in the body's
  // order, or the bridge's rejection text.
  Decode decode = nullptr;

  std::span<const std::string_view> params() const { return {keys.data(), arity}; }
};

// The 62 commands.
std::span<const Command> command_table();
// Exact, case-sensitive match; null when the name is none of them.
const Command* find_command(std::string_view name);
// Runs one call of `cmd`: parses the arguments text, checks it, runs the body and answers.
void run_command(const Command& cmd, const CoreRef& c, std::string_view args_json, std::shared_ptr<Reply> reply);

// The bridge's own texts.
std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);
inline constexpr std::string_view kNotAnObject = "the arguments are not a JSON object";

// ---- answering ---------------------------------------------------------------------------------

void answer(Reply& reply, const Result<json::JsonText>& result);
void reject_text(Reply& reply, std::string_view text);
// Starts an asynchronous body's task; its answer reaches the reply on the window thread, through
// the same queue as the events.
void start_task(const CoreRef& c, rt::Task<Result<json::JsonText>> task, std::shared_ptr<Reply> reply);
platform::Window* calling_window(const CoreRef& c);
std::string no_window_text(std::string_view command);

// ---- argument reading ----------------------------------------------------------------------------

template <class K>
std::expected<typename K::type, std::string> read_param(std::string_view command, Args args, std::string_view key) {
  if (!args) return std::unexpected(invalid_args_text(command, key, kNotAnObject));
  auto it = args->find(key);
  if (it == args->end()) {
    if constexpr (K::optional) {
      return typename K::type{};
    } else {
      return std::unexpected(missing_key_text(command, key));
    }
  }
  auto v = K::read(*it);
  if (!v) return std::unexpected(invalid_args_text(command, key, K::want));
  return std::move(*v);
}

// Reads the parameters in the body's order; the first that cannot be read ends the call.
template <class... K, std::size_t... I>
std::expected<std::tuple<typename K::type...>, std::string> read_params(const Command& cmd, Args args,
                                                                      std::index_sequence<I...>) {
  std::tuple<std::optional<typename K::type>...> parts;
  std::string error;
  [[maybe_unused]] auto one = [&]<std::size_t N, class P>() {
    auto v = read_param<P>(cmd.name, args, cmd.keys[N]);
    if (!v) {
      error = std::move(v.error());
      return false;
    }
    std::get<N>(parts) = std::move(*v);
    return true;
  };
  bool ok = (one.template operator()<I, K>() && ...);
  if (!ok) return std::unexpected(std::move(error));
  return std::tuple<typename K::type...>{std::move(*std::get<I>(parts))...};
}

template <class... K>
auto read_params(const Command& cmd, Args args) {
  return read_params<K...>(cmd, args, std::index_sequence_for<K...>{});
}

template <class T>
json::Value param_json(const T& v) {
  return json::Value(v);
}
inline json::Value param_json(const Secret& v) { return json::Value(std::string(v.view())); }
template <class T>
json::Value param_json(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

template <class... K>
std::expected<json::Value, std::string> decode_params(const Command& cmd, Args args) {
  auto params = read_params<K...>(cmd, args);
  if (!params) return std::unexpected(std::move(params.error()));
  return std::apply([](const auto&... p) { return json::Value::array({param_json(p)...}); }, *params);
}

// ---- entries -------------------------------------------------------------------------------------

// The bodies' exact signatures (see bridge.hpp).
template <class... K>
using SyncBody = Result<json::JsonText> (*)(const CoreRef&, const typename K::type&...);
template <class... K>
using AsyncBody = rt::Task<Result<json::JsonText>> (*)(CoreRef, typename K::type...);
using WindowBody = Result<json::JsonText> (*)(const CoreRef&, platform::Window&);

template <auto Body, class... K>
void run_sync(const Command& cmd, const CoreRef& c, Args args, std::shared_ptr<Reply> reply) {
  auto params = read_params<K...>(cmd, args);
  if (!params) return reject_text(*reply, params.error());
  answer(*reply, std::apply([&](const auto&... p) { return Body(c, p...); }, *params));
}

template <auto Body, class... K>
void run_async(const Command& cmd, const CoreRef& c, Args args, std::shared_ptr<Reply> reply) {
  auto params = read_params<K...>(cmd, args);
  if (!params) return reject_text(*reply, params.error());
  start_task(c, std::apply([&](auto&... p) { return Body(c, std::move(p)...); }, *params), std::move(reply));
}

// The window commands act on the window the call came from: the main window, the only one.
template <auto Body>
void run_window(const Command& cmd, const CoreRef& c, Args, std::shared_ptr<Reply> reply) {
  platform::Window* w = calling_window(c);
  if (!w) return reject_text(*reply, no_window_text(cmd.name));
  answer(*reply, Body(c, *w));
}

template <auto Body, class... K, class... Key>
constexpr Command sync_command(std::string_view name, Key... keys) {
  static_assert(sizeof...(K) == sizeof...(Key) && sizeof...(K) <= kMaxParams, "one key per parameter");
  static_assert(std::is_same_v<decltype(Body), SyncBody<K...>>, "body does not take these parameters");
  return Command{name, Kind::Sync, {std::string_view(keys)...}, sizeof...(K), &run_sync<Body, K...>,
                 &decode_params<K...>};
}

template <auto Body, class... K, class... Key>
constexpr Command async_command(std::string_view name, Key... keys) {
  static_assert(sizeof...(K) == sizeof...(Key) && sizeof...(K) <= kMaxParams, "one key per parameter");
  static_assert(std::is_same_v<decltype(Body), AsyncBody<K...>>, "body does not take these parameters");
  return Command{name, Kind::Async, {std::string_view(keys)...}, sizeof...(K), &run_async<Body, K...>,
                 &decode_params<K...>};
}

template <auto Body>
constexpr Command window_command(std::string_view name) {
  static_assert(std::is_same_v<decltype(Body), WindowBody>, "a window body takes the state and the window");
  return Command{name, Kind::Sync, {}, 0, &run_window<Body>, &decode_params<>};
}

}  // namespace ulvo::commands
