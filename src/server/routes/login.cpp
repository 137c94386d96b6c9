#include "core/address_text.hpp"
#include "core/clock.hpp"
#include "http/json_body.hpp"
#include "http/router.hpp"
#include "http/runtime.hpp"
#include "server/login_outcome.hpp"
#include "server/routes/handlers.hpp"

namespace harbolite::routes {

awaitable<Response> login(ServerState& st, Request& req) {
  auto body = co_await http::read_json_body(req, http::decode_login_body);
  if (!body) co_return Response::refused(body.error());

  std::string ip = client_ip(req.peer);
  bool required = st.password_required();
  auto hash = required ? st.password_hash_copy() : std::nullopt;
  std::string secret = st.jwt_secret_copy();
  // Argon2 costs tens of milliseconds of CPU: keep it off the I/O threads, on
  // its own pool so that file work never waits behind it.
  // (A named callable: core/gcc12.hpp.)
  const std::string& password = body->password;
  auto verify = [&] { return evaluate_login(required, hash, secret, password, unix_now()); };
  auto outcome = co_await runtime::blocking_on(runtime::password_pool(), verify);
  if (outcome.audit) {
    auto record = [&] {
      st.registry()->record_audit(outcome.audit->kind, ip, outcome.audit->detail);
      return true;
    };
    co_await runtime::blocking(record);
  }
  Response res;
  res.status = static_cast<unsigned>(outcome.status);
  res.headers.add("content-type", outcome.content_type);
  res.body = std::move(outcome.body);
  co_return res;
}

}  // namespace harbolite::routes
