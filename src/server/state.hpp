#pragma once
// The running server's shared state, the slot that holds it for the commands,
// and the handle that stops it.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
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

// A row of the access log.
struct AuditRow {
  std::string_view kind;
  std::string_view ip;
  std::string detail;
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

  // Changes to the catalogue, each in the one order clients rely on: the
  // registry, the access-log row, then the event, so that whoever hears of a
  // change can already list it. A change that does not happen writes no row
  // and sends nothing. The row writes block: call these on the pool.
  std::expected<FilePtr, PersistError> publish_file(FileRecord rec, std::optional<AuditRow> row);
  std::expected<TextPtr, PersistError> publish_text(TextItem item, std::optional<AuditRow> row);
  // None (nullptr) when the id is unknown; the row is made from the removed item.
  FilePtr withdraw_file(std::string_view id, const std::function<AuditRow(const FileRecord&)>& row);
  TextPtr withdraw_text(std::string_view id, const std::function<AuditRow(const TextItem&)>& row);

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

 private:
  void announce(const std::optional<AuditRow>& row, SyncEvent ev);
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
  std::shared_ptr<HttpListener> task;
  std::shared_ptr<ServerState> state;
};

struct ServerSlot {
  std::mutex mu;
  std::optional<ServerHandle> handle;
};

ServerStatus status_of(const ServerHandle& h);

}  // namespace harbolite
