#pragma once
// The command runner: decodes a command's page keys in table order, runs its
// body and encodes the answer, so a command is written as its body alone.
//
//   {"set_auto_start", run_inline<set_auto_start, Bool<"enabled">>}
//
// A body takes the context and the decoded keys and returns its result (or
// std::expected of it); the first key that fails answers the framework-style
// invalid-arguments message and the body never runs. States (the slot, the
// desktop services) come from the context, which cannot fail.
#include <algorithm>
#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "commands/args.hpp"
#include "commands/dispatch.hpp"
#include "commands/results.hpp"
#include "http/runtime.hpp"

namespace harbolite::commands {

// ---- page keys ----------------------------------------------------------------

template <std::size_t N>
struct Key {
  char text[N]{};
  constexpr Key(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

template <Key K>
struct Bool {
  using type = bool;
  static std::expected<type, std::string> decode(const Invoke& inv) { return arg_bool(inv.args, inv.name, K.view()); }
};
template <Key K>
struct Str {
  using type = std::string;
  static std::expected<type, std::string> decode(const Invoke& inv) { return arg_string(inv.args, inv.name, K.view()); }
};
template <Key K>
struct StrList {
  using type = std::vector<std::string>;
  static std::expected<type, std::string> decode(const Invoke& inv) {
    return arg_string_list(inv.args, inv.name, K.view());
  }
};
template <Key K>
struct OptI64 {
  using type = std::optional<std::int64_t>;
  static std::expected<type, std::string> decode(const Invoke& inv) {
    return arg_opt_i64(inv.args, inv.name, K.view());
  }
};
// The settings record under "config".
struct Config {
  using type = AppConfig;
  static std::expected<type, std::string> decode(const Invoke& inv) { return arg_config(inv.args, inv.name); }
};

// ---- answers --------------------------------------------------------------------

template <class T>
Answer encode_answer(const T& result) {
  std::string out;
  write_json(out, result);
  return out;
}
template <class T>
Answer encode_answer(const std::expected<T, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  return encode_answer(*result);
}

// ---- runners --------------------------------------------------------------------

namespace detail {

template <class Spec>
bool take(const Invoke& inv, typename Spec::type& out, std::string& err) {
  auto v = Spec::decode(inv);
  if (!v) {
    err = std::move(v.error());
    return false;
  }
  out = std::move(*v);
  return true;
}

// Decodes every key, left to right; the first failure ends it.
template <class... Specs>
std::expected<std::tuple<typename Specs::type...>, std::string> decode_all(const Invoke& inv) {
  std::tuple<typename Specs::type...> values;
  std::string err;
  bool ok = std::apply([&](auto&... v) { return (take<Specs>(inv, v, err) && ...); }, values);
  if (!ok) return std::unexpected(std::move(err));
  return values;
}

}  // namespace detail

// Runs on the calling thread and answers before returning.
template <auto Body, class... Specs>
void run_inline(CommandContext& ctx, Invoke inv) {
  auto values = detail::decode_all<Specs...>(inv);
  if (!values) return inv.respond(std::unexpected(std::move(values.error())));
  auto result = std::apply([&](auto&... v) { return Body(ctx, std::move(v)...); }, *values);
  inv.respond(encode_answer(result));
}

// Moves the call into a task on the runtime and returns at once; the task
// decodes, awaits the body and answers when it completes.
template <auto Body, class... Specs>
void run_task(CommandContext& ctx, Invoke inv) {
  boost::asio::co_spawn(
      runtime::io(),
      [&ctx, inv = std::move(inv)]() mutable -> boost::asio::awaitable<void> {
        auto values = detail::decode_all<Specs...>(inv);
        if (!values) {
          inv.respond(std::unexpected(std::move(values.error())));
          co_return;
        }
        // Arguments move into the body's frame, which outlives this expression.
        auto result = co_await std::apply([&](auto&... v) { return Body(ctx, std::move(v)...); }, *values);
        inv.respond(encode_answer(result));
      },
      boost::asio::detached);
}

// ---- the running server ------------------------------------------------------------

inline constexpr std::string_view kNotRunning = "服务未运行";

// A shared reference to the running server's state, taken under the slot's lock.
inline std::expected<std::shared_ptr<ServerState>, std::string> running_state(ServerSlot& slot) {
  std::lock_guard l(slot.mu);
  if (!slot.handle) return std::unexpected(std::string(kNotRunning));
  return slot.handle->state;
}

}  // namespace harbolite::commands
