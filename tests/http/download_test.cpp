// Downloads over the socket: the range table, the access-log row, the
// disposition header of every name, missing files, tokens in the query, a
// delete during a running download and header injection through a MIME type.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "server/records.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

using namespace harbolite;
using namespace harbolite::testing;

namespace {

// Byte i is (i*31 + i/1024) mod 256: i=1 gives 31 and i=1024 gives 1. Neighbouring bytes differ,
// so a body shifted or cut short fails comparison. The same n always gives the same bytes, so
// pattern(4) is the prefix of pattern(1000).
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + (i >> 10)) & 0xff);
  return s;
}

// Binary mode stores the bytes exactly, with no newline translation, and an empty string leaves an
// empty file. The stream closes at scope end, so the file is complete before the caller shares it.
void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The default MIME is the one the range table expects back in Content-Type.
FilePtr share(TestServer& s, std::string id, std::string name, const std::filesystem::path& path,
              std::string mime = "application/octet-stream") {
  return s.share(std::move(id), std::move(name), path, std::move(mime));
}

// Only the first 1000 audit rows from offset 0 are read. Tests compare the count before and after
// a request to tell whether that request wrote a download row.
std::vector<AuditLog> download_rows(TestServer& s) {
  std::vector<AuditLog> out;
  for (auto& row : s.state()->registry()->list_audit(1000, 0))
    if (row.kind == "download") out.push_back(row);
  return out;
}

// With no range, the list stays empty, so no Range header is sent at all rather than an empty one.
HeaderList with_range(const std::optional<std::string>& range) {
  HeaderList h;
  if (range) h.emplace_back("Range", *range);
  return h;
}

}  // namespace

// Each case sends at most one GET against the same 1000-byte file and checks status, headers, body
// slice and audit rows; server state carries over from case to case.
TEST(Download, RangeTableOnThousandBytes) {
  TestServer s;
  const std::string data = pattern(1000);
  write_file(s.upload_dir() / "thousand.bin", data);
  share(s, "f1000", "thousand.bin", s.upload_dir() / "thousand.bin");

  // A case holds the Range header to send (none for nullopt), the expected status, the expected
  // Content-Range (nullopt means absent), and the slice [begin, begin+length) the body must equal.
  // For example, "bytes=-100" takes the last 100 bytes, giving 900-999; "-0" and "-5000" both give
  // the whole 0-999 as 206; in "900-5000" the end is clipped to 999; for "0-9,20-29" only the
  // first range is served; an unsatisfiable or malformed range, or another unit, falls back to 200
  // and the whole body.
  struct Case {
    std::optional<std::string> range;
    int status;
    std::optional<std::string> content_range;
    std::size_t begin, length;
  } cases[] = {
      {std::nullopt, 200, std::nullopt, 0, 1000},
      {"bytes=0-99", 206, "bytes 0-99/1000", 0, 100},
      {"bytes=500-", 206, "bytes 500-999/1000", 500, 500},
      {"bytes=-100", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=-0", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=900-5000", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=0-9,20-29", 206, "bytes 0-9/1000", 0, 10},
      {"bytes=1000-", 200, std::nullopt, 0, 1000},
      {"bytes=500-100", 200, std::nullopt, 0, 1000},
      {"bytes=5", 200, std::nullopt, 0, 1000},
      {"bytes=a-b", 200, std::nullopt, 0, 1000},
      {"bytes=1-2-3", 200, std::nullopt, 0, 1000},
      {"items=0-9", 200, std::nullopt, 0, 1000},
  };
  for (const auto& c : cases) {
    // Failures are labelled with the range, since one case's failure would otherwise look like any
    // other.
    SCOPED_TRACE(c.range.value_or("(no range)"));
    // The count is taken per case because rows accumulate on the shared server.
    std::size_t rows_before = download_rows(s).size();
    auto r = s.get("/api/file/f1000", with_range(c.range));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-range"), c.content_range);
    EXPECT_EQ(r.header("content-length"), std::to_string(c.length));
    EXPECT_EQ(r.header("accept-ranges"), "bytes");
    EXPECT_EQ(r.header("content-type"), "application/octet-stream");
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing up to 1000 binary bytes;
    // only the size is reported.
    EXPECT_TRUE(r.body == data.substr(c.begin, c.length)) << "body of " << r.body.size() << " bytes differs";
    auto rows = download_rows(s);
    // Any request carrying a Range header writes no row, including malformed ones answered 200
    // with the whole body.
    if (!c.range) {
      ASSERT_EQ(rows.size(), rows_before + 1);
      // The first case is the only one without a range, so at this point the list holds exactly
      // its row.
      EXPECT_EQ(rows.front().ip, "127.0.0.1");
      EXPECT_EQ(rows.front().detail, "thousand.bin");
    } else {
      EXPECT_EQ(rows.size(), rows_before);
    }
  }
  // Fourteen requests in all, one row: the single request without a Range header.
  EXPECT_EQ(download_rows(s).size(), 1u);
}

TEST(Download, HeaderOrderAndHead) {
  TestServer s;
  write_file(s.upload_dir() / "a.txt", pattern(1000));
  share(s, "fa", "a.txt", s.upload_dir() / "a.txt", "text/plain; charset=utf-8");

  // Header names are lowercased because their case is free. Only the five file headers are kept,
  // in arrival order, so other headers do not affect the order check.
  auto names_in_order = [](const HttpResponse& r) {
    std::vector<std::string> out;
    for (const auto& [k, v] : r.headers) {
      std::string lower = k;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (lower == "content-type" || lower == "content-length" || lower == "content-range" ||
          lower == "accept-ranges" || lower == "content-disposition")
        out.push_back(lower);
    }
    return out;
  };
  auto ranged = s.get("/api/file/fa", {{"Range", "bytes=1-2"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(names_in_order(ranged), (std::vector<std::string>{"content-type", "content-length", "content-range",
                                                              "accept-ranges", "content-disposition"}));
  // A MIME type with a parameter is sent back exactly as stored.
  EXPECT_EQ(ranged.header("content-type"), "text/plain; charset=utf-8");

  // HEAD goes through the same route: the same headers, no body.
  auto head = http_request(s.port(), "HEAD", "/api/file/fa");
  EXPECT_EQ(head.status, 200);
  // HEAD reports the full 1000 in Content-Length even though no body follows.
  EXPECT_EQ(head.header("content-length"), "1000");
  EXPECT_EQ(names_in_order(head),
            (std::vector<std::string>{"content-type", "content-length", "accept-ranges", "content-disposition"}));
  EXPECT_TRUE(head.body.empty());
  // The suffix range on HEAD is resolved against the size, 1000-10 = 990, and answered 206.
  auto head_range = http_request(s.port(), "HEAD", "/api/file/fa", {{"Range", "bytes=-10"}});
  EXPECT_EQ(head_range.status, 206);
  EXPECT_EQ(head_range.header("content-range"), "bytes 990-999/1000");

  // A kept-alive connection stays usable after a file body and after a HEAD.
  HttpConnection conn(s.port());
  // A 4-byte range must equal pattern(4), the file's first four bytes.
  EXPECT_EQ(conn.request("GET", "/api/file/fa", {{"Range", "bytes=0-3"}}).body, pattern(4));
  EXPECT_EQ(conn.request("HEAD", "/api/file/fa").status, 200);
  EXPECT_EQ(conn.request("GET", "/api/file/fa").body, pattern(1000));
}

TEST(Download, EmptyFileIsAlwaysWholeAndEmpty) {
  TestServer s;
  write_file(s.upload_dir() / "empty", "");
  share(s, "fe", "empty", s.upload_dir() / "empty");
  // Every range, including a suffix or "0-0", meets a size of 0 and falls back to 200, with a
  // length of 0 and no Content-Range.
  const std::optional<std::string> ranges[] = {std::nullopt, "bytes=0-",   "bytes=0-0", "bytes=-0",
                                               "bytes=-5",   "bytes=0-99", "items=0-9"};
  for (const auto& range : ranges) {
    SCOPED_TRACE(range.value_or("(no range)"));
    auto r = s.get("/api/file/fe", with_range(range));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-length"), "0");
    EXPECT_FALSE(r.header("content-range"));
    EXPECT_TRUE(r.body.empty());
  }
}

TEST(Download, DispositionOfAnAwkwardName) {
  TestServer s;
  write_file(s.upload_dir() / "x", "hello");
  // The name holds a space, double quotes and non-ASCII letters.
  share(s, "fx", "my \"Grüße\" файл.txt", s.upload_dir() / "x");
  auto r = s.get("/api/file/fx");
  ASSERT_EQ(r.status, 200);
  // The plain parameter drops the quotes and keeps the UTF-8 as is. The extended one writes each
  // other byte as % plus two uppercase hex digits, e.g. space as %20 and the quote as %22.
  EXPECT_EQ(r.header("content-disposition"),
            "attachment; filename=\"my Grüße файл.txt\"; "
            "filename*=UTF-8''my%20%22Gr%C3%BC%C3%9Fe%22%20%D1%84%D0%B0%D0%B9%D0%BB.txt");
  EXPECT_EQ(r.body, "hello");
}

TEST(Download, UnknownIdAndMissingFiles) {
  TestServer s;
  // Unknown id: 404, empty, and no row.
  auto unknown = s.get("/api/file/nope");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_TRUE(unknown.body.empty());
  EXPECT_TRUE(download_rows(s).empty());
  // Ids match byte for byte.
  write_file(s.upload_dir() / "y", "y");
  share(s, "CaseId", "y", s.upload_dir() / "y");
  // Differs from "CaseId" only in case, and still misses.
  EXPECT_EQ(s.get("/api/file/caseid").status, 404);

  // A record whose file is gone: the row is written first, then 404.
  share(s, "gone", "gone.bin", s.upload_dir() / "never-there.bin");
  // The record exists but its path does not.
  auto gone = s.get("/api/file/gone");
  EXPECT_EQ(gone.status, 404);
  EXPECT_TRUE(gone.body.empty());
  auto rows = download_rows(s);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.front().detail, "gone.bin");
  EXPECT_EQ(s.get("/api/file/gone", {{"Range", "bytes=0-1"}}).status, 404);
  EXPECT_EQ(download_rows(s).size(), 1u);
  // The handler leaves the catalogue alone.
  EXPECT_TRUE(s.state()->registry()->find_file("gone"));

  // A path that is a folder is not a file to send.
  std::filesystem::create_directory(s.upload_dir() / "folder");
  // The path exists but is a directory, so the answer is 404 as for a missing file.
  share(s, "dir", "folder", s.upload_dir() / "folder");
  EXPECT_EQ(s.get("/api/file/dir").status, 404);
}

// The exact name back from the extended parameter; none when it is not there.
std::optional<std::string> decode_extended_name(const std::string& disposition) {
  // Everything after this prefix up to the end of the header is taken as the value, so the
  // extended parameter must come last.
  constexpr std::string_view kStar = "filename*=UTF-8''";
  auto at = disposition.find(kStar);
  if (at == std::string::npos) return std::nullopt;
  std::string out;
  for (std::size_t i = at + kStar.size(); i < disposition.size(); ++i) {
    if (disposition[i] != '%') {
      out.push_back(disposition[i]);
      continue;
    }
    // A '%' without two characters after it yields nullopt.
    if (i + 2 >= disposition.size()) return std::nullopt;
    out.push_back(static_cast<char>(std::stoi(disposition.substr(i + 1, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The plain parameter as a quoted-string of plain characters only: no control
// bytes, no backslash (an escape) and no double quote inside.
bool plain_parameter_is_safe(const std::string& disposition) {
  constexpr std::string_view kPlain = "attachment; filename=\"";
  // The header must begin exactly with this text, with no other parameter first.
  if (!disposition.starts_with(kPlain)) return false;
  // The plain value ends at the first quote followed by the extended parameter.
  auto end = disposition.find("\"; filename*=", kPlain.size());
  if (end == std::string::npos) return false;
  // Bytes are read unsigned so UTF-8 bytes from 0x80 up pass; only C0 controls, DEL, backslash and
  // quote fail.
  for (unsigned char c : std::string_view(disposition).substr(kPlain.size(), end - kPlain.size()))
    if (c < 0x20 || c == 0x7f || c == '\\' || c == '"') return false;
  return true;
}

// Every stored name downloads: the plain parameter gets a stand-in for what
// cannot go in it, the extended one carries the exact name.
TEST(Download, EveryNameDownloadsAndItsDispositionGivesTheExactName) {
  TestServer s;
  write_file(s.upload_dir() / "z", "secret");
  // Traced from the cases: each control byte and each backslash becomes '_', and double quotes are
  // dropped. So "\\\"" gives "_", CR LF gives "__", and "\a\"\\" gives "__".
  struct Case {
    std::string name;
    std::string plain;  // the filename= parameter as sent
  } cases[] = {
      {"bell\a.txt", "bell_.txt"},
      {"two\nlines.txt", "two_lines.txt"},
      {"evil\r\nset-cookie: a=b", "evil__set-cookie: a=b"},
      {std::string("\x01\x1f\x7f", 3), "___"},
      {"tab\there", "tab_here"},
      {"say \"hi\".txt", "say hi.txt"},
      {"back\\slash\\.txt", "back_slash_.txt"},
      {"\\\"", "_"},
      {"Grüße 日本 файл.txt", "Grüße 日本 файл.txt"},
      {"émoji 😀\a\"\\.bin", "émoji 😀__.bin"},
  };
  // Every case shares the same file under a fresh id (name0, name1, …), so records never collide.
  int n = 0;
  for (const auto& c : cases) {
    // PrintToString escapes the control bytes so the trace stays readable.
    SCOPED_TRACE(::testing::PrintToString(c.name));
    const std::string id = "name" + std::to_string(n++);
    share(s, id, c.name, s.upload_dir() / "z");
    auto r = s.get("/api/file/" + id);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "secret");
    // The CR LF in one name must not have started a header of its own.
    EXPECT_FALSE(r.header("set-cookie"));
    auto disposition = r.header("content-disposition");
    ASSERT_TRUE(disposition);
    EXPECT_TRUE(plain_parameter_is_safe(*disposition)) << *disposition;
    EXPECT_TRUE(disposition->starts_with("attachment; filename=\"" + c.plain + "\"; ")) << *disposition;
    EXPECT_EQ(decode_extended_name(*disposition), c.name) << *disposition;
  }

  // The road a guest's name takes: a chunked upload keeps the bell and the line feed (on Linux).
  auto init = s.post_json("/api/upload/init", R"({"name":"guest\u0007\nnote.txt","size":5,"chunkSize":262144})");
  ASSERT_EQ(init.status, 200) << init.body;
  const std::string upload_id(boost::json::parse(init.body).at("uploadId").as_string());
  // The whole 5-byte file fits in chunk 0, since 5 is below the 262144-byte chunk size.
  ASSERT_EQ(
      s.post("/api/upload/" + upload_id + "/chunk/0", "hello", {{"Content-Type", "application/octet-stream"}}).status,
      200);
  auto done = s.post("/api/upload/" + upload_id + "/complete", "");
  ASSERT_EQ(done.status, 200) << done.body;
  // The stored file's id is read from file.id in the completion answer.
  const std::string file_id(boost::json::parse(done.body).at("file").at("id").as_string());
  auto r = s.get("/api/file/" + file_id);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
  ASSERT_TRUE(r.header("content-disposition"));
#ifdef _WIN32
  // Windows names hold no control characters: the upload stood "_" in for them.
  EXPECT_EQ(decode_extended_name(*r.header("content-disposition")), "guest__note.txt");
#else
  EXPECT_EQ(decode_extended_name(*r.header("content-disposition")), "guest\a\nnote.txt");
#endif
}

// A MIME type is sent as it is: one that cannot be a header value is refused.
TEST(Download, ControlCharactersInTheMimeGive500) {
  TestServer s;
  write_file(s.upload_dir() / "z", "secret");
  // The stored MIME type carries CR LF and a second header line.
  share(s, "mime", "fine.txt", s.upload_dir() / "z", "text/plain\r\nx-injected: 1");
  auto r = s.get("/api/file/mime");
  // The refusal comes before any file header or body is sent: no disposition, no injected header,
  // empty body.
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.empty());
  EXPECT_FALSE(r.header("x-injected"));
  EXPECT_FALSE(r.header("content-disposition"));
}

TEST(Download, TokenInQueryWhenPasswordRequired) {
  AppConfig cfg = TestServer::default_config();
  cfg.password_enabled = true;
  cfg.password = "hunter2";
  TestServer s(cfg);
  write_file(s.upload_dir() / "p", "protected bytes");
  share(s, "fp", "p.txt", s.upload_dir() / "p");

  // The guest token comes from logging in with the configured password.
  auto login = s.post_json("/api/login", R"({"password":"hunter2"})");
  ASSERT_EQ(login.status, 200) << login.body;
  std::string token(boost::json::parse(login.body).at("token").as_string());

  auto denied = s.get("/api/file/fp");
  EXPECT_EQ(denied.status, 401);
  // A wrong token in the query is refused just like no token.
  EXPECT_EQ(s.get("/api/file/fp?token=wrong").status, 401);
  auto guest = s.get("/api/file/fp?token=" + token);
  EXPECT_EQ(guest.status, 200);
  EXPECT_EQ(guest.body, "protected bytes");
  // The owner token is accepted in the query too. "protected bytes" is 15 bytes, so bytes=10-
  // returns offsets 10–14, "bytes".
  auto host = s.get("/api/file/fp?token=" + s.owner_token(), {{"Range", "bytes=10-"}});
  EXPECT_EQ(host.status, 206);
  EXPECT_EQ(host.body, "bytes");
}

TEST(Download, DeletedFromCatalogueMidDownloadIsSentToTheEnd) {
  TestServer s;
  // 48 MiB is 50331648 bytes.
  const std::size_t size = 48u << 20;  // far more than the socket buffers hold
  const std::string data = pattern(size);
  const auto path = s.upload_dir() / "big.bin";
  write_file(path, data);
  share(s, "big", "big.bin", path);

  socket_t fd = tcp_socket();
  ASSERT_NE(fd, kNoSocket);
  // A small receive buffer, with the test not yet reading, stalls the server's sends, keeping the
  // download in flight during the delete.
  set_receive_buffer(fd, 64 * 1024);
  sockaddr_in addr = ipv4_address("127.0.0.1", s.port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Each recv waits at most 10 s, so a stalled server fails the test instead of hanging it.
  set_receive_timeout(fd, std::chrono::seconds(10));
  std::string req = "GET /api/file/big HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(send_some(fd, req.data(), req.size()), static_cast<long>(req.size()));

  std::string got;
  char buf[16384];
  auto read_some = [&] {
    long n = recv_some(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    return n;
  };
  // Reads at least 64 KiB, enough to hold the headers, while most of the body is still unsent.
  while (got.size() < 64 * 1024 && read_some() > 0) {
  }
  auto header_end = got.find("\r\n\r\n");
  ASSERT_NE(header_end, std::string::npos);
  // rfind at position 0 checks that the reply starts with the 200 status line.
  ASSERT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got.substr(0, header_end);

  // The host deletes it while the body is still on its way; the file even leaves the disk.
  EXPECT_EQ(s.del("/api/file/big", {{"Authorization", s.bearer()}}).status, 204);
  ASSERT_FALSE(s.state()->registry()->find_file("big"));
  std::filesystem::remove(path);
  // New requests already miss the id, yet the download under way must finish.
  EXPECT_EQ(s.get("/api/file/big").status, 404);

  while (read_some() > 0) {
  }
  close_socket(fd);
  std::string body = got.substr(header_end + 4);
  // The running download delivers all 48 MiB, byte for byte, though both the record and the file
  // on disk are gone.
  EXPECT_EQ(body.size(), size);
  EXPECT_TRUE(body == data) << "body differs";
}
