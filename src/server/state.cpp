/*
 * Holds one running server's shared state. The constructor makes the owner token, the event
 * channel, the auth record, the start time and the upload registry. Catalogue changes go through
 * publish and withdraw: the registry is changed first, and only a change that succeeded goes on to
 * announce, which writes the audit row and then sends the event. reload_auth swaps the config
 * under its own lock. When the password pair changes, it installs a freshly built auth record and
 * raises the generation counter. status_of turns a handle into a status report.
 */
#include "server/state.hpp"

#include "core/clock.hpp"
#include "core/log.hpp"
#include "platform/ids.hpp"
#include "server/auth.hpp"
#include "server/uploads.hpp"

namespace harbolite {

ServerState::ServerState(AppConfig cfg, std::shared_ptr<Registry> registry, SyncTiming sync)
    : registry_(std::move(registry)), sync_timing_(sync) {
  owner_token_ = random_id(kHostTokenLen);
  events_ = std::make_shared<EventChannel>(EventChannel::kDefaultCapacity);
  // This must run before the next line moves cfg into config_.
  auth_ = auth_record_for(cfg);
  config_ = std::move(cfg);
  started_at_ = static_cast<std::int64_t>(unix_now());
  uploads_ = std::make_shared<Uploads>();
}

ServerState::AuthRecord ServerState::auth_record_for(const AppConfig& cfg) {
  // Every record gets a new random secret, so installing one rotates the secret even when only the
  // password changed.
  AuthRecord r{.password_enabled = cfg.password_enabled,
               .password = cfg.password,
               .password_hash = std::nullopt,
               .jwt_secret = random_hex_secret()};
  if (harbolite::password_required(cfg)) {
    // A failed hash leaves password_hash empty.
    if (auto h = hash_password(cfg.password)) r.password_hash = std::move(*h);
  }
  return r;
}

bool ServerState::password_required() const {
  std::shared_lock l(config_mu_);
  return harbolite::password_required(config_);
}

void ServerState::announce(const std::optional<AuditRow>& row, SyncEvent ev) {
  if (row) registry_->record_audit(row->kind, row->ip, row->detail);
  events_->send(std::move(ev));
}

std::expected<FilePtr, PersistError> ServerState::publish_file(FileRecord rec, std::optional<AuditRow> row) {
  auto shared = registry_->add_file(std::move(rec));
  // A failed add returns the error with no audit row and no event.
  if (shared) announce(row, SyncEvent::file_added(*shared));
  return shared;
}

std::expected<TextPtr, PersistError> ServerState::publish_text(TextItem item, std::optional<AuditRow> row) {
  auto shared = registry_->add_text(std::move(item));
  if (shared) announce(row, SyncEvent::text_added(*shared));
  return shared;
}

std::expected<FilePtr, PersistError> ServerState::withdraw_file(std::string_view id,
                                                                const std::function<AuditRow(const FileRecord&)>& row) {
  auto removed = registry_->remove_file(id);
  // The outer check is the database result and the inner one is the removed pointer, which is null
  // for an unknown id. The row callback runs only for an item that was really removed.
  if (removed && *removed) announce(row(**removed), SyncEvent::file_removed(std::string(id)));
  return removed;
}

std::expected<TextPtr, PersistError> ServerState::withdraw_text(std::string_view id,
                                                                const std::function<AuditRow(const TextItem&)>& row) {
  auto removed = registry_->remove_text(id);
  if (removed && *removed) announce(row(**removed), SyncEvent::text_removed(std::string(id)));
  return removed;
}

bool ServerState::reload_auth(AppConfig cfg) {
  const bool enabled = cfg.password_enabled;
  bool same_pair;
  {
    std::shared_lock l(auth_mu_);
    // When neither the switch nor the password changed, only the config is replaced and the
    // current secret and hash stay.
    same_pair = auth_.password_enabled == enabled && auth_.password == cfg.password;
  }
  if (same_pair) {
    set_config(std::move(cfg));
    return false;
  }
  // Hashed before the lock is taken: logins go on meanwhile against the old pair.
  AuthRecord next = auth_record_for(cfg);
  set_config(std::move(cfg));
  {
    std::unique_lock l(auth_mu_);
    auth_ = std::move(next);
    // The generation is raised while the writer lock is held, in the same step that installs the
    // new record.
    auth_generation_.fetch_add(1, std::memory_order_seq_cst);
  }
  log::info(log::target::state, "auth reloaded: jwt secret rotated, passwordEnabled={}", enabled);
  return true;
}

ServerStatus status_of(const ServerHandle& h) {
  ServerStatus s;
  s.running = true;
  s.port = h.address.port();
  s.bind_ipv6 = h.address.address().is_v6();
  s.owner_token = h.owner_token;
  // A handle without state reports a start time of 0.
  s.started_at = h.state ? h.state->started_at() : 0;
  return s;
}

}  // namespace harbolite
