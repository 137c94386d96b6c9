#include "server/routes/handlers.hpp"

// Placeholder until this feature lands.
namespace harbolite::routes {

awaitable<Response> list_shared(ServerState&, Request&) { co_return Response::text(501, "not implemented"); }
awaitable<Response> post_text(ServerState&, Request&) { co_return Response::text(501, "not implemented"); }
awaitable<Response> delete_file(ServerState&, Request&) { co_return Response::text(501, "not implemented"); }
awaitable<Response> delete_text(ServerState&, Request&) { co_return Response::text(501, "not implemented"); }

}  // namespace harbolite::routes
