// The chunked upload protocol over the socket: geometry, chunk writes in any
// order, resume by fingerprint, replacement, completion, cancel, restart and
// concurrent chunks.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "platform/platform.hpp"
#include "server/uploads.hpp"
#include "support/http_client.hpp"
#include "support/socket_shim.hpp"
#include "support/test_server.hpp"

using namespace harbolite;
using namespace harbolite::testing;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::uint64_t kSmall = 262'144;  // the smallest chunk size, for cheap uploads

struct Init {
  int status = 0;
  std::string body;
  std::string id;
  std::uint64_t chunk_size = 0;
  std::uint32_t chunk_count = 0;
  std::vector<std::uint32_t> uploaded;
  bool resumed = false;
};

std::vector<std::uint32_t> indices(const json::value& v) {
  std::vector<std::uint32_t> out;
  for (const auto& e : v.as_array()) out.push_back(static_cast<std::uint32_t>(e.to_number<std::uint64_t>()));
  return out;
}

Init parse_init(const HttpResponse& r) {
  Init out;
  out.status = r.status;
  out.body = r.body;
  if (r.status != 200) return out;
  auto v = json::parse(r.body).as_object();
  out.id = std::string(v.at("uploadId").as_string());
  out.chunk_size = v.at("chunkSize").to_number<std::uint64_t>();
  out.chunk_count = static_cast<std::uint32_t>(v.at("chunkCount").to_number<std::uint64_t>());
  out.uploaded = indices(v.at("uploaded"));
  out.resumed = v.at("resumed").as_bool();
  return out;
}

Init init(TestServer& s, std::string_view body) { return parse_init(s.post_json("/api/upload/init", body)); }

Init init(TestServer& s, std::string_view name, std::uint64_t size, std::optional<std::uint64_t> chunk = kSmall) {
  json::object o;
  o["name"] = name;
  o["size"] = size;
  if (chunk) o["chunkSize"] = *chunk;
  return init(s, json::serialize(o));
}

std::string chunk_target(std::string_view id, std::string_view index) {
  return fmt::format("/api/upload/{}/chunk/{}", id, index);
}

HttpResponse send_chunk(TestServer& s, std::string_view id, std::uint32_t index, std::string_view data) {
  return s.post(chunk_target(id, std::to_string(index)), data, {{"Content-Type", "application/octet-stream"}});
}

std::vector<std::uint32_t> uploaded_of(const HttpResponse& r) { return indices(json::parse(r.body).at("uploaded")); }

// Deterministic bytes for chunk `index` so the assembled file can be checked.
std::string chunk_bytes(std::uint32_t index, std::size_t len) {
  std::string out(len, '\0');
  for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<char>((index * 131 + i * 7 + i / 251) & 0xff);
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

UploadSession session(TestServer& s, const std::string& id) {
  auto found = s.state()->uploads()->find(id);
  if (!found) throw std::runtime_error("no session " + id);
  return *found;
}

// A raw chunked-transfer-encoded chunk request (no Content-Length).
std::string chunked_request(std::string_view target, std::string_view data) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
      "Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
      target, data.size(), data);
}

// Sends raw bytes from a chosen local address (127.0.0.2 reaches the
// loopback listener on Linux, so a second client address can be simulated),
// half-closes, and reads the one answer until the server closes.
HttpResponse raw_exchange(const char* local_ip, std::uint16_t port, std::string_view bytes) {
  socket_t fd = tcp_socket();
  if (fd == kNoSocket) throw std::runtime_error("socket");
  sockaddr_in local = ipv4_address(local_ip);
  sockaddr_in remote = ipv4_address("127.0.0.1", port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    close_socket(fd);
    throw std::runtime_error("bind/connect from " + std::string(local_ip));
  }
  for (std::size_t off = 0; off < bytes.size();) {
    long n = send_some(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  shutdown_send(fd);
  std::string raw;
  char buf[4096];
  for (long n; (n = recv_some(fd, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
  close_socket(fd);
  HttpResponse out;
  auto head_end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || head_end == std::string::npos) return out;
  out.status = std::stoi(raw.substr(9, 3));
  out.body = raw.substr(head_end + 4);
  return out;
}

HttpResponse request_from(const char* local_ip, std::uint16_t port, std::string_view target, std::string_view json) {
  return raw_exchange(local_ip, port,
                      fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                  "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                  target, json.size(), json));
}

bool partial_open_in_process(const fs::path& partial) {
#ifdef _WIN32
  // No descriptor table to walk there: the file layer's own list of open files.
  std::error_code ec;
  for (const auto& p : platform::files_open_in_this_process())
    if (fs::equivalent(p, partial, ec)) return true;
#else
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    if (fs::read_symlink(e.path(), lec) == partial) return true;
  }
#endif
  return false;
}

}  // namespace

TEST(ChunkedUpload, ChunkSizeClampAndPreallocation) {
  TestServer s;
  struct Case {
    std::string chunk;  // the JSON text of chunkSize, empty = absent
    std::uint64_t want;
  };
  const std::uint64_t size = 10'485'760;
  const Case cases[] = {{"", 4'194'304},          {"null", 4'194'304},      {"0", 262'144},
                        {"1000", 262'144},        {"262144", 262'144},      {"16777216", 16'777'216},
                        {"16777217", 16'777'216}, {"100000000", 16'777'216}};
  int n = 0;
  for (const auto& c : cases) {
    std::string name = fmt::format("clamp{}.bin", n++);
    std::string body =
        fmt::format(R"({{"name":"{}","size":{}{}}})", name, size, c.chunk.empty() ? "" : R"(,"chunkSize":)" + c.chunk);
    auto r = init(s, body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.chunk_size, c.want) << c.chunk;
    EXPECT_EQ(r.chunk_count, (size + c.want - 1) / c.want) << c.chunk;
    EXPECT_EQ(r.id.size(), 16u);
    EXPECT_TRUE(r.uploaded.empty());
    EXPECT_FALSE(r.resumed);
    EXPECT_EQ(r.body.find(R"("uploaded":[],"resumed":false)"), r.body.find("\"uploaded\""));

    auto sess = session(s, r.id);
    EXPECT_EQ(sess.partial_path, s.upload_dir() / sess.file_id / (name + ".partial"));
    EXPECT_EQ(sess.final_path, s.upload_dir() / sess.file_id / name);
    EXPECT_EQ(fs::file_size(sess.partial_path), size);  // preallocated at once
    EXPECT_NE(sess.file_id, r.id);
  }
}

TEST(ChunkedUpload, InitRefusals) {
  TestServer s;
  EXPECT_EQ(init(s, R"({"name":"a.txt","size":0})").body, "size 必须大于 0");
  // Blank by Unicode White_Space (ideographic space, NBSP), checked before the size.
  auto blank = init(s, "{\"name\":\" \u3000\u00a0\\t\",\"size\":0}");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, "name 不能为空");
  EXPECT_EQ(init(s, R"({"size":5})").status, 422);

  AppConfig cfg = s.config();
  cfg.disk_min_free_mb = 1ull << 40;  // no volume has this much to spare
  s.state()->set_config(cfg);
  auto full = init(s, "big.bin", 5);
  EXPECT_EQ(full.status, 507);
  EXPECT_EQ(full.body.rfind("磁盘空间不足：剩余 ", 0), 0u) << full.body;

  cfg.disk_min_free_mb = 0;
  cfg.upload_dir.clear();
  s.state()->set_config(cfg);
  auto none = init(s, "a.txt", 5);
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, "uploadDir 未配置");
  EXPECT_TRUE(fs::is_empty(s.upload_dir()));
}

TEST(ChunkedUpload, MimeGuessedOrKept) {
  TestServer s;
  struct Case {
    std::string body;
    std::string mime;
  };
  const Case cases[] = {
      {R"({"name":"photo.JPG","size":5})", "image/jpeg"},
      {R"({"name":"README","size":5})", "application/octet-stream"},
      {R"({"name":"photo2.jpg","size":5,"mime":""})", ""},
      {R"({"name":"x.jpg","size":5,"mime":"text/x-mine"})", "text/x-mine"},
      {R"({"name":"y.png","size":5,"mime":null})", "image/png"},
  };
  for (const auto& c : cases) {
    auto r = init(s, c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(session(s, r.id).mime, c.mime) << c.body;
  }
}

TEST(ChunkedUpload, ChunksInAnyOrderThenComplete) {
  TestServer s;
  auto rx = s.state()->events()->subscribe();
  auto r = init(s, "big.bin", 10'485'760, std::nullopt);
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.chunk_count, 3u);
  const std::size_t lens[] = {4'194'304, 4'194'304, 2'097'152};

  auto fresh = s.get("/api/upload/" + r.id);
  ASSERT_EQ(fresh.status, 200);
  EXPECT_EQ(
      fresh.body,
      fmt::format(R"({{"uploadId":"{}","chunkSize":4194304,"chunkCount":3,"uploaded":[],"resumed":true}})", r.id));

  // A wrong length names the chunk's expected length; nothing is recorded.
  auto wrong = send_chunk(s, r.id, 0, chunk_bytes(0, 10));
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, "块大小不匹配：期望 4194304，实际 10");

  const std::vector<std::vector<std::uint32_t>> after = {{2}, {0, 2}, {0, 1, 2}};
  const std::uint32_t order[] = {2, 0, 1};
  for (int i = 0; i < 3; ++i) {
    auto c = send_chunk(s, r.id, order[i], chunk_bytes(order[i], lens[order[i]]));
    ASSERT_EQ(c.status, 200) << c.body;
    EXPECT_EQ(uploaded_of(c), after[i]);
    auto v = json::parse(c.body);
    EXPECT_EQ(v.at("received").to_number<std::uint32_t>(), order[i]);
    EXPECT_EQ(v.at("complete").as_bool(), i == 2);
  }
  auto again = send_chunk(s, r.id, 1, chunk_bytes(1, lens[1]));
  EXPECT_EQ(again.body, R"({"uploaded":[0,1,2],"received":1,"complete":true})");
  EXPECT_EQ(parse_init(s.get("/api/upload/" + r.id)).uploaded, (std::vector<std::uint32_t>{0, 1, 2}));

  auto sess = session(s, r.id);
  auto done = s.post("/api/upload/" + r.id + "/complete", "");
  ASSERT_EQ(done.status, 200) << done.body;
  auto file = json::parse(done.body).at("file").as_object();
  EXPECT_EQ(file.at("id").as_string(), sess.file_id);
  EXPECT_EQ(file.at("name").as_string(), "big.bin");
  EXPECT_EQ(file.at("size").to_number<std::uint64_t>(), 10'485'760u);
  EXPECT_EQ(file.at("mime").as_string(), "application/octet-stream");
  EXPECT_EQ(file.at("uploaderIp").as_string(), "127.0.0.1");

  EXPECT_EQ(read_file(sess.final_path), chunk_bytes(0, lens[0]) + chunk_bytes(1, lens[1]) + chunk_bytes(2, lens[2]));
  EXPECT_FALSE(fs::exists(sess.partial_path));
  auto listed = s.state()->registry()->find_file(sess.file_id);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->path, sess.final_path);
  EXPECT_EQ(s.state()->registry()->files().size(), 1u);

  auto rows = s.state()->registry()->list_audit(10, 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "upload");
  EXPECT_EQ(rows[0].ip, "127.0.0.1");
  EXPECT_EQ(rows[0].detail, "big.bin (10485760 bytes, chunked)");

  auto ev = rx->try_recv();
  ASSERT_TRUE(ev);
  auto* e = std::get_if<SyncEventPtr>(&*ev);
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->type, SyncEvent::Type::file_added);
  EXPECT_EQ((*e)->file->id, sess.file_id);
  EXPECT_FALSE(rx->try_recv());

  auto twice = s.post("/api/upload/" + r.id + "/complete", "");
  EXPECT_EQ(twice.status, 404);
  EXPECT_EQ(twice.body, "upload 不存在");
  auto cancel = s.del("/api/upload/" + r.id);
  EXPECT_EQ(cancel.status, 404);
  EXPECT_EQ(cancel.body, "");
  EXPECT_EQ(s.get("/api/upload/" + r.id).status, 404);
}

TEST(ChunkedUpload, OneByteFileAndIncompleteComplete) {
  TestServer s;
  auto one = init(s, "one.txt", 1, std::nullopt);
  EXPECT_EQ(one.chunk_count, 1u);
  EXPECT_EQ(send_chunk(s, one.id, 0, "x").body, R"({"uploaded":[0],"received":0,"complete":true})");
  auto done = s.post("/api/upload/" + one.id + "/complete", "");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(read_file(s.state()->registry()->files().at(0)->path), "x");

  auto three = init(s, "three.bin", 2 * kSmall + 10);
  ASSERT_EQ(three.chunk_count, 3u);
  ASSERT_EQ(send_chunk(s, three.id, 0, chunk_bytes(0, kSmall)).status, 200);
  ASSERT_EQ(send_chunk(s, three.id, 2, chunk_bytes(2, 10)).status, 200);
  auto early = s.post("/api/upload/" + three.id + "/complete", "");
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(early.body, "分片未全部到达：2/3");
  EXPECT_EQ(s.get("/api/upload/" + three.id).status, 200);  // still open
}

TEST(ChunkedUpload, ChunkRefusals) {
  TestServer s;
  auto r = init(s, "r.bin", 2 * kSmall + 100);
  ASSERT_EQ(r.chunk_count, 3u);
  auto sess = session(s, r.id);

  auto out = send_chunk(s, r.id, 3, "x");
  EXPECT_EQ(out.status, 400);
  EXPECT_EQ(out.body, "index 越界");
  auto abc = s.post(chunk_target(r.id, "abc"), "x");
  EXPECT_EQ(abc.status, 400);
  EXPECT_EQ(abc.body.rfind("Invalid URL: ", 0), 0u) << abc.body;
  auto big = s.post(chunk_target(r.id, "4294967296"), "x");
  EXPECT_EQ(big.status, 400);
  auto unknown = send_chunk(s, "nosuchupload0000", 0, "x");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "upload 不存在或已取消");

  // One byte more than the last chunk: refused before anything is written.
  auto over = send_chunk(s, r.id, 2, std::string(101, 'A'));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "块大小不匹配：期望 100，实际 101");
  EXPECT_EQ(read_file(sess.partial_path), std::string(2 * kSmall + 100, '\0'));

  // Shorter body without Content-Length: the bytes stay but the index does not count.
  {
    HttpConnection c(s.port());
    c.send_raw(chunked_request(chunk_target(r.id, "2"), std::string(60, 'B')));
    auto res = c.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, "块大小不匹配：期望 100，实际写入 60");
  }
  EXPECT_TRUE(session(s, r.id).received.empty());

  // Longer body without Content-Length: the first expected bytes are stored,
  // the neighbour's bytes are untouched, and the connection is closed after.
  {
    HttpConnection c(s.port());
    std::string body = chunk_bytes(0, kSmall) + "SPILL";
    c.send_raw(chunked_request(chunk_target(r.id, "0"), body));
    auto res = c.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(uploaded_of(*res), std::vector<std::uint32_t>{0});
    EXPECT_TRUE(c.closed_by_peer());
  }
  std::string bytes = read_file(sess.partial_path);
  EXPECT_EQ(bytes.substr(0, kSmall), chunk_bytes(0, kSmall));
  EXPECT_EQ(bytes.substr(kSmall, 5), std::string(5, '\0'));
  EXPECT_EQ(bytes.size(), 2 * kSmall + 100);

  // A body cut off by the client is a stream failure, not a recorded chunk.
  auto cut = raw_exchange("127.0.0.1", s.port(),
                          fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n{}",
                                      chunk_target(r.id, "1"), kSmall, std::string(1000, 'C')));
  EXPECT_EQ(cut.status, 500);
  EXPECT_EQ(cut.body.rfind("stream write: ", 0), 0u) << cut.body;
  EXPECT_EQ(session(s, r.id).received, std::vector<std::uint32_t>{0});

  // An exact chunk keeps the connection open for the next one.
  HttpConnection keep(s.port());
  auto a = keep.request("POST", chunk_target(r.id, "1"), {}, chunk_bytes(1, kSmall));
  EXPECT_EQ(a.status, 200) << a.body;
  auto b = keep.request("POST", chunk_target(r.id, "2"), {}, chunk_bytes(2, 100));
  EXPECT_EQ(b.body, R"({"uploaded":[0,1,2],"received":2,"complete":true})");
}

TEST(ChunkedUpload, ResumeByFingerprint) {
  TestServer s;
  auto first = init(s, "a:b.txt", 3 * kSmall);
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(send_chunk(s, first.id, 1, chunk_bytes(1, kSmall)).status, 200);
  EXPECT_EQ(session(s, first.id).name, "a_b.txt");

  // Same sanitised name, size and address: the open upload comes back unchanged.
  auto again = init(s, "a_b.txt", 3 * kSmall);
  EXPECT_EQ(again.id, first.id);
  EXPECT_TRUE(again.resumed);
  EXPECT_EQ(again.chunk_size, kSmall);
  EXPECT_EQ(again.chunk_count, 3u);
  EXPECT_EQ(again.uploaded, std::vector<std::uint32_t>{1});
  EXPECT_EQ(read_file(session(s, first.id).partial_path).substr(kSmall, kSmall), chunk_bytes(1, kSmall));

  // Another size is another file.
  auto other_size = init(s, "a_b.txt", 3 * kSmall + 1);
  EXPECT_FALSE(other_size.resumed);
  EXPECT_NE(other_size.id, first.id);

  // Another client address opens its own upload; the first stays open.
  auto remote = parse_init(request_from("127.0.0.2", s.port(), "/api/upload/init",
                                        R"({"name":"a_b.txt","size":786432,"chunkSize":262144})"));
  ASSERT_EQ(remote.status, 200) << remote.body;
  EXPECT_FALSE(remote.resumed);
  EXPECT_NE(remote.id, first.id);
  EXPECT_EQ(session(s, remote.id).uploader_ip, "127.0.0.2");
  EXPECT_EQ(init(s, "a_b.txt", 3 * kSmall).id, first.id);

  // The file is credited to the address that opened the upload, whoever completes it.
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_EQ(send_chunk(s, remote.id, i, chunk_bytes(i, kSmall)).status, 200);
  auto done = s.post("/api/upload/" + remote.id + "/complete", "");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(json::parse(done.body).at("file").at("uploaderIp").as_string(), "127.0.0.2");
  EXPECT_EQ(s.state()->registry()->list_audit(1, 0).at(0).ip, "127.0.0.2");
}

TEST(ChunkedUpload, OtherChunkSizeReplacesUpload) {
  TestServer s;
  auto old = init(s, "x.bin", 3 * kSmall, kSmall);
  auto old_sess = session(s, old.id);
  ASSERT_EQ(send_chunk(s, old.id, 0, chunk_bytes(0, kSmall)).status, 200);

  auto fresh = init(s, "x.bin", 3 * kSmall, 2 * kSmall);
  ASSERT_EQ(fresh.status, 200);
  EXPECT_FALSE(fresh.resumed);
  EXPECT_NE(fresh.id, old.id);
  EXPECT_EQ(fresh.chunk_count, 2u);
  EXPECT_TRUE(fresh.uploaded.empty());

  EXPECT_FALSE(fs::exists(old_sess.partial_path));
  EXPECT_TRUE(fs::is_directory(old_sess.final_path.parent_path()));
  EXPECT_TRUE(fs::is_empty(old_sess.final_path.parent_path()));
  auto stale = send_chunk(s, old.id, 1, chunk_bytes(1, kSmall));
  EXPECT_EQ(stale.status, 404);
  EXPECT_EQ(stale.body, "upload 不存在或已取消");
  EXPECT_EQ(s.get("/api/upload/" + old.id).status, 404);

  auto resumed = init(s, "x.bin", 3 * kSmall, 2 * kSmall);
  EXPECT_TRUE(resumed.resumed);
  EXPECT_EQ(resumed.id, fresh.id);
}

TEST(ChunkedUpload, LostPartialFileThenReinit) {
  TestServer s;
  auto r = init(s, "lost.bin", 2 * kSmall);
  auto sess = session(s, r.id);
  fs::remove(sess.partial_path);

  auto c = send_chunk(s, r.id, 0, chunk_bytes(0, kSmall));
  EXPECT_EQ(c.status, 500);
  EXPECT_EQ(c.body, "open partial: No such file or directory");
  EXPECT_FALSE(fs::exists(sess.partial_path));  // never re-created by a chunk

  auto again = init(s, "lost.bin", 2 * kSmall);
  EXPECT_FALSE(again.resumed);
  EXPECT_NE(again.id, r.id);
  EXPECT_NE(session(s, again.id).file_id, sess.file_id);
  auto stale = send_chunk(s, r.id, 0, chunk_bytes(0, kSmall));
  EXPECT_EQ(stale.status, 404);
  EXPECT_EQ(stale.body, "upload 不存在或已取消");
  EXPECT_EQ(send_chunk(s, again.id, 0, chunk_bytes(0, kSmall)).status, 200);

  // A partial file whose length changed behind the server's back is not shared.
  auto later = session(s, again.id);
  ASSERT_EQ(send_chunk(s, again.id, 1, chunk_bytes(1, kSmall)).status, 200);
  fs::resize_file(later.partial_path, kSmall);
  auto done = s.post("/api/upload/" + again.id + "/complete", "");
  EXPECT_EQ(done.status, 500);
  EXPECT_EQ(done.body, fmt::format("文件尺寸不一致：期望 {}，实际 {}", 2 * kSmall, kSmall));
  fs::remove(later.partial_path);
  done = s.post("/api/upload/" + again.id + "/complete", "");
  EXPECT_EQ(done.body, "partial 不可读: No such file or directory");
  EXPECT_EQ(s.get("/api/upload/" + again.id).status, 200);  // the session stays open
}

TEST(ChunkedUpload, CancelRemovesPartialAndEmptyFolder) {
  TestServer s;
  auto r = init(s, "c.bin", 2 * kSmall);
  auto sess = session(s, r.id);
  ASSERT_EQ(send_chunk(s, r.id, 0, chunk_bytes(0, kSmall)).status, 200);
  auto gone = s.del("/api/upload/" + r.id);
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.body, "");
  EXPECT_FALSE(fs::exists(sess.partial_path));
  EXPECT_FALSE(fs::exists(sess.final_path.parent_path()));
  auto twice = s.del("/api/upload/" + r.id);
  EXPECT_EQ(twice.status, 404);
  EXPECT_EQ(twice.body, "");
  EXPECT_EQ(init(s, "c.bin", 2 * kSmall).resumed, false);  // the fingerprint went with it

  // A folder that holds something else is left in place.
  auto k = init(s, "k.bin", kSmall);
  auto ksess = session(s, k.id);
  std::ofstream(ksess.final_path.parent_path() / "other") << "x";
  EXPECT_EQ(s.del("/api/upload/" + k.id).status, 204);
  EXPECT_FALSE(fs::exists(ksess.partial_path));
  EXPECT_TRUE(fs::exists(ksess.final_path.parent_path() / "other"));
}

TEST(ChunkedUpload, SessionsDoNotSurviveRestart) {
  TestServer s;
  auto r = init(s, "keep.bin", 2 * kSmall);
  auto sess = session(s, r.id);
  s.restart();
  auto status = s.get("/api/upload/" + r.id);
  EXPECT_EQ(status.status, 404);
  EXPECT_EQ(status.body, "");
  auto again = init(s, "keep.bin", 2 * kSmall);
  EXPECT_FALSE(again.resumed);
  EXPECT_NE(again.id, r.id);
  EXPECT_NE(session(s, again.id).file_id, sess.file_id);
  EXPECT_TRUE(fs::exists(sess.partial_path));  // left for the orphan clean-up
}

TEST(ChunkedUpload, ConcurrentChunksAllRecorded) {
  TestServer s;
  constexpr std::uint32_t kChunks = 16;
  auto r = init(s, "many.bin", kChunks * kSmall);
  ASSERT_EQ(r.chunk_count, kChunks);

  std::atomic<int> ready{0};
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::string a = chunk_bytes(t, kSmall), b = chunk_bytes(t + 8, kSmall);
      HttpConnection c(s.port());
      ready.fetch_add(1);
      while (ready.load() < 8) std::this_thread::yield();
      if (c.request("POST", chunk_target(r.id, std::to_string(t)), {}, a).status == 200) ok.fetch_add(1);
      if (c.request("POST", chunk_target(r.id, std::to_string(t + 8)), {}, b).status == 200) ok.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 16);

  auto status = parse_init(s.get("/api/upload/" + r.id));
  std::vector<std::uint32_t> all(kChunks);
  for (std::uint32_t i = 0; i < kChunks; ++i) all[i] = i;
  EXPECT_EQ(status.uploaded, all);

  auto sess = session(s, r.id);
  ASSERT_EQ(s.post("/api/upload/" + r.id + "/complete", "").status, 200);
  std::string want;
  for (std::uint32_t i = 0; i < kChunks; ++i) want += chunk_bytes(i, kSmall);
  EXPECT_EQ(read_file(sess.final_path), want);
}

// A chunk larger than one turn of the socket-to-file copy, after an interim
// 100, arriving in pieces, with the next request pipelined right behind its
// last byte: every byte lands where it belongs and the next request is read
// whole from the same connection.
TEST(ChunkedUpload, LargeChunkInPiecesWithNextRequestPipelined) {
  TestServer s;
  const std::uint64_t big = 5 * 1024 * 1024 + 12'345;
  auto r = init(s, "pieces.bin", big + 3, big);
  ASSERT_EQ(r.chunk_count, 2u);
  auto sess = session(s, r.id);
  const std::string first = chunk_bytes(0, big);
  const std::string last = chunk_bytes(1, 3);

  HttpConnection c(s.port());
  c.send_raw(fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: {}\r\n\r\n",
                         chunk_target(r.id, "0"), big));
  ASSERT_TRUE(c.wait_data(std::chrono::seconds(5)));  // the interim answer, before any body byte
  c.send_raw(first.substr(0, 1000));
  c.send_raw(first.substr(1000, 3 * 1024 * 1024));
  c.send_raw(
      first.substr(1000 + 3 * 1024 * 1024) +
      fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\n{}", chunk_target(r.id, "1"), last));
  auto a = c.read_response();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, R"({"uploaded":[0],"received":0,"complete":false})");
  auto b = c.read_response();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, R"({"uploaded":[0,1],"received":1,"complete":true})");
  EXPECT_TRUE(read_file(sess.partial_path) == first + last);
}

TEST(ChunkedUpload, SessionRemovedWhileChunkIsWritten) {
  TestServer s;
  auto r = init(s, "race.bin", 2 * kSmall);
  auto sess = session(s, r.id);
  HttpConnection c(s.port());
  std::string data = chunk_bytes(0, kSmall);
  c.send_raw(fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n", chunk_target(r.id, "0"),
                         kSmall));
  c.send_raw(data.substr(0, 1000));
  // The handler holds the partial file open before it reads the body.
  for (int i = 0; i < 500 && !partial_open_in_process(sess.partial_path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(partial_open_in_process(sess.partial_path));
  EXPECT_EQ(s.del("/api/upload/" + r.id).status, 204);
  c.send_raw(data.substr(1000));
  auto res = c.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "upload 已被清理");
}

TEST(ChunkedUpload, ChunkCountCutTo32BitsRefusesHugeLastChunk) {
  TestServer s;
  // Such a size cannot be preallocated anywhere, so the session is planted directly.
  UploadSession huge;
  huge.upload_id = "hugeupload000000";
  huge.file_id = "hugefile00000000";
  huge.name = "huge.bin";
  huge.chunk_size = kSmall;
  huge.size = ((1ull << 32) + 1) * kSmall;
  huge.chunk_count = static_cast<std::uint32_t>((1ull << 32) + 1);  // 1 after the cut
  huge.partial_path = s.upload_dir() / "huge.bin.partial";
  huge.final_path = s.upload_dir() / "huge.bin";
  s.state()->uploads()->open(huge);
  auto r = send_chunk(s, huge.upload_id, 0, "x");
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "块过大");
  EXPECT_EQ(send_chunk(s, huge.upload_id, 1, "x").body, "index 越界");
}

TEST(ChunkedUpload, LongNameFitsTheFileSystemAndKeepsItsRecordName) {
  TestServer s;
  std::string name;
  for (int i = 0; i < 200; ++i) name += "文";  // 600 bytes: more than one Linux name component holds
  name += ".txt";
  std::string sanitized = name.substr(0, 200 * 3);  // the 200-character cut drops the extension
  auto up = init(s, name, 3, std::nullopt);
  ASSERT_EQ(up.status, 200) << up.body;
  ASSERT_EQ(send_chunk(s, up.id, 0, "abc").status, 200);
  auto done = s.post("/api/upload/" + up.id + "/complete", "");
  ASSERT_EQ(done.status, 200) << done.body;
  auto file = s.state()->registry()->files().at(0);
  EXPECT_EQ(file->name, sanitized);
  EXPECT_LE(file->path.filename().native().size(), 255u);
  EXPECT_EQ(read_file(file->path), "abc");
}

// ---- the socket-to-file pump under concurrency and loss ----------------------

namespace {

template <class Pred>
bool within(std::chrono::milliseconds bound, Pred pred) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string chunk_head(std::string_view target, std::uint64_t length) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n", target, length);
}

}  // namespace

// Chunk offsets that are not page multiples (two chunks share a page), four
// connections each sending every fourth chunk at once, a short last chunk
// ending mid-page, and one chunk sent again: the file is the chunks in order.
TEST(ChunkedUpload, ParallelStreamsAtUnalignedOffsetsLandExactly) {
  TestServer s;
  constexpr std::uint64_t kChunk = 262'147;
  constexpr std::uint32_t kChunks = 13;
  const std::uint64_t size = (kChunks - 1) * kChunk + 1'001;
  auto r = init(s, "streams.bin", size, kChunk);
  ASSERT_EQ(r.chunk_count, kChunks);
  auto sess = session(s, r.id);
  auto bytes_of = [&](std::uint32_t i) { return chunk_bytes(i, i + 1 == kChunks ? 1'001 : kChunk); };

  std::atomic<int> ok{0};
  std::vector<std::thread> streams;
  for (std::uint32_t t = 0; t < 4; ++t) {
    streams.emplace_back([&, t] {
      HttpConnection c(s.port());
      for (std::uint32_t i = t; i < kChunks; i += 4)
        if (c.request("POST", chunk_target(r.id, std::to_string(i)), {}, bytes_of(i)).status == 200) ok.fetch_add(1);
    });
  }
  for (auto& t : streams) t.join();
  EXPECT_EQ(ok.load(), static_cast<int>(kChunks));
  EXPECT_EQ(send_chunk(s, r.id, 5, bytes_of(5)).status, 200);

  std::string want;
  for (std::uint32_t i = 0; i < kChunks; ++i) want += bytes_of(i);
  ASSERT_EQ(s.post("/api/upload/" + r.id + "/complete", "").status, 200);
  const std::string got = read_file(sess.final_path);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

// A client that goes away mid-chunk: what arrived is in the file, nothing else
// moved (the neighbour chunk sharing its pages keeps its bytes), the index is
// not recorded, and the file is let go. The chunk sent again completes it.
TEST(ChunkedUpload, ClientVanishingMidChunkLeavesExactlyWhatArrived) {
  TestServer s;
  constexpr std::uint64_t kChunk = 1'048'583;  // not a page multiple
  const std::uint64_t size = 2 * kChunk;
  auto r = init(s, "vanish.bin", size, kChunk);
  auto sess = session(s, r.id);
  const std::string first = chunk_bytes(0, kChunk), second = chunk_bytes(1, kChunk);
  ASSERT_EQ(send_chunk(s, r.id, 1, second).status, 200);

  const std::size_t sent = 300'001;
  {
    HttpConnection c(s.port());
    c.send_raw(chunk_head(chunk_target(r.id, "0"), kChunk));
    c.send_raw(first.substr(0, sent));
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return partial_open_in_process(sess.partial_path); }));
  }  // closed: the server reads every byte sent, then meets the end
  EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return !partial_open_in_process(sess.partial_path); }));
  EXPECT_TRUE(session(s, r.id).received == std::vector<std::uint32_t>{1});

  const std::string got = read_file(sess.partial_path);
  ASSERT_EQ(got.size(), size);
  EXPECT_TRUE(got.substr(0, sent) == first.substr(0, sent));
  EXPECT_TRUE(got.substr(sent, kChunk - sent) == std::string(kChunk - sent, '\0'));
  EXPECT_TRUE(got.substr(kChunk) == second);

  ASSERT_EQ(send_chunk(s, r.id, 0, first).status, 200);
  ASSERT_EQ(s.post("/api/upload/" + r.id + "/complete", "").status, 200);
  EXPECT_TRUE(read_file(sess.final_path) == first + second);
}

// Senders that trickle a byte at a time into more chunks at once than the file
// work has threads: each keeps a thread only briefly, so another client's
// upload and listing still go through meanwhile.
TEST(ChunkedUpload, TricklingSendersLeaveRoomForOtherUploads) {
  TestServer s;
  constexpr int kTricklers = 6;
  constexpr std::uint64_t kBig = 16 * 1024 * 1024;  // never filled by the trickle
  auto slow = init(s, "slow.bin", kTricklers * kBig, kBig);
  std::atomic<bool> stop{false};
  std::vector<std::thread> tricklers;
  for (int t = 0; t < kTricklers; ++t) {
    tricklers.emplace_back([&, t] {
      HttpConnection c(s.port());
      c.send_raw(chunk_head(chunk_target(slow.id, std::to_string(t)), kBig));
      // Faster than the server's wait for more, and on for longer than the
      // other client is given: only until the test is done.
      for (int i = 0; i < 400'000 && !stop.load(); ++i) {
        c.send_raw("x");
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      c.reset_on_close();
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the trickles are under way

  auto other = std::async(std::launch::async, [&] {
    auto r = init(s, "quick.bin", kSmall);
    if (r.status != 200) return std::string("init ") + std::to_string(r.status);
    const auto sess = session(s, r.id);
    if (auto c = send_chunk(s, r.id, 0, chunk_bytes(0, kSmall)); c.status != 200) return "chunk " + c.body;
    if (auto c = s.post("/api/upload/" + r.id + "/complete", ""); c.status != 200) return "complete " + c.body;
    if (read_file(sess.final_path) != chunk_bytes(0, kSmall)) return std::string("bytes differ");
    return std::string("ok");
  });
  const bool in_time = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  stop = true;
  for (auto& t : tricklers) t.join();
  ASSERT_TRUE(in_time);
  EXPECT_EQ(other.get(), "ok");
}

// A fast sender's pieces are taken whole, but the server must never wait for
// more than the body still owes, and the connection must wake for the next
// small request: a chunk whose sender pauses twice, the second time with less
// than one large piece left, then a ping on the same connection.
TEST(ChunkedUpload, PausesMidChunkThenTheNextRequestOnTheSameConnection) {
  TestServer s;
  constexpr std::uint64_t kChunk = 1024 * 1024;
  auto r = init(s, "paused.bin", kChunk, kChunk);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto sess = session(s, r.id);
  const std::string data = chunk_bytes(0, kChunk);

  HttpConnection c(s.port());
  c.send_raw(chunk_head(chunk_target(r.id, "0"), kChunk) + data.substr(0, 300'000));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));  // the server goes back to waiting
  c.send_raw(data.substr(300'000, kChunk - 300'000 - 1000));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  c.send_raw(data.substr(kChunk - 1000));
  auto a = c.read_response(std::chrono::seconds(5));
  ASSERT_TRUE(a) << "the chunk's last 1000 bytes were not taken";
  EXPECT_EQ(a->status, 200) << a->body;
  EXPECT_EQ(a->body, R"({"uploaded":[0],"received":0,"complete":true})");

  c.send_raw("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto ping = c.read_response(std::chrono::seconds(5));
  ASSERT_TRUE(ping) << "a short request after the chunk did not wake the connection";
  EXPECT_EQ(ping->status, 200);
  EXPECT_TRUE(read_file(sess.partial_path) == data);
}

// A stop while chunks stream in at full speed, one after another, and while
// another trickles: both connections are closed within the grace, whatever
// the body's thread was doing at that moment, and the server's state is released.
TEST(ChunkedUpload, StopWhileChunksStreamClosesThemWithinTheGrace) {
  TestServer s({.limits = {.stop_grace = std::chrono::milliseconds(300)}});
  constexpr std::uint64_t kBig = 16 * 1024 * 1024;
  auto r = init(s, "streaming.bin", 2 * kBig, kBig);
  ASSERT_EQ(r.status, 200) << r.body;
  std::atomic<int> streaming{0};
  // The stop ends both clients long before this: it only bounds a test gone wrong.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  auto fast = std::async(std::launch::async, [&] {
    const std::string head = chunk_head(chunk_target(r.id, "0"), kBig);
    const std::string body = chunk_bytes(0, kBig);
    try {
      HttpConnection c(s.port());
      while (std::chrono::steady_clock::now() < give_up) {
        c.send_raw(head);
        c.send_raw(body);
        if (!c.read_response(std::chrono::seconds(5))) return std::string("closed");
        ++streaming;
      }
      return std::string("still open");
    } catch (const std::exception&) {
      return std::string("closed");  // the server ended the connection
    }
  });
  auto slow = std::async(std::launch::async, [&] {
    try {
      HttpConnection c(s.port());
      c.send_raw(chunk_head(chunk_target(r.id, "1"), kBig));
      while (std::chrono::steady_clock::now() < give_up) {
        c.send_raw(std::string(512, 'y'));
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      return std::string("still open");
    } catch (const std::exception&) {
      return std::string("closed");
    }
  });
  // Two 16 MB chunks written to disk: seconds on a machine whose every core is busy.
  ASSERT_TRUE(eventually([&] { return streaming.load() >= 2; }, std::chrono::seconds(60)));

  std::weak_ptr<ServerState> state = s.state();
  auto took = s.stop_within(std::chrono::seconds(10));
  ASSERT_TRUE(took);
  EXPECT_LT(*took, std::chrono::milliseconds(300) + std::chrono::seconds(3));
  for (auto* f : {&fast, &slow}) {
    ASSERT_EQ(f->wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(f->get(), "closed");
  }
  EXPECT_TRUE(eventually([&] { return state.expired(); }, std::chrono::seconds(5)));
}

// ---- names and folders the platform decides on --------------------------------

// Windows refuses U+0001 to U+001F in a file name, so there they become "_"
// like the ten replaced everywhere; Linux keeps them.
TEST(ChunkedUpload, ControlCharactersInTheNameAreStoredAsThePlatformAllows) {
  TestServer s;
#ifdef _WIN32
  const std::string stored = "a_b_.txt";
#else
  const std::string stored =
      "a\x01"
      "b\x1f.txt";
#endif
  auto up = init(s,
                 "a\x01"
                 "b\x1f.txt",
                 3, std::nullopt);
  ASSERT_EQ(up.status, 200) << up.body;
  ASSERT_EQ(send_chunk(s, up.id, 0, "abc").status, 200);
  auto done = s.post("/api/upload/" + up.id + "/complete", "");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(json::parse(done.body).at("file").at("name").as_string(), stored.c_str());
  auto file = s.state()->registry()->files().at(0);
  EXPECT_EQ(file->path.filename(), fs::path(stored));
  EXPECT_EQ(read_file(file->path), "abc");
}

#ifdef _WIN32
// An upload folder on a drive that is not there: the system's reason, not
// what a walk up the missing drive ran into.
TEST(ChunkedUpload, UploadFolderOnAMissingDrive) {
  TestServer s;
  AppConfig cfg = s.state()->config_copy();
  cfg.upload_dir = "Q:\\nowhere\\uploads";  // no drive is mapped to Q: in the test prefix
  s.state()->set_config(cfg);
  auto up = init(s, "a.txt", 3, std::nullopt);
  EXPECT_EQ(up.status, 500);
  EXPECT_EQ(up.body, "mkdir: " + std::system_category().message(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(up.body.find("too long"), std::string::npos) << up.body;
}
#endif
