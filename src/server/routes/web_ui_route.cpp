#include <string>

#include "core/text.hpp"
#include "server/routes/handlers.hpp"
#include "server/routes/web_ui.hpp"

namespace harbolite::routes {

awaitable<Response> web_ui_fallback(ServerState&, Request& req) {
  std::string accept;
  for (const auto& [name, value] : req.headers.items()) {
    if (!text::iequals(name, "accept-encoding")) continue;
    if (!accept.empty()) accept += ',';
    accept += value;
  }
  // Ranges are not honoured here (the whole file, 200), so a range never
  // points into the compressed bytes; HEAD answers the same headers as GET.
  WebUiAnswer a = serve_web_ui(req.path(), accepts_gzip(accept));
  Response res;
  res.status = a.status;
  res.headers.add("content-type", a.content_type);
  if (a.cache_control) res.headers.add("cache-control", *a.cache_control);
  if (a.content_encoding) res.headers.add("content-encoding", *a.content_encoding);
  if (a.varies_by_encoding) res.headers.add("vary", "Accept-Encoding");
  res.body = a.body;
  co_return res;
}

}  // namespace harbolite::routes
