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
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "server/channel.hpp"
#include "server/config.hpp"
#include "server/registry.hpp"
#include "server/sync_timing.hpp"

namespace harbolite {

class Uploads;  // the open chunked uploads (server/uploads.hpp)

// A row of the access log.
struct AuditRow {
  std::string_view kind;
  std::string_view ip;
  std::string detail;
};

// Built with std::make_shared by start_server: live-sync connections keep their
// own reference (shared_from_this) for as long as they run.
class ServerState : public std::enable_shared_from_this<ServerState> {
 public:
  // A new owner token, secret and event channel; the password hashed when one is set.
  ServerState(AppConfig cfg, std::shared_ptr<Registry> registry, SyncTiming sync = {});

  const std::string& owner_token() const { return owner_token_; }
  const std::shared_ptr<Registry>& registry() const { return registry_; }
  const std::shared_ptr<Uploads>& uploads() const { return uploads_; }
  const std::shared_ptr<EventChannel>& events() const { return events_; }
  std::int64_t started_at() const { return started_at_; }
  const SyncTiming& sync_timing() const { return sync_timing_; }
  // Raised each time the secret rotates: tokens issued before no longer hold.
  std::uint64_t auth_generation() const { return auth_generation_.load(std::memory_order_seq_cst); }

  // Changes to the catalogue, each in the one order clients rely on: the
  // registry, the access-log row, then the event, so that whoever hears of a
  // change can already list it. A change that does not happen writes no row
  // and sends nothing. The row writes block: call these on the pool.
  std::expected<FilePtr, PersistError> publish_file(FileRecord rec, std::optional<AuditRow> row);
  std::expected<TextPtr, PersistError> publish_text(TextItem item, std::optional<AuditRow> row);
  // None (nullptr) when the id is unknown; the database's error when its row
  // stays (the item then stays too). The access-log row is made from the
  // removed item.
  std::expected<FilePtr, PersistError> withdraw_file(std::string_view id,
                                                     const std::function<AuditRow(const FileRecord&)>& row);
  std::expected<TextPtr, PersistError> withdraw_text(std::string_view id,
                                                     const std::function<AuditRow(const TextItem&)>& row);

  AppConfig config_copy() const {
    std::shared_lock l(config_mu_);
    return config_;
  }
  // Reads a few settings without copying them all.
  template <class F>
  auto with_config(F&& read) const {
    std::shared_lock l(config_mu_);
    return std::forward<F>(read)(std::as_const(config_));
  }
  void set_config(AppConfig c) {
    std::unique_lock l(config_mu_);
    config_ = std::move(c);
  }
  bool password_required() const;
  std::string jwt_secret_copy() const {
    std::shared_lock l(auth_mu_);
    return auth_.jwt_secret;
  }
  std::optional<std::string> password_hash_copy() const {
    std::shared_lock l(auth_mu_);
    return auth_.password_hash;
  }
  void set_password_hash(std::optional<std::string> hash) {
    std::unique_lock l(auth_mu_);
    auth_.password_hash = std::move(hash);
  }
  // Replaces the settings; when the password pair changed, re-hashes, rotates
  // the secret and raises auth_generation. Gives whether it rotated.
  bool reload_auth(AppConfig cfg);

 private:
  // What logins are checked against, all of it from one password pair.
  struct AuthRecord {
    bool password_enabled = false;
    std::string password;
    std::optional<std::string> password_hash;  // none when no password is required, or its hashing failed
    std::string jwt_secret;
  };
  static AuthRecord auth_record_for(const AppConfig& cfg);
  void announce(const std::optional<AuditRow>& row, SyncEvent ev);

  std::string owner_token_;
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<Uploads> uploads_;
  std::shared_ptr<EventChannel> events_;
  std::int64_t started_at_ = 0;
  SyncTiming sync_timing_;
  std::atomic<std::uint64_t> auth_generation_{0};

  mutable std::shared_mutex config_mu_;
  AppConfig config_;
  mutable std::shared_mutex auth_mu_;
  AuthRecord auth_;
};

namespace http {
class HttpListener;  // the running HTTP server (http/listener.hpp)
}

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
  std::shared_ptr<http::HttpListener> listener;
  std::shared_ptr<ServerState> state;
};

struct ServerSlot {
  std::mutex mu;
  std::optional<ServerHandle> handle;
};

ServerStatus status_of(const ServerHandle& h);

}  // namespace harbolite
