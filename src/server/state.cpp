#include "server/state.hpp"

#include "core/log.hpp"
#include "server/auth.hpp"

namespace harbolite {

bool ServerState::password_required() const {
  std::shared_lock l(config_mu);
  return harbolite::password_required(config);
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
