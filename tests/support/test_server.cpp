#include "support/test_server.hpp"

#include <cstdlib>
#include <future>

#include <gtest/gtest.h>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "http/runtime.hpp"
#include "platform/platform.hpp"
#include "server/lifecycle/server.hpp"
#include "support/app_data.hpp"

namespace harbolite::testing {

AppConfig TestServer::default_config() {
  AppConfig c;
  c.port = 0;
  c.disk_min_free_mb = 0;
  return c;
}

TestServer::TestServer(AppConfig cfg, ServerOptions options) : cfg_(std::move(cfg)), options_(options) {
  if (cfg_.upload_dir.empty()) cfg_.upload_dir = uploads_.path().string();
  start();
}

TestServer::~TestServer() { stop(); }

void TestServer::start() {
  ::setenv("XDG_DATA_HOME", data_.path().string().c_str(), 1);
  begin_data_home(data_.path());
  auto status = start_server(slot_, cfg_, options_);
  if (!status) throw std::runtime_error("start_server failed: " + status.error());
  port_ = status->port;
  owner_token_ = status->owner_token;
}

void TestServer::stop() { boost::asio::co_spawn(runtime::io(), stop_server(slot_), boost::asio::use_future).wait(); }

std::optional<std::chrono::milliseconds> TestServer::stop_within(std::chrono::milliseconds bound) {
  const auto begin = std::chrono::steady_clock::now();
  auto done = boost::asio::co_spawn(runtime::io(), stop_server(slot_), boost::asio::use_future);
  if (done.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "stop_server did not answer within " << bound.count() << " ms";
    std::_Exit(1);
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
}

std::filesystem::path TestServer::db_path() const {
  return platform::app_data_dir().value_or(data_.path()) / "harbolite.db";
}

FilePtr TestServer::share(std::string id, std::string name, const std::filesystem::path& path, std::string mime) {
  FileRecord r;
  r.id = std::move(id);
  r.name = std::move(name);
  std::error_code ec;
  r.size = std::filesystem::is_regular_file(path, ec) ? std::filesystem::file_size(path, ec) : 0;
  r.mime = std::move(mime);
  r.uploader_ip = "127.0.0.1";
  r.created_at = 1'700'000'000;
  r.path = path;
  return state()->registry()->add_file(std::move(r)).value();
}

std::shared_ptr<ServerState> TestServer::state() {
  std::lock_guard l(slot_.mu);
  return slot_.handle ? slot_.handle->state : nullptr;
}

std::vector<SyncEventPtr> drain(EventChannel::Receiver& rx) {
  std::vector<SyncEventPtr> out;
  while (auto item = rx.try_recv()) {
    if (auto* ev = std::get_if<SyncEventPtr>(&*item)) out.push_back(*ev);
  }
  return out;
}

}  // namespace harbolite::testing
