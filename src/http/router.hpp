#pragma once
// Path routing with ":param" segments, public and protected groups, per-route
// body limits, the 405 rules, the fallback, and CORS over every answer.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/types.hpp"

namespace harbolite::http {

using Handler = std::function<awaitable<Response>(Request&)>;
// Admits a request or refuses it (the 401).
using AuthLayer = std::function<std::expected<void, Refusal>(const Request&)>;

enum class Group { public_, protected_ };

struct RouteSpec {
  Method method;
  std::string pattern;
  Group group;
  Handler handler;
  std::size_t body_limit = kDefaultBodyLimit;
};

class Router {
 public:
  void add(RouteSpec route);
  void set_fallback(Handler h) { fallback_ = std::move(h); }
  void set_auth(AuthLayer a) { auth_ = std::move(a); }

  // What the server needs before the body is read: the route's limit.
  struct Match {
    const RouteSpec* route = nullptr;  // null: fallback or 405
    std::vector<std::pair<std::string, std::string>> params;
    bool method_not_allowed = false;
    std::string allow;                     // the Allow value of a 405: the path's methods
    std::optional<std::string> bad_param;  // a parameter that is not valid percent-encoded UTF-8
  };
  Match match(Method method, std::string_view path) const;

  // Runs CORS, routing, the auth layer and the handler.
  awaitable<Response> handle(Request& req) const;

 private:
  std::vector<RouteSpec> routes_;
  Handler fallback_;
  AuthLayer auth_;
};

// The CORS headers every answer carries (the 500s of the server itself included).
void add_cors(Response& res);

// Parses a path segment as an unsigned 32-bit index; the refusal is the 400
// "Invalid URL: ..." answer.
std::expected<std::uint32_t, Refusal> parse_u32_param(std::string_view value);

// The body of a JSON route: 415 before anything is read, then the route's
// limit (413) or a read failure (400). The record is decoded by the caller.
awaitable<std::expected<std::string, Refusal>> read_json_text(Request& req);

// Reads and decodes a JSON body with `decode` (body text -> expected<T, Refusal>).
template <class Decode>
auto read_json_body(Request& req, Decode decode)
    -> awaitable<std::expected<typename std::invoke_result_t<Decode, std::string_view>::value_type, Refusal>> {
  auto text = co_await read_json_text(req);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return decode(std::string_view(*text));
}

}  // namespace harbolite::http
