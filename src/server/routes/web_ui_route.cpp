#include "server/routes/handlers.hpp"
#include "server/routes/web_ui.hpp"

namespace harbolite::routes {

awaitable<Response> web_ui_fallback(ServerState&, Request& req) {
  WebUiAnswer a = serve_web_ui(req.path());
  Response res;
  res.status = a.status;
  res.headers.add("content-type", a.content_type);
  if (a.cache_control) res.headers.add("cache-control", *a.cache_control);
  res.body = a.body;
  co_return res;
}

}  // namespace harbolite::routes
