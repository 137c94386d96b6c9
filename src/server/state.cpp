#include "server/state.hpp"

#include "core/log.hpp"
#include "server/auth.hpp"

namespace harbolite {

bool ServerState::password_required() const {
  std::shared_lock l(config_mu);
  return harbolite::password_required(config);
}

void ServerState::announce(const std::optional<AuditRow>& row, SyncEvent ev) {
  if (row) registry->record_audit(row->kind, row->ip, row->detail);
  events->send(std::move(ev));
}

std::expected<FilePtr, PersistError> ServerState::publish_file(FileRecord rec, std::optional<AuditRow> row) {
  auto shared = registry->add_file(std::move(rec));
  if (shared) announce(row, SyncEvent::file_added(*shared));
  return shared;
}

std::expected<TextPtr, PersistError> ServerState::publish_text(TextItem item, std::optional<AuditRow> row) {
  auto shared = registry->add_text(std::move(item));
  if (shared) announce(row, SyncEvent::text_added(*shared));
  return shared;
}

FilePtr ServerState::withdraw_file(std::string_view id, const std::function<AuditRow(const FileRecord&)>& row) {
  FilePtr removed = registry->remove_file(id);
  if (removed) announce(row(*removed), SyncEvent::file_removed(std::string(id)));
  return removed;
}

TextPtr ServerState::withdraw_text(std::string_view id, const std::function<AuditRow(const TextItem&)>& row) {
  TextPtr removed = registry->remove_text(id);
  if (removed) announce(row(*removed), SyncEvent::text_removed(std::string(id)));
  return removed;
}

bool reload_auth(ServerState& state, AppConfig cfg) {
  {
    std::unique_lock l(state.config_mu);
    state.config = std::move(cfg);
  }
  bool enabled;
  std::string password;
  {
    std::shared_lock l(state.config_mu);
    enabled = state.config.password_enabled;
    password = state.config.password;
  }
  {
    std::shared_lock l(state.pair_mu);
    if (state.auth_pair.first == enabled && state.auth_pair.second == password) return false;
  }
  {
    std::unique_lock l(state.pair_mu);
    state.auth_pair = {enabled, password};
  }
  std::optional<std::string> hash;
  if (enabled && !trim_unicode_space(password).empty()) {
    if (auto h = hash_password(password)) hash = std::move(*h);
  }
  {
    std::unique_lock l(state.hash_mu);
    state.password_hash = std::move(hash);
  }
  std::string secret = random_hex_secret();
  {
    std::unique_lock l(state.secret_mu);
    state.jwt_secret = std::move(secret);
  }
  state.auth_generation.fetch_add(1, std::memory_order_seq_cst);
  log::info(log::target::state, "auth reloaded: jwt secret rotated, passwordEnabled={}", enabled);
  return true;
}

ServerStatus status_of(const ServerHandle& h) {
  ServerStatus s;
  s.running = true;
  s.port = h.address.port();
  s.bind_ipv6 = h.address.address().is_v6();
  s.owner_token = h.owner_token;
  s.started_at = h.state ? h.state->started_at : 0;
  return s;
}

}  // namespace harbolite
