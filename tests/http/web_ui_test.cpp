// The embedded web app as browsers get it from the running server.
#include <gtest/gtest.h>

#include <fstream>

#if __has_include(<zlib.h>)
#include <zlib.h>
// Set only when zlib's header is available, so the gzip checks compile only where a decoder
// exists.
#define HARBOLITE_TEST_GUNZIP 1
#endif

#include "app/assets.hpp"
#include "support/test_server.hpp"

using namespace harbolite;
using namespace harbolite::testing;

namespace {

// Returns an empty string when no index.html is embedded.
std::string index_bytes() {
  const WebAsset* a = find_web_ui_asset("index.html");
  return a ? std::string(reinterpret_cast<const char*>(a->data.data()), a->data.size()) : std::string();
}

#ifdef HARBOLITE_TEST_GUNZIP
std::string text_of(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// One whole gzip stream decoded, or none when it is not one.
std::optional<std::string> gunzip(std::string_view in) {
  // 15 + 16 asks zlib for a 32 KiB window with gzip header and trailer decoding.
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
  std::string out;
  char buf[1 << 16];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  // Inflates into a 64 KiB buffer and appends what each round produced, until zlib reports an end
  // or an error.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  // Bytes left after the end of the stream also count as not being one gzip stream.
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}
#endif

}  // namespace

TEST(WebUiHttp, PagesAssetsAndFallbacks) {
  if (!find_web_ui_asset("index.html")) GTEST_SKIP() << "built without web/dist";
  TestServer s;
  const std::string index = index_bytes();
  // Root, doubled slashes, client routes, unknown API paths, other letter cases, escaped
  // characters and query strings all answer with the page itself.
  for (const char* path : {"/", "/index.html", "//index.html", "/s", "/api/nothing", "/api/list/extra", "/INDEX.HTML",
                           "/index%2Ehtml", "/?x=1", "/index.html?token=abc"}) {
    auto r = s.get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.header("content-type"), "text/html") << path;
    EXPECT_EQ(r.header("cache-control"), "no-cache, no-store") << path;
    EXPECT_EQ(r.body, index) << path;
    EXPECT_EQ(r.header("access-control-allow-origin"), "*") << path;
  }

  const WebAsset* script = nullptr;
  // Keeps the last embedded script under assets/ for the check below.
  for (const auto& a : web_ui_assets())
    if (a.path.starts_with("assets/") && a.path.ends_with(".js")) script = &a;
  ASSERT_NE(script, nullptr);
  // The query string is ignored when the asset is looked up.
  auto r = s.get("/" + std::string(script->path) + "?v=2");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/javascript");
  EXPECT_EQ(r.header("cache-control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(r.body.size(), script->data.size());
  EXPECT_FALSE(r.header("etag").has_value());

  auto head = http_request(s.port(), "HEAD", "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(index.size()));
  EXPECT_TRUE(head.body.empty());
  // POST to a page route is refused with 405.
  EXPECT_EQ(s.post("/s", "").status, 405);
}

// Every embedded file, and the app's client-side routes, to clients that
// accept gzip and to those that do not: the compressed copy decodes to the
// very bytes the others get, and both answers say that they vary.
TEST(WebUiHttp, GzipForClientsThatAcceptIt) {
#ifndef HARBOLITE_TEST_GUNZIP
  GTEST_SKIP() << "no gzip decoder to check the answers with";
#else
  if (!find_web_ui_asset("index.html")) GTEST_SKIP() << "built without web/dist";
  TestServer s;
  // Each Accept-Encoding value, or none at all, paired with whether gzip must be chosen. A q of 0
  // rules gzip out, and "*" or "x-gzip" accept it.
  const struct {
    std::optional<std::string> accept;
    bool gzip;
  } clients[] = {
      {std::nullopt, false},
      {"gzip, deflate", true},
      {"gzip, deflate, br, zstd", true},  // what Chromium sends over plain HTTP
      {"br;q=1.0, GZIP;q=0.5, *;q=0.1", true},
      {"x-gzip", true},
      {"*", true},
      {"gzip;q=0", false},
      {"gzip;q=0.000, *", false},
      {"*;q=0", false},
      {"identity", false},
      {"deflate, br", false},
      {"", false},
  };
  std::vector<std::pair<std::string, const WebAsset*> > targets;
  for (const auto& a : web_ui_assets()) targets.emplace_back("/" + std::string(a.path), &a);
  const WebAsset* index = find_web_ui_asset("index.html");
  // Client-side routes are served the page, so each is checked against index.html's bytes.
  for (const char* route : {"/", "/s", "/login?next=/s", "/api/nothing"}) targets.emplace_back(route, index);

  std::size_t compressed = 0;
  for (const auto& [target, asset] : targets) {
    const std::string raw = text_of(asset->data);
    const bool has_gzip = !asset->gzip.empty();
    if (has_gzip) ++compressed;
    for (const auto& c : clients) {
      SCOPED_TRACE(target + " with " + c.accept.value_or("(no Accept-Encoding)"));
      HeaderList h;
      if (c.accept) h.emplace_back("Accept-Encoding", *c.accept);
      auto r = s.get(target, h);
      ASSERT_EQ(r.status, 200);
      EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
      // Vary appears only on assets that have a gzip copy, whether or not this answer used it.
      EXPECT_EQ(r.header("vary"), has_gzip ? std::optional<std::string>("Accept-Encoding") : std::nullopt);
      if (c.gzip && has_gzip) {
        EXPECT_EQ(r.header("content-encoding"), "gzip");
        // A gzip copy is sent only if it is smaller than the raw bytes.
        EXPECT_LT(r.body.size(), raw.size());
        auto decoded = gunzip(r.body);
        ASSERT_TRUE(decoded);
        EXPECT_TRUE(*decoded == raw) << "decoded bytes differ";
      } else {
        EXPECT_FALSE(r.header("content-encoding").has_value());
        EXPECT_TRUE(r.body == raw) << "identity bytes differ";
      }
    }
  }
  // The page, its scripts and its style sheet are text: all of them compress.
  for (const auto& a : web_ui_assets()) {
    if (a.path.ends_with(".html") || a.path.ends_with(".js") || a.path.ends_with(".css")) {
      EXPECT_FALSE(a.gzip.empty()) << a.path;
    }
  }
  EXPECT_GT(compressed, 0u);

  // HEAD tells what GET would send; a range over an asset is not honoured
  // (the whole file, in the encoding asked for).
  const HeaderList gzip{{"Accept-Encoding", "gzip"}};
  auto get = s.get("/", gzip);
  auto head = http_request(s.port(), "HEAD", "/", gzip);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-encoding"), "gzip");
  EXPECT_EQ(head.header("vary"), "Accept-Encoding");
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
  EXPECT_TRUE(head.body.empty());
  // A Range header, with or without gzip accepted, still gets the whole page with status 200.
  for (const HeaderList& h :
       {HeaderList{{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-9"}}, HeaderList{{"Range", "bytes=0-9"}}}) {
    auto r = s.get("/index.html", h);
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.header("content-range").has_value());
    // Decodes the body when it is gzip; otherwise gunzip fails and the raw body is compared.
    EXPECT_EQ(gunzip(r.body).value_or(r.body), text_of(index->data));
  }

  // A shared file is no web asset: its ranges and bytes stay as they are.
  std::ofstream(s.upload_dir() / "plain.txt") << std::string(1000, 'a');
  // Registers a plain uploaded file under a fixed id, so the file route is exercised rather than
  // an asset.
  s.share("file0000000plain", "plain.txt", s.upload_dir() / "plain.txt", "text/plain");
  auto part = s.get("/api/file/file0000000plain", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=10-19"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("content-range"), "bytes 10-19/1000");
  EXPECT_FALSE(part.header("content-encoding").has_value());
  EXPECT_EQ(part.body, std::string(10, 'a'));
#endif
}
