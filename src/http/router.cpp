/*
 * Matches request paths against registered patterns, where a segment starting with ':' is a
 * parameter, and turns the match into an answer. match() first picks the best-shaped pattern
 * across all methods. It then looks for a route of that pattern with the request's method, lets
 * HEAD fall back to GET, and otherwise reports 405 with an Allow list. handle() answers preflights
 * directly, applies the route's body limit, runs the auth layer for protected routes and adds CORS
 * headers to every answer it builds.
 */
#include "http/router.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "http/json_body.hpp"

namespace harbolite::http {
namespace {

// Splits after the leading slash and keeps empty segments: "/a//b/" gives "a", "", "b", "", and
// "/" gives one empty segment. A path without a leading slash gives no segments, so it matches
// only a pattern that also lacks one.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  std::size_t start = 1;
  for (;;) {
    auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// A parameter must decode to valid UTF-8; on failure match() records the raw segment as bad_param.
std::optional<std::string> percent_decode_segment(std::string_view s) {
  std::string out = text::percent_decode(s);
  if (!utf8::valid(out)) return std::nullopt;
  return out;
}

std::string_view method_token(Method m) {
  switch (m) {
    case Method::get: return "GET";
    case Method::head: return "HEAD";
    case Method::post: return "POST";
    case Method::put: return "PUT";
    case Method::delete_: return "DELETE";
    case Method::options: return "OPTIONS";
    case Method::patch: return "PATCH";
    default: return "";
  }
}

// Static segments outrank parameters, position by position.
bool better(const std::vector<bool>& a, const std::vector<bool>& b) {
  // True when `a` has the static segment at the first position where the shapes differ. Equal
  // shapes give false, so the earlier route stays. For "/files/latest", "/files/latest" (true,
  // true) beats "/files/:id" (true, false).
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (a[i] != b[i]) return a[i];
  return false;
}

// A 405 with the methods the path has.
Response not_allowed(std::string allow) {
  Response res = Response::empty(405);
  res.headers.add("allow", allow);
  return res;
}

// The answer to a preflight.
Response preflight_response() {
  Response res = Response::empty(200);
  res.headers.add("access-control-allow-origin", "*");
  res.headers.add("access-control-allow-methods", "*");
  res.headers.add("access-control-allow-headers", "*");
  res.headers.add("vary", "origin");
  res.headers.add("vary", "access-control-request-method");
  res.headers.add("vary", "access-control-request-headers");
  return res;
}

}  // namespace

void add_cors(Response& res) {
  res.headers.set("access-control-allow-origin", "*");
  res.headers.add("vary", "origin");
  res.headers.add("vary", "access-control-request-method");
  res.headers.add("vary", "access-control-request-headers");
}

void Router::add(RouteSpec route) { routes_.push_back(std::move(route)); }

Router::Match Router::match(Method method, std::string_view path) const {
  Match m;
  auto segs = split_path(path);
  std::vector<bool> best_shape;
  std::string_view best_pattern;
  bool found = false;
  for (const auto& r : routes_) {
    auto psegs = split_path(r.pattern);
    // Only patterns with the same segment count can match, so trailing slashes and empty segments
    // count.
    if (psegs.size() != segs.size()) continue;
    std::vector<bool> shape;
    bool ok = true;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      bool is_param = !psegs[i].empty() && psegs[i][0] == ':';
      if (!is_param && psegs[i] != segs[i]) {
        ok = false;
        break;
      }
      // A parameter never matches an empty segment, so "/files/" does not match "/files/:id".
      if (is_param && segs[i].empty()) {
        ok = false;
        break;
      }
      shape.push_back(!is_param);
    }
    if (!ok) continue;
    if (!found || better(shape, best_shape)) {
      best_shape = shape;
      best_pattern = r.pattern;
      found = true;
    }
  }
  if (!found) return m;

  const RouteSpec* chosen = nullptr;
  const RouteSpec* get_route = nullptr;
  std::string allow;
  // Every route sharing the winning pattern adds to Allow in registration order, with HEAD after
  // each GET. GET and DELETE routes give "GET, HEAD, DELETE".
  for (const auto& r : routes_) {
    if (r.pattern != best_pattern) continue;
    if (r.method == method) chosen = &r;
    if (r.method == Method::get) get_route = &r;
    if (!allow.empty()) allow += ", ";
    allow += method_token(r.method);
    if (r.method == Method::get) allow += ", HEAD";
  }
  // HEAD is served by the GET handler when the pattern has no HEAD route.
  if (!chosen && method == Method::head) chosen = get_route;
  if (!chosen) {
    m.method_not_allowed = true;
    m.allow = std::move(allow);
    return m;
  }
  m.route = chosen;
  auto psegs = split_path(chosen->pattern);
  for (std::size_t i = 0; i < segs.size(); ++i) {
    // chosen has the winning pattern, so psegs has one entry per request segment, and a pattern
    // segment there is never empty.
    if (psegs[i][0] != ':') continue;
    auto decoded = percent_decode_segment(segs[i]);
    // The raw segment is kept so that a route is still returned; handle() answers 400 only after
    // the auth check.
    if (!decoded) {
      m.bad_param = std::string(segs[i]);
      decoded = std::string(segs[i]);
    }
    m.params.emplace_back(std::string(psegs[i].substr(1)), std::move(*decoded));
  }
  return m;
}

awaitable<Response> Router::handle(Request& req) const {
  // Preflights are answered here and never reach the auth layer or a handler.
  if (req.method == Method::options && req.headers.has("access-control-request-method")) {
    co_return preflight_response();
  }

  Response res;
  auto m = match(req.method, req.path());
  if (m.route) {
    // The limit is set before the handler can read any body.
    if (req.body) req.body->set_limit(m.route->body_limit);
    req.body_limit = m.route->body_limit;
    std::expected<void, Refusal> admitted;
    // A public route, or a router without an auth layer, leaves admitted holding a value, so the
    // request passes.
    if (m.route->group == Group::protected_ && auth_) admitted = auth_(req);
    if (!admitted) {
      res = Response::refused(admitted.error());
    } else if (m.bad_param) {
      res = Response::text(400, fmt::format("Invalid URL: Cannot parse `{}` as a UTF-8 string", *m.bad_param));
    } else {
      req.params = std::move(m.params);
      res = co_await m.route->handler(req);
    }
  } else if (m.method_not_allowed) {
    res = not_allowed(std::move(m.allow));
  } else if ((req.method == Method::get || req.method == Method::head) && fallback_) {
    res = co_await fallback_(req);
  } else {
    // Non-GET requests to unmatched paths, and all unmatched paths when there is no fallback, get
    // a 405 allowing GET and HEAD.
    res = not_allowed("GET, HEAD");  // the web pages' fallback
  }
  add_cors(res);
  co_return res;
}

std::expected<std::uint32_t, Refusal> parse_u32_param(std::string_view value) {
  // Non-decimal text and values above 4294967295 both give the 400.
  if (auto v = text::parse_decimal(value); v && *v <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(*v);
  return refuse(400, fmt::format("Invalid URL: Cannot parse `{}` to a `u32`", value));
}

awaitable<std::expected<std::string, Refusal>> read_json_text(Request& req) {
  // The content type is checked before any body byte is read, so a wrong type gives 415 without
  // consuming the body.
  if (auto ok = check_json_content_type(req.headers.get("content-type")); !ok) co_return std::unexpected(ok.error());
  auto body = co_await req.read_all();
  if (!body) co_return std::unexpected(body_refusal(body.error()));
  co_return std::move(*body);
}

}  // namespace harbolite::http
