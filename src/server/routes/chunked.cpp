#include "server/routes/handlers.hpp"

// Placeholder until this feature lands.
namespace harbolite::routes {

awaitable<Response> init_upload(ServerState&, Request&) { co_return Response::text(501, "not implemented"); }
awaitable<Response> upload_status(ServerState&, Request&) { co_return Response::text(501, "not implemented"); }
awaitable<Response> cancel_upload(ServerState&, Request&) { co_return Response::text(501, "not implemented"); }
awaitable<Response> upload_chunk(ServerState&, Request&) { co_return Response::text(501, "not implemented"); }
awaitable<Response> complete_upload(ServerState&, Request&) { co_return Response::text(501, "not implemented"); }

}  // namespace harbolite::routes
