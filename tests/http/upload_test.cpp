// The one-shot multipart upload over the socket: refusals and their order,
// what is stored, registered, logged and announced per part, the part limit,
// the disk reserve, hostile file names and malformed bodies.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <chrono>
#include <set>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "server/channel.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

using namespace harbolite;
using namespace harbolite::testing;
namespace fs = std::filesystem;

namespace {

// Both form_body and form_headers use this boundary, so the body's delimiters always match the
// boundary named in the Content-Type header.
constexpr std::string_view kBoundary = "----hbTestBoundary42";
// 100 × 1024 × 1024 bytes, the largest single part the server stores; the tests send exactly this
// many bytes and then one byte more.
constexpr std::size_t kPartLimit = 104'857'600;

// One part of a multipart body. disposition is appended straight after "form-data", so it is
// either empty or starts with "; ".
struct FormPart {
  std::string disposition;  // after "form-data"
  std::optional<std::string> content_type;
  std::string data;
};

// Builds each part as a dash boundary line, a Content-Disposition header, an optional Content-Type
// header, a blank line, the data and a CRLF, then adds the closing "--boundary--". With no parts,
// only the closing line is produced.
std::string form_body(const std::vector<FormPart>& parts) {
  // Reserves 64 bytes plus 256 per part for delimiters and headers, so a 100 MiB part is not
  // copied again as the string grows.
  std::size_t total = 64;
  for (const auto& p : parts) total += p.data.size() + 256;
  std::string b;
  b.reserve(total);
  for (const auto& p : parts) {
    b += "--";
    b += kBoundary;
    b += "\r\nContent-Disposition: form-data" + p.disposition + "\r\n";
    if (p.content_type) b += "Content-Type: " + *p.content_type + "\r\n";
    b += "\r\n";
    b += p.data;
    b += "\r\n";
  }
  b += "--";
  b += kBoundary;
  b += "--\r\n";
  return b;
}

HeaderList form_headers() { return {{"Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary)}}; }

// Sends the parts through the server's ordinary client, which writes the whole body before it
// reads the answer.
HttpResponse upload(TestServer& s, const std::vector<FormPart>& parts) {
  return s.post("/api/upload", form_body(parts), form_headers());
}

// EXPECT rather than ASSERT, so a wrong status still reaches the parse, and a body that is not
// JSON then makes the test fail on the throw.
boost::json::array uploaded_of(const HttpResponse& r) {
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
  return boost::json::parse(r.body).at("uploaded").as_array();
}

std::string str(const boost::json::value& v, const char* key) { return std::string(v.at(key).as_string()); }

// Binary mode keeps CRLF pairs as sent. A file that cannot be opened yields an empty string.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Asks the server's own listing rather than the registry, so the names are checked as clients see
// them.
std::vector<std::string> listed_names(TestServer& s) {
  auto r = s.get("/api/list");
  EXPECT_EQ(r.status, 200);
  std::vector<std::string> out;
  const auto doc = boost::json::parse(r.body);
  for (const auto& f : doc.at("files").as_array()) out.push_back(str(f, "name"));
  return out;
}

// Collects every entry, files as well as folders, in whatever order the directory iterator gives.
std::vector<fs::path> folders_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

// Sends a request while watching for an early answer: a server that refuses
// before it has read the whole body answers and closes, which a blocking
// write would only see as a broken pipe.
HttpResponse post_watching(std::uint16_t port, const HeaderList& headers, std::string_view body) {
  // A nonblocking socket lets one loop both write the body and notice an early answer.
  socket_t fd = connect_loopback(port, /*nonblocking=*/true);
  // Closes the socket on every way out, including the throw at the end.
  struct Closer {
    socket_t fd;
    ~Closer() { close_socket(fd); }
  } closer{fd};

  std::string head = "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  // Connection: close makes the server end the stream after one answer, and Content-Length gives
  // the size the server checks before it reads any part.
  head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  std::string out_buf = head;
  // out views out_buf first and then body, so both must outlive the loop.
  std::string_view out = out_buf;
  bool in_body = false;
  std::string in;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    // The body is sent only once every byte of the head has gone out.
    if (out.empty() && !in_body) {
      out = body;
      in_body = true;
    }
    // POLLOUT is asked for only while bytes remain to send. Otherwise poll would wake at once on
    // every pass.
    pollfd p{fd, static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0};
    // An interrupted or retryable poll goes round again. Any other error ends the loop with
    // whatever was read so far.
    if (poll_sockets(&p, 1, 1000) < 0 && !try_again(last_socket_error())) break;
    if (p.revents & POLLOUT) {
      // Sends at most 256 KiB per call, so the loop returns to reading between writes.
      long n = send_some(fd, out.data(), std::min<std::size_t>(out.size(), 256 * 1024));
      if (n > 0) {
        out.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && !try_again(last_socket_error())) {
        out = {};  // the peer stopped reading; what it answered is still to be read
        in_body = true;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      long n = recv_some(fd, buf, sizeof buf);
      if (n > 0) {
        in.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || !try_again(last_socket_error())) {
        break;
      }
    }
    // Stops once the header block and as many body bytes as Content-Length gives have arrived. For
    // example, with the header end at 60 and a length of 10, it needs 74 bytes.
    auto end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      // The leading CRLF confines the match to header lines, and hdr keeps the CRLF that ends its
      // last header so that header can match too.
      static const std::regex cl("\r\n[Cc]ontent-[Ll]ength: *([0-9]+)");
      std::smatch m;
      std::string hdr = in.substr(0, end + 2);
      if (std::regex_search(hdr, m, cl) && in.size() >= end + 4 + std::stoul(m[1])) break;
    }
  }
  HttpResponse r;
  auto end = in.find("\r\n\r\n");
  // Fewer than 12 bytes cannot hold "HTTP/1.1 " and a three-digit status.
  if (in.size() < 12 || end == std::string::npos) throw std::runtime_error("no response: " + in);
  // Reads the status from the digits at offsets 9 to 11 of "HTTP/1.1 413 …".
  r.status = std::stoi(in.substr(9, 3));
  r.body = in.substr(end + 4);
  return r;
}

}  // namespace

// upload_dir is cleared on purpose. Every request without a multipart/form-data type carrying a
// boundary still gets the boundary error, which shows that check runs before the upload folder is
// looked at.
TEST(UploadMultipart, BoundaryRefusalComesFirstThenUploadDir) {
  TestServer s;
  AppConfig cfg = s.state()->config_copy();
  cfg.upload_dir.clear();
  s.state()->set_config(cfg);

  // No type, a non-multipart type, multipart/form-data without a boundary, and a multipart type
  // other than form-data.
  const HeaderList not_multipart[] = {
      {},
      {{"Content-Type", "application/json"}},
      {{"Content-Type", "multipart/form-data"}},
      {{"Content-Type", "multipart/mixed; boundary=x"}},
  };
  for (const auto& h : not_multipart) {
    auto r = s.post("/api/upload", form_body({{"", {}, "x"}}), h);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Invalid `boundary` for `multipart/form-data` request");
    EXPECT_EQ(r.header("content-type").value_or(""), "text/plain; charset=utf-8");
  }
  auto r = upload(s, {{"; name=\"f\"; filename=\"a.txt\"", {}, "x"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "uploadDir 未配置");
}

TEST(UploadMultipart, UploadFolderThatCannotBeMadeIs500) {
  TestServer s;
  // A plain file where a parent folder should be makes creating the upload folder fail.
  std::ofstream(s.upload_dir() / "plain-file") << "x";
  AppConfig cfg = s.state()->config_copy();
  cfg.upload_dir = (s.upload_dir() / "plain-file" / "uploads").string();
  s.state()->set_config(cfg);
  auto r = upload(s, {{"; filename=\"a.txt\"", {}, "x"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "mkdir: Not a directory");

  // Missing parents are made.
  cfg.upload_dir = (s.upload_dir() / "new" / "nested").string();
  s.state()->set_config(cfg);
  // Each stored part lands in a folder named by its id, under the configured upload folder.
  auto up = uploaded_of(upload(s, {{"; filename=\"a.txt\"", {}, "x"}}));
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(file_bytes(s.upload_dir() / "new" / "nested" / str(up[0], "id") / "a.txt"), "x");
}

TEST(UploadMultipart, EveryPartStoredRegisteredLoggedAndAnnouncedInOrder) {
  TestServer s;
  // The subscription is made before the request, so both file_added events are caught.
  auto rx = s.state()->events()->subscribe();
  HttpConnection conn(s.port());
  auto r = conn.request("POST", "/api/upload", form_headers(),
                        form_body({{"; name=\"note\"", {}, "hello"},
                                   {"; name=\"file\"; filename=\"a.txt\"", "text/plain; charset=utf-8", "abc\r\nde"}}));
  auto up = uploaded_of(r);
  ASSERT_EQ(up.size(), 2u);

  // The name given to a part that has no filename.
  static const std::regex unnamed("unnamed-[-_0-9a-zA-Z]{6}");
  EXPECT_TRUE(std::regex_match(str(up[0], "name"), unnamed)) << str(up[0], "name");
  // 5 is the length of "hello".
  EXPECT_EQ(up[0].at("size").as_int64(), 5);
  EXPECT_EQ(str(up[0], "mime"), "application/octet-stream");
  EXPECT_EQ(str(up[1], "name"), "a.txt");
  // "abc\r\nde" is 7 bytes: a, b, c, CR, LF, d, e.
  EXPECT_EQ(up[1].at("size").as_int64(), 7);
  EXPECT_EQ(str(up[1], "mime"), "text/plain; charset=utf-8");  // kept whole, parameters included
  for (const auto& f : up) {
    // Ids are 16 characters; the second check below requires the two to differ.
    EXPECT_EQ(str(f, "id").size(), 16u);
    EXPECT_EQ(str(f, "uploaderIp"), "127.0.0.1");
    EXPECT_GT(f.at("createdAt").as_int64(), 0);
  }
  EXPECT_NE(str(up[0], "id"), str(up[1], "id"));
  EXPECT_EQ(file_bytes(s.upload_dir() / str(up[0], "id") / str(up[0], "name")), "hello");
  EXPECT_EQ(file_bytes(s.upload_dir() / str(up[1], "id") / "a.txt"), "abc\r\nde");

  auto files = s.state()->registry()->files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]->id, str(up[0], "id"));
  EXPECT_EQ(files[1]->path, s.upload_dir() / str(up[1], "id") / "a.txt");

  // Because the list is newest first, rows[1] is the first part and rows[0] the second.
  auto rows = s.state()->registry()->list_audit(10, 0);  // newest first
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].kind, "upload");
  EXPECT_EQ(rows[1].ip, "127.0.0.1");
  EXPECT_EQ(rows[1].detail, str(up[0], "name") + " (5 bytes)");
  EXPECT_EQ(rows[0].detail, "a.txt (7 bytes)");

  // Events arrive in part order, index i matching up[i].
  auto events = drain(*rx);
  ASSERT_EQ(events.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(events[i]->type, SyncEvent::Type::file_added);
    EXPECT_EQ(events[i]->file->id, str(up[i], "id"));
  }

  // The whole body was read, so the connection stays usable; no parts at all
  // answers an empty list.
  auto again = conn.request("POST", "/api/upload", form_headers(), form_body({}));
  EXPECT_EQ(uploaded_of(again).size(), 0u);
}

TEST(UploadMultipart, FileNamesStayInsideTheirIdFolder) {
  TestServer s;
  // Each pair gives a raw disposition and the name the server must report for it.
  const std::pair<std::string, std::string> cases[] = {
      {"; filename=\"\"", "file"},
      {"; filename=\"a.txt\"", "a.txt"},
      {"; filename=\"a.txt\"", "a.txt"},  // the same name twice: two ids
      {"; filename=\"../../evil.txt\"", "_.._evil.txt"},
      {"; filename=\"..\\..\\evil.txt\"", "_.._evil.txt"},  // backslashes as browsers send them
      {"; filename=\"C:\\x\"", "C__x"},
      {"; filename=\"con.txt\"", "_con.txt"},
      {"; filename=\"..\"", "file"},
      {"; filename=\". .. .\"", "_.."},
      {std::string("; filename=\"nul") + '\0' + "byte\"", "nul_byte"},
      {"; filename=\"fallback\"; filename*=UTF-8''..%2F..%2F%E6%96%87.txt", "_.._\xE6\x96\x87.txt"},
  };
  std::vector<FormPart> parts;
  // Every case is one part of the same request, with the same four data bytes.
  for (const auto& [disp, _] : cases) parts.push_back({disp, {}, "data"});
  auto up = uploaded_of(upload(s, parts));
  ASSERT_EQ(up.size(), std::size(cases));
  std::set<std::string> ids;
  for (std::size_t i = 0; i < up.size(); ++i) {
    EXPECT_EQ(str(up[i], "name"), cases[i].second) << i;
    ids.insert(str(up[i], "id"));
    // utf8_path turns the reported UTF-8 name into a path the platform can open.
    fs::path p = s.upload_dir() / str(up[i], "id") / utf8_path(str(up[i], "name"));
    EXPECT_TRUE(fs::is_regular_file(p)) << p;
    EXPECT_EQ(file_bytes(p), "data");
  }
  // Distinct ids even for the repeated "a.txt", so no file overwrote another.
  EXPECT_EQ(ids.size(), up.size());
  // Nothing but the id folders, each holding its one file.
  auto folders = folders_in(s.upload_dir());
  EXPECT_EQ(folders.size(), up.size());
  for (const auto& f : folders) EXPECT_EQ(folders_in(f).size(), 1u) << f;
  // The escaping names must not have written anything beside the upload folder.
  EXPECT_FALSE(fs::exists(s.upload_dir().parent_path() / "evil.txt"));
}

TEST(UploadMultipart, LongUtf8NamesFitTheFileSystem) {
  TestServer s;
  std::string cjk;
  // Each repetition adds the three UTF-8 bytes of one character.
  for (int i = 0; i < 150; ++i) cjk += "\xE6\x96\x87";  // 450 bytes, over the 255 a Linux name may hold
  auto up = uploaded_of(
      upload(s, {{"; filename=\"" + cjk + ".txt\"", {}, "long"}, {"; filename=\"" + cjk + "\"", {}, "noext"}}));
  ASSERT_EQ(up.size(), 2u);
  EXPECT_EQ(str(up[0], "name"), cjk + ".txt");  // the record keeps the whole name
  EXPECT_EQ(str(up[1], "name"), cjk);
  auto files = s.state()->registry()->files();
  ASSERT_EQ(files.size(), 2u);
  const std::string on_disk = files[0]->path.filename().string();
  EXPECT_LE(on_disk.size(), 255u);
  // 255 − 4 bytes for ".txt" leaves 251. The largest whole number of three-byte characters within
  // that is 249 bytes (83 characters), so the on-disk name is 253 bytes.
  EXPECT_EQ(on_disk, cjk.substr(0, 249) + ".txt");  // whole characters, extension kept
  EXPECT_EQ(file_bytes(files[0]->path), "long");
  EXPECT_EQ(files[0]->path.parent_path(), s.upload_dir() / str(up[0], "id"));
  // With no extension, all 255 bytes are name: exactly 85 whole characters.
  EXPECT_EQ(files[1]->path.filename().string(), cjk.substr(0, 255));
  EXPECT_EQ(file_bytes(files[1]->path), "noext");
}

TEST(UploadMultipart, PartLimitIsExactAndKeepsEarlierParts) {
  TestServer s;
  {
    // A part of exactly kPartLimit bytes is accepted and stored at full size.
    auto up = uploaded_of(upload(s, {{"; filename=\"exact.bin\"", {}, std::string(kPartLimit, 'e')}}));
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].at("size").as_int64(), static_cast<std::int64_t>(kPartLimit));
    EXPECT_EQ(fs::file_size(s.upload_dir() / str(up[0], "id") / "exact.bin"), kPartLimit);
  }
  // Subscribing only now leaves the exact.bin event out of the count below.
  auto rx = s.state()->events()->subscribe();
  // post_watching is used because the server answers 413 before it has read the oversized body.
  auto r = post_watching(s.port(), form_headers(),
                         form_body({{"; filename=\"keep.txt\"", {}, "kept"},
                                    {"; filename=\"over.bin\"", {}, std::string(kPartLimit + 1, 'o')}}));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "文件过大，最大 100 MB");
  EXPECT_EQ(listed_names(s), (std::vector<std::string>{"exact.bin", "keep.txt"}));
  // The failing part's folder is gone; the earlier part was announced.
  EXPECT_EQ(folders_in(s.upload_dir()).size(), 2u);
  auto events = drain(*rx);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->file->name, "keep.txt");
}

TEST(UploadMultipart, DiskReserveRefusesBeforeAnyPartUnlessLengthUnknown) {
  AppConfig cfg = TestServer::default_config();
  // 2^63 MB, the number the refusal message quotes back.
  cfg.disk_min_free_mb = 1ull << 63;
  TestServer s(cfg);
  const std::string body = form_body({{"; filename=\"a.txt\"", {}, "abc"}});
  auto r = s.post("/api/upload", body, form_headers());
  EXPECT_EQ(r.status, 507);
  // The reported file size is the Content-Length in MB to one decimal place, so this body of a few
  // hundred bytes shows as 0.0.
  static const std::regex msg(
      "磁盘空间不足：剩余 [0-9]+\\.[0-9] MB，需至少 9223372036854775808 MB 预留 \\+ 文件 0\\.0 MB");
  EXPECT_TRUE(std::regex_match(r.body, msg)) << r.body;
  EXPECT_TRUE(folders_in(s.upload_dir()).empty());
  EXPECT_TRUE(s.state()->registry()->files().empty());
  EXPECT_TRUE(s.state()->registry()->list_audit(10, 0).empty());

  // Chunked transfer carries no Content-Length: the reserve is not checked.
  HttpConnection conn(s.port());
  // A hand-built chunked request, so no Content-Length header is sent.
  std::string raw =
      "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
      "Content-Type: multipart/form-data; boundary=" +
      std::string(kBoundary) + "\r\n\r\n";
  // The body is split in two so the multipart parser sees a part cut across chunks.
  std::size_t half = body.size() / 2;
  for (std::string_view piece : {std::string_view(body).substr(0, half), std::string_view(body).substr(half)}) {
    // Each chunk starts with its size in hex, as chunked encoding requires.
    raw += fmt::format("{:x}\r\n", piece.size());
    raw += piece;
    raw += "\r\n";
  }
  raw += "0\r\n\r\n";
  conn.send_raw(raw);
  auto res = conn.read_response();
  ASSERT_TRUE(res);
  auto up = uploaded_of(*res);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(str(up[0], "name"), "a.txt");
}

TEST(UploadMultipart, MalformedBodiesNameTheStepThatFailed) {
  TestServer s;
  const std::string b(kBoundary);
  // Each body pairs with the message naming the step that rejected it. The last case ends inside a
  // part's data with no closing boundary.
  const std::pair<std::string, std::string> cases[] = {
      {"no boundary line at all", "multipart: incomplete multipart body"},
      {"--" + b + "junk\r\n\r\nx\r\n--" + b + "--", "multipart: malformed boundary line"},
      {"--" + b + "\r\nno colon\r\n\r\nx\r\n--" + b + "--", "multipart: malformed part header line"},
      {"--" + b + "\r\nContent-Disposition: form-data; filename=\"cut.txt\"\r\n\r\ntruncated data",
       "chunk: incomplete multipart body"},
  };
  for (const auto& [body, want] : cases) {
    auto r = s.post("/api/upload", body, form_headers());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, want);
  }
  EXPECT_TRUE(s.state()->registry()->files().empty());
  // A part cut short leaves its folder and partial file, unregistered, for the orphan clean-up.
  auto folders = folders_in(s.upload_dir());
  // Only the truncated part got as far as creating a folder.
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(file_bytes(folders[0] / "cut.txt"), "truncated data");
}

TEST(UploadMultipart, RouteLimitCapsTheWholeBody) {
  TestServer s;
  // Two parts under the part limit that together pass the route's 104 MiB.
  const std::size_t part = 60ull * 1024 * 1024;
  auto r = post_watching(s.port(), form_headers(),
                         form_body({{"; filename=\"one.bin\"", {}, std::string(part, '1')},
                                    {"; filename=\"two.bin\"", {}, std::string(part, '2')}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "chunk: length limit exceeded");
  // one.bin was stored whole before the running total passed the route's limit partway through
  // two.bin.
  EXPECT_EQ(listed_names(s), std::vector<std::string>{"one.bin"});
}

// Windows refuses U+0001 to U+001F in a file name, so there they become "_"
// like the ten replaced everywhere; Linux keeps them.
TEST(UploadMultipart, ControlCharactersInTheNameAreStoredAsThePlatformAllows) {
  TestServer s;
#ifdef _WIN32
  const std::string stored = "a_b_.txt";
#else
  // The literal is split so that "b" is not read as part of the \x01 hex escape.
  const std::string stored =
      "a\x01"
      "b\x1f.txt";
#endif
  // Split for the same reason, keeping \x01 and b as two characters.
  auto up = uploaded_of(upload(s, {{"; name=\"f\"; filename=\"a\x01"
                                    "b\x1f.txt\"",
                                    {},
                                    "xyz"}}));
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(str(up[0], "name"), stored);
  EXPECT_EQ(file_bytes(s.upload_dir() / str(up[0], "id") / stored), "xyz");
}
