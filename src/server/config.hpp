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

// Decodes the `config` command argument (object or array form), already parsed
// as the window's bridge and the headless host deliver it, e.g. "missing field
// `port`".
std::expected<AppConfig, std::string> decode_app_config(const boost::json::value& v);

struct ServerStatus {
  bool running = false;
  std::uint16_t port = 0;
  bool bind_ipv6 = false;
  std::string owner_token;
  std::int64_t started_at = 0;
};

std::string encode_server_status(const ServerStatus& s);

}  // namespace harbolite
