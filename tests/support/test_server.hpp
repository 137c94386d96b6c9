#pragma once
// The real server started in-process on 127.0.0.1 with port 0, with a fresh
// data folder (XDG_DATA_HOME) and upload folder.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/config.hpp"
#include "server/options.hpp"
#include "server/state.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace harbolite::testing {

class TestServer {
 public:
  // `options` hold for every start of this server, and for no other.
  explicit TestServer(AppConfig cfg = default_config(), ServerOptions options = {});
  explicit TestServer(ServerOptions options) : TestServer(default_config(), options) {}
  ~TestServer();

  static AppConfig default_config();  // no password, reserve 0, upload folder set by the fixture

  void start();  // throws on failure
  void stop();
  // stop_server with a bound: how long it took, or none when it did not answer
  // within `bound` (the test then fails and the process ends, since the stop
  // still runs on).
  std::optional<std::chrono::milliseconds> stop_within(std::chrono::milliseconds bound);
  // Puts a record for `path` straight into the running server's catalogue.
  FilePtr share(std::string id, std::string name, const std::filesystem::path& path,
                std::string mime = "application/octet-stream");
  void restart() {
    stop();
    start();
  }

  std::uint16_t port() const { return port_; }
  const std::string& owner_token() const { return owner_token_; }
  std::shared_ptr<ServerState> state();
  ServerSlot& slot() { return slot_; }
  AppConfig& config() { return cfg_; }
  const std::filesystem::path& upload_dir() const { return uploads_.path(); }
  const std::filesystem::path& data_dir() const { return data_.path(); }
  // Where the server keeps its catalogue (on Windows in the user's own data
  // folder, see support/app_data.hpp).
  std::filesystem::path db_path() const;
  std::string bearer() const { return "Bearer " + owner_token_; }

  HttpResponse get(std::string_view target, const HeaderList& h = {}) { return http_request(port_, "GET", target, h); }
  HttpResponse post(std::string_view target, std::string_view body, const HeaderList& h = {}) {
    return http_request(port_, "POST", target, h, body);
  }
  HttpResponse post_json(std::string_view target, std::string_view body, HeaderList h = {}) {
    h.emplace_back("Content-Type", "application/json");
    return http_request(port_, "POST", target, h, body);
  }
  HttpResponse del(std::string_view target, const HeaderList& h = {}) {
    return http_request(port_, "DELETE", target, h);
  }

 private:
  TempDir data_{"harbolite-data"};
  TempDir uploads_{"harbolite-uploads"};
  AppConfig cfg_;
  ServerOptions options_;
  ServerSlot slot_;
  std::uint16_t port_ = 0;
  std::string owner_token_;
};

// Every event the receiver holds right now.
std::vector<SyncEventPtr> drain(EventChannel::Receiver& rx);

}  // namespace harbolite::testing
