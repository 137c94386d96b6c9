/*
 * Lets every request through when no password is set; otherwise only a token equal to the owner
 * token or verifying now passes, and anything else gets 401.
 */
#include "core/clock.hpp"
#include "server/auth.hpp"
#include "server/routes/handlers.hpp"

namespace harbolite::routes {

std::expected<void, Refusal> auth_middleware(const ServerState& st, const Request& req) {
  if (!st.password_required()) return {};
  std::string token = request_token(req.headers.get("authorization"), req.target);
  if (!token.empty()) {
    if (equal_constant_time(token, st.owner_token())) return {};
    if (verify_token(st.jwt_secret_copy(), token, unix_now())) return {};
  }
  return refuse(401, "未授权");
}

}  // namespace harbolite::routes
