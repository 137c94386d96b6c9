#pragma once
// The running server's shared state, the slot that holds it for the commands,
// and the handle that stops it.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "server/channel.hpp"
#include "server/config.hpp"
#include "server/registry.hpp"

namespace harbolite {

struct UploadSession {
  std::string upload_id;
  std::string file_id;
  std::string name;
  std::string mime;
  std::string uploader_ip;
  std::vector<std::uint32_t> received;  // ascending, unique
  std::filesystem::path partial_path;
  std::filesystem::path final_path;
  std::uint64_t size = 0;
  std::uint64_t chunk_size = 0;
  std::uint64_t created_at = 0;
  std::uint32_t chunk_count = 0;
};

struct Uploads {
  mutable std::shared_mutex sessions_mu;
  std::unordered_map<std::string, UploadSession> sessions;
  mutable std::shared_mutex fingerprints_mu;
  std::unordered_map<std::string, std::string> fingerprints;
};

// Built with std::make_shared by start_server: live-sync connections keep their
// own reference (shared_from_this) for as long as they run.
struct ServerState : std::enable_shared_from_this<ServerState> {
  std::string owner_token;
  std::shared_ptr<Registry> registry;
  std::shared_ptr<Uploads> uploads;
  std::shared_ptr<EventChannel> events;
  std::int64_t started_at = 0;
  std::atomic<std::uint64_t> auth_generation{0};

  AppConfig config_copy() const {
    std::shared_lock l(config_mu);
    return config;
  }
  void set_config(AppConfig c) {
    std::unique_lock l(config_mu);
    config = std::move(c);
  }
  bool password_required() const;
  std::string jwt_secret_copy() const {
    std::shared_lock l(secret_mu);
    return jwt_secret;
  }
  std::optional<std::string> password_hash_copy() const {
    std::shared_lock l(hash_mu);
    return password_hash;
  }

  mutable std::shared_mutex config_mu;
  AppConfig config;
  mutable std::shared_mutex secret_mu;
  std::string jwt_secret;
  mutable std::shared_mutex hash_mu;
  std::optional<std::string> password_hash;
  mutable std::shared_mutex pair_mu;
  std::pair<bool, std::string> auth_pair;
};

// Replaces the settings; when the password pair changed, re-hashes, rotates the
// secret and raises auth_generation. Gives whether it rotated.
bool reload_auth(ServerState& state, AppConfig cfg);

class HttpListener;  // the running HTTP server (server/http/listener.hpp)

// The one-shot shutdown signal: sent explicitly, or when dropped unsent.
class ShutdownSender {
 public:
  explicit ShutdownSender(std::function<void()> fire) : fire_(std::move(fire)) {}
  ~ShutdownSender() { send(); }
  ShutdownSender(const ShutdownSender&) = delete;
  ShutdownSender& operator=(const ShutdownSender&) = delete;
  void send() {
    if (auto f = std::exchange(fire_, nullptr)) f();
  }

 private:
  std::function<void()> fire_;
};

struct ServerHandle {
  std::unique_ptr<ShutdownSender> shutdown;
  std::string owner_token;
  boost::asio::ip::tcp::endpoint address;
  std::shared_ptr<HttpListener> listener;
  std::shared_ptr<ServerState> state;
};

struct ServerSlot {
  std::mutex mu;
  std::optional<ServerHandle> handle;
};

ServerStatus status_of(const ServerHandle& h);

}  // namespace harbolite
