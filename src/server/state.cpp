#include "server/state.hpp"

#include "core/clock.hpp"
#include "core/log.hpp"
#include "platform/ids.hpp"
#include "server/auth.hpp"

namespace harbolite {

ServerState::ServerState(AppConfig cfg, std::shared_ptr<Registry> registry, SyncTiming sync)
    : registry_(std::move(registry)), sync_timing_(sync) {
  owner_token_ = random_id(32);
  events_ = std::make_shared<EventChannel>(EventChannel::kDefaultCapacity);
  jwt_secret_ = random_hex_secret();
  auth_pair_ = {cfg.password_enabled, cfg.password};
  if (cfg.password_enabled && !trim_unicode_space(cfg.password).empty()) {
    if (auto h = hash_password(cfg.password)) password_hash_ = std::move(*h);
  }
  config_ = std::move(cfg);
  started_at_ = static_cast<std::int64_t>(unix_now());
  uploads_ = std::make_shared<Uploads>();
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
  if (removed && *removed) announce(row(**removed), SyncEvent::file_removed(std::string(id)));
  return removed;
}

std::expected<TextPtr, PersistError> ServerState::withdraw_text(std::string_view id,
                                                                const std::function<AuditRow(const TextItem&)>& row) {
  auto removed = registry_->remove_text(id);
  if (removed && *removed) announce(row(**removed), SyncEvent::text_removed(std::string(id)));
  return removed;
}

bool reload_auth(ServerState& state, AppConfig cfg) {
  {
    std::unique_lock l(state.config_mu_);
    state.config_ = std::move(cfg);
  }
  bool enabled;
  std::string password;
  {
    std::shared_lock l(state.config_mu_);
    enabled = state.config_.password_enabled;
    password = state.config_.password;
  }
  {
    std::shared_lock l(state.pair_mu_);
    if (state.auth_pair_.first == enabled && state.auth_pair_.second == password) return false;
  }
  {
    std::unique_lock l(state.pair_mu_);
    state.auth_pair_ = {enabled, password};
  }
  std::optional<std::string> hash;
  if (enabled && !trim_unicode_space(password).empty()) {
    if (auto h = hash_password(password)) hash = std::move(*h);
  }
  state.set_password_hash(std::move(hash));
  std::string secret = random_hex_secret();
  {
    std::unique_lock l(state.secret_mu_);
    state.jwt_secret_ = std::move(secret);
  }
  state.auth_generation_.fetch_add(1, std::memory_order_seq_cst);
  log::info(log::target::state, "auth reloaded: jwt secret rotated, passwordEnabled={}", enabled);
  return true;
}

ServerStatus status_of(const ServerHandle& h) {
  ServerStatus s;
  s.running = true;
  s.port = h.address.port();
  s.bind_ipv6 = h.address.address().is_v6();
  s.owner_token = h.owner_token;
  s.started_at = h.state ? h.state->started_at() : 0;
  return s;
}

}  // namespace harbolite
