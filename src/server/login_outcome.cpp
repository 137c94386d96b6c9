#include "server/login_outcome.hpp"

#include "server/auth.hpp"

namespace harbolite {

namespace {

LoginOutcome plain(int status, std::string body) {
  return {status, std::string(kPlainTextType), std::move(body), std::nullopt};
}

// 200 with {"token":…,"expiresIn":604800}, or 500 with the issue failure and no row.
LoginOutcome grant(std::string_view secret, std::uint64_t now, std::string_view detail) {
  auto token = issue_token(secret, now);
  if (!token) return plain(500, std::move(token.error()));
  // The token is base64url and dots only: nothing in it needs escaping.
  std::string body = "{\"token\":\"";
  body += *token;
  body += "\",\"expiresIn\":";
  body += std::to_string(kTokenLifetime);
  body += '}';
  return {200, std::string(kJsonType), std::move(body), LoginAudit{"login", std::string(detail)}};
}

}  // namespace

LoginOutcome evaluate_login(bool password_required, const std::optional<std::string>& password_hash,
                            std::string_view jwt_secret, std::string_view password, std::uint64_t now) {
  if (!password_required) return grant(jwt_secret, now, "no-password");
  if (!password_hash) return plain(500, "密码未初始化");
  if (!verify_password(password, *password_hash)) {
    auto out = plain(401, "密码错误");
    out.audit = LoginAudit{"login_fail", "wrong password"};
    return out;
  }
  return grant(jwt_secret, now, "ok");
}

}  // namespace harbolite
