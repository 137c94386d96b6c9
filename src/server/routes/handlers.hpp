#pragma once
// Every route handler of the server; the route table in server.cpp binds them.
#include <expected>

#include "http/refusal.hpp"
#include "http/types.hpp"
#include "server/registry.hpp"
#include "server/state.hpp"

namespace harbolite::routes {

using http::awaitable;
using http::is_absence;
using http::open_refusal;
using http::Refusal;
using http::refuse;
using http::Request;
using http::Response;

// Public group.
awaitable<Response> server_info(ServerState& st, Request& req);
awaitable<Response> ping(ServerState& st, Request& req);
awaitable<Response> login(ServerState& st, Request& req);
awaitable<Response> web_ui_fallback(ServerState& st, Request& req);

// Protected group.
awaitable<Response> list_shared(ServerState& st, Request& req);
awaitable<Response> post_text(ServerState& st, Request& req);
awaitable<Response> delete_file(ServerState& st, Request& req);
awaitable<Response> delete_text(ServerState& st, Request& req);
awaitable<Response> upload_multipart(ServerState& st, Request& req);
awaitable<Response> init_upload(ServerState& st, Request& req);
awaitable<Response> upload_status(ServerState& st, Request& req);
awaitable<Response> cancel_upload(ServerState& st, Request& req);
awaitable<Response> upload_chunk(ServerState& st, Request& req);
awaitable<Response> complete_upload(ServerState& st, Request& req);
awaitable<Response> download_file(ServerState& st, Request& req);
awaitable<Response> sync_upgrade(ServerState& st, Request& req);

// An item whose row the registry did not write: 507 when the disk is full.
inline Refusal persist_refusal(const PersistError& e) { return Refusal{e.disk_full ? 507u : 500u, e.message()}; }

// The authentication layer over the protected group: admits, or refuses with the 401.
std::expected<void, Refusal> auth_middleware(const ServerState& st, const Request& req);

}  // namespace harbolite::routes
