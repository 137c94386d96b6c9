// The headless host as outside checks drive it: JSON lines in, answer lines out.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include <boost/json/parse.hpp>

#include "support/headless_host.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

using namespace harbolite::testing;

namespace {

// The settings as a test's own upload folder gives them.
std::string config_for(const TempDir& uploads) { return app_config(uploads.path()); }

}  // namespace

TEST(Headless, ServerCommandsOverJsonLines) {
  // The host keeps its own data in one folder; the config points uploads at the other.
  TempDir data("harbolite-headless");
  TempDir uploads("harbolite-headless-up");
  const std::string kConfig = config_for(uploads);
  HeadlessProcess h(data.path());
  // Before any start, the status reports not running, port 0, an empty token and 0.
  EXPECT_EQ(h.call(R"({"cmd":"get_server_status"})"),
            R"({"ok":{"running":false,"port":0,"bindIpv6":false,"ownerToken":"","startedAt":0}})");
  // Command names match case by case, and the error repeats the unknown name.
  EXPECT_EQ(h.call(R"({"cmd":"Get_Server_Status"})"), R"({"error":"command Get_Server_Status not found"})");
  // Refreshing auth before a start is an error.
  EXPECT_EQ(h.call(R"({"cmd":"refresh_server_auth","args":{"config":)" + kConfig + "}}"), R"({"error":"服务未运行"})");
  auto missing = h.call(R"({"cmd":"start_server","args":{}})");
  EXPECT_NE(missing.find("\"error\""), std::string::npos);
  EXPECT_NE(missing.find("config"), std::string::npos);
  // A partial config is refused with the first missing field named.
  auto bad = h.call(R"({"cmd":"start_server","args":{"config":{"uploadDir":"x"}}})");
  EXPECT_NE(bad.find("missing field `autoStart`"), std::string::npos) << bad;

  auto started = boost::json::parse(h.call(R"({"cmd":"start_server","args":{"config":)" + kConfig + "}}"));
  auto& st = started.at("ok").as_object();
  EXPECT_TRUE(st.at("running").as_bool());
  // The config asks for port 0, so the real port is read from the answer.
  auto port = static_cast<std::uint16_t>(st.at("port").as_int64());
  EXPECT_EQ(http_request(port, "GET", "/api/ping").body, "pong");
  // A second start while running is refused.
  EXPECT_EQ(h.call(R"({"cmd":"start_server","args":{"config":)" + kConfig + "}}"), R"({"error":"服务已在运行"})");

  std::string pw = kConfig;
  // The lengths are those of the matched text: 23 for "passwordEnabled":false and 13 for
  // "password":"".
  pw.replace(pw.find(R"("passwordEnabled":false)"), 23, R"("passwordEnabled":true)");
  pw.replace(pw.find(R"("password":"")"), 13, R"("password":"pw")");
  EXPECT_EQ(h.call(R"({"cmd":"refresh_server_auth","args":{"config":)" + pw + "}}"),
            R"({"ok":{"rotated":true,"passwordRequired":true}})");
  // The list route now needs credentials.
  EXPECT_EQ(http_request(port, "GET", "/api/list").status, 401);

  EXPECT_EQ(h.call(R"({"cmd":"stop_server"})"), R"({"ok":null})");
  // Stopping an already stopped server still answers ok.
  EXPECT_EQ(h.call(R"({"cmd":"stop_server"})"), R"({"ok":null})");
  EXPECT_EQ(h.finish(), 0);
}

// Ends the host by `stop` and checks that its server went with it.
template <class Stop>
void expect_stopped_by(Stop stop) {
  TempDir data("harbolite-headless");
  TempDir uploads("harbolite-headless-up");
  const std::string kConfig = config_for(uploads);
  HeadlessProcess h(data.path());
  auto started = boost::json::parse(h.call(R"({"cmd":"start_server","args":{"config":)" + kConfig + "}}"));
  auto port = static_cast<std::uint16_t>(started.at("ok").at("port").as_int64());
  // The stop action returns the host's exit code.
  int code = stop(h);
  EXPECT_EQ(code, 0);
  // Nothing listens on the old port any more, so connecting throws.
  EXPECT_THROW(http_request(port, "GET", "/api/ping"), std::runtime_error);
}

TEST(Headless, EndOfInputStopsTheServer) {
  expect_stopped_by([](HeadlessProcess& h) { return h.finish(); });
}

TEST(Headless, SignalStopsTheServer) {
  // The comma operator sends SIGTERM, then returns what wait gives.
  expect_stopped_by([](HeadlessProcess& h) { return h.signal(SIGTERM), h.wait(); });
}

TEST(Headless, FirewallProbeRunsOncePerProcessWithAnArgumentVector) {
  TempDir data("harbolite-headless");
  TempDir uploads("harbolite-headless-up");
  const std::string kConfig = config_for(uploads);
  TempDir stub("harbolite-stub");
  // The script appends each argument on its own line, then "--", to this file for every
  // invocation.
  auto calls = stub / "calls";
#ifdef _WIN32
  // The same record, written by a small program beside which it lies.
  std::filesystem::copy_file(HARBOLITE_NETSH_STUB, stub / "netsh.exe");
#else
  // firewalld as the active firewall, the port open.
  std::ofstream(stub / "firewall-cmd") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << calls.string()
                                       << "'; done\necho -- >> '" << calls.string()
                                       << "'\ncase \"$1\" in --state) echo running;; *) echo yes;; esac\n";
  // Owner permissions include execute, so the script can run.
  std::filesystem::permissions(stub / "firewall-cmd", std::filesystem::perms::owner_all);
#endif
  // Yields an empty string while the script has not yet run.
  auto read_calls = [&] {
    std::ifstream in(calls);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  // Hold a port so that the first start fails at the bind, after the probe.
  HeadlessProcess holder(data.path());
  auto held = boost::json::parse(holder.call(R"({"cmd":"start_server","args":{"config":)" + kConfig + "}}"));
  auto busy_port = std::to_string(held.at("ok").at("port").as_int64());

  HeadlessProcess h(data.path(), stub.path().string());
  std::string busy = kConfig;
  // "port":0 is 8 characters, replaced with the port the holder owns.
  busy.replace(busy.find(R"("port":0)"), 8, R"("port":)" + busy_port);
  auto failed = h.call(R"({"cmd":"start_server","args":{"config":)" + busy + "}}");
  // The start fails at the bind, and the error names the address and the port.
  EXPECT_NE(failed.find("启动失败: bind 0.0.0.0:" + busy_port + " failed: "), std::string::npos) << failed;
#ifdef _WIN32
  std::string once = "advfirewall\nfirewall\nshow\nrule\nname=Harbolite-" + busy_port + "\n--\n";
#else
  // The expected record: one call with --state, answered "running", and one querying the port,
  // answered "yes".
  std::string once = "--state\n--\n--query-port=" + busy_port + "/tcp\n--\n";
#endif
  EXPECT_EQ(read_calls(), once);
  auto ok = h.call(R"({"cmd":"start_server","args":{"config":)" + kConfig + "}}");
  EXPECT_NE(ok.find("\"running\":true"), std::string::npos) << ok;
  // A second start in the same process succeeds without probing again.
  EXPECT_EQ(read_calls(), once);
  EXPECT_EQ(h.finish(), 0);
  EXPECT_EQ(holder.finish(), 0);
}
