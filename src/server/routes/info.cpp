#include "core/version.hpp"
#include "server/records.hpp"
#include "server/routes/handlers.hpp"

namespace harbolite::routes {

awaitable<Response> server_info(ServerState& st, Request&) {
  ServerInfo info;
  info.name = std::string(kProductName);
  info.version = std::string(kVersion);
  st.with_config([&](const AppConfig& c) {
    // The raw switch, not the blank-password test: the page shows the form.
    info.password_required = c.password_enabled;
    info.https_enabled = c.https_enabled;
  });
  info.started_at = st.started_at();
  info.max_upload_size = 0;
  co_return Response::json(200, to_json(info));
}

awaitable<Response> ping(ServerState&, Request&) { co_return Response::text(200, "pong"); }

}  // namespace harbolite::routes
