#include "server/routes/handlers.hpp"

// Placeholder until this feature lands.
namespace harbolite::routes {

awaitable<Response> sync_upgrade(ServerState&, Request&) { co_return Response::text(501, "not implemented"); }

}  // namespace harbolite::routes
