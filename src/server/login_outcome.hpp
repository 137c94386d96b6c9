#pragma once
// The decision of POST /api/login, free of the HTTP layer: the handler reads
// the state (requirement, hash copy, secret copy), calls this, writes the
// access-log row when one is given and sends the answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace harbolite {

struct LoginAudit {
  std::string kind;    // "login" or "login_fail"
  std::string detail;  // "ok", "no-password" or "wrong password"
};

struct LoginOutcome {
  int status = 200;
  std::string content_type;
  std::string body;
  std::optional<LoginAudit> audit;  // row to record before answering
};

inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kPlainTextType = "text/plain; charset=utf-8";

// `password_hash` is the copy taken under its lock, `jwt_secret` the copy of
// the secret; `now` is the issue time of the token.
LoginOutcome evaluate_login(bool password_required, const std::optional<std::string>& password_hash,
                            std::string_view jwt_secret, std::string_view password, std::uint64_t now);

}  // namespace harbolite
