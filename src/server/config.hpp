#pragma once
// The host's settings record and the desktop view of the server.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace harbolite {

struct AppConfig {
  bool auto_start = false;
  std::string upload_dir;
  std::uint16_t port = 0;
  bool password_enabled = false;
  std::string password;
  bool https_enabled = false;
  bool bind_ipv6 = false;
  std::uint64_t disk_min_free_mb = 500;

  bool operator==(const AppConfig&) const = default;
};

// Decodes the `config` command argument (object or array form). The error
// texts follow the familiar serde wording, e.g. "missing field `port`".
std::expected<AppConfig, std::string> decode_app_config(const boost::json::value& v);
// The same from the JSON text of the value, which (unlike a parsed object) can
// repeat a key: "duplicate field `port`". The text must be exactly one JSON
// value; its syntax errors carry their position ("... at line 1 column 9").
std::expected<AppConfig, std::string> decode_app_config_text(std::string_view json);

struct ServerStatus {
  bool running = false;
  std::uint16_t port = 0;
  bool bind_ipv6 = false;
  std::string owner_token;
  std::int64_t started_at = 0;
};

std::string encode_server_status(const ServerStatus& s);

}  // namespace harbolite
