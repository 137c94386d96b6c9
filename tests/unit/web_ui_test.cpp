/*
 * Checks the web UI router. serve_web_ui_from maps a request path onto a table of embedded
 * WebAsset entries and returns a body, content type, cache policy and an optional gzip encoding,
 * falling back to index.html for anything it does not find. The tests build their own table in
 * which each body is the entry's path, so an answer's text shows which entry was picked.
 * accepts_gzip is checked on its own against Accept-Encoding strings. The built-in page is checked
 * for tables that lack index.html, and the last test uses the real embedded build only when
 * web/dist/index.html exists in the tree.
 */
#include "server/routes/web_ui.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace harbolite;

namespace {

// Cache-Control the tests expect on index.html and on every path that falls back to it.
constexpr std::string_view kNoStore = "no-cache, no-store";
// Cache-Control the tests expect on every other file found in the table, whatever its type or
// extension.
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

// Views a string's bytes without copying, so the span lives only as long as s's storage does.
// Every caller here passes literals or static constexpr views, which outlive the tests.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
// Copies an answer's body into a string so EXPECT_EQ can compare it with an entry's path and print
// both on failure.
std::string text(std::span<const std::uint8_t> d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

// A table shaped like a web build, sorted by path; each body is its own path
// so an answer shows which entry it came from.
std::vector<WebAsset> fixture() {
  // Static storage keeps these views, and the spans bytes() makes from them, alive after fixture
  // returns. They are in byte order as the comment above requires, so the upper-case names come
  // before the lower-case ones.
  static constexpr std::string_view paths[] = {
      "IMG.SVG", "README", "assets/app-D1x9.js", "assets/app-Q7z.css", "blob.zzz", "favicon.svg", "index.html",
  };
  std::vector<WebAsset> t;
  // Only the path and the body are filled. The other fields stay empty, and the gzip copy is added
  // per test where one is needed.
  for (auto p : paths) t.push_back(WebAsset{p, std::nullopt, std::nullopt, {}, bytes(p)});
  return t;
}

// One row of the table-driven test: the request path, the entry whose body should come back (named
// by its path, as fixture builds it), and the expected Content-Type and Cache-Control.
struct Case {
  std::string_view path;
  std::string_view served;  // body = that entry's path
  std::string_view type;
  std::string_view cache;
};

// Climbs three levels from this source file, tests/unit to the repository root, and looks for a
// built web/dist/index.html. This relies on __FILE__ naming the source where it still lies.
bool have_dist() {
  auto root = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
  return std::filesystem::exists(root / "web" / "dist" / "index.html");
}

}  // namespace

TEST(WebUi, ServesTableFilesAndFallsBackToIndex) {
  const auto table = fixture();
  // Worked miss: "/img.svg" finds no entry because the path lookup is case-sensitive, so it gets
  // index.html, text/html and kNoStore just like a client-side route. "/IMG.SVG" does find its
  // entry, and its type comes from the extension whatever its case.
  const Case cases[] = {
      {"/", "index.html", "text/html", kNoStore},
      {"", "index.html", "text/html", kNoStore},
      {"/index.html", "index.html", "text/html", kNoStore},
      {"//index.html", "index.html", "text/html", kNoStore},
      {"///", "index.html", "text/html", kNoStore},
      {"/assets/app-D1x9.js", "assets/app-D1x9.js", "text/javascript", kImmutable},
      {"/assets/app-Q7z.css", "assets/app-Q7z.css", "text/css", kImmutable},
      {"/favicon.svg", "favicon.svg", "image/svg+xml", kImmutable},
      {"//favicon.svg", "favicon.svg", "image/svg+xml", kImmutable},
      // Separators written the other way round still reach the file.
      {"/assets\\app-D1x9.js", "assets/app-D1x9.js", "text/javascript", kImmutable},
      // Extension case does not matter for the type; path case does for the lookup.
      {"/IMG.SVG", "IMG.SVG", "image/svg+xml", kImmutable},
      {"/img.svg", "index.html", "text/html", kNoStore},
      {"/INDEX.HTML", "index.html", "text/html", kNoStore},
      {"/Assets/app-D1x9.js", "index.html", "text/html", kNoStore},
      // No percent-decoding.
      {"/assets/app%2DD1x9.js", "index.html", "text/html", kNoStore},
      {"/index%2Ehtml", "index.html", "text/html", kNoStore},
      // Client-side routes and unmatched API paths.
      {"/s", "index.html", "text/html", kNoStore},
      {"/s/", "index.html", "text/html", kNoStore},
      {"/api/nothing", "index.html", "text/html", kNoStore},
      {"/assets/", "index.html", "text/html", kNoStore},
      {"/../index.html", "index.html", "text/html", kNoStore},
      // Unknown or missing extension.
      {"/blob.zzz", "blob.zzz", "application/octet-stream", kImmutable},
      {"/README", "README", "application/octet-stream", kImmutable},
  };
  for (const auto& c : cases) {
    // Every row shares the same checks, so the trace is what names the failing path.
    SCOPED_TRACE(std::string(c.path));
    WebUiAnswer a = serve_web_ui_from(table, c.path);
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(text(a.body), c.served);
    EXPECT_EQ(a.content_type, c.type);
    // A missing Cache-Control ends the whole test, not just this row, before the dereference below
    // is reached.
    ASSERT_TRUE(a.cache_control.has_value());
    EXPECT_EQ(*a.cache_control, c.cache);
  }
}

TEST(WebUi, BodyIsTheEmbeddedDataItself) {
  const auto table = fixture();
  WebUiAnswer a = serve_web_ui_from(table, "/favicon.svg");
  const WebAsset* e = find_web_asset_in(table, "favicon.svg");
  ASSERT_NE(e, nullptr);
  // Compares pointers, not text: the answer must point into the table entry's own storage, not at
  // a copy.
  EXPECT_EQ(a.body.data(), e->data.data());
  EXPECT_EQ(a.body.size(), e->data.size());
}

// The gzip copy is the embedded data too; a file without one always goes out
// as it is and does not vary.
TEST(WebUi, GzipCopyOnlyWhenAskedForAndPresent) {
  auto table = fixture();
  static constexpr std::string_view kGz = "gz of index";
  for (auto& a : table) {
    // Only index.html gets a gzip copy, so the page and the icon each cover one side of the rule.
    if (a.path == "index.html") a.gzip = bytes(kGz);
  }
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip);
    // "/s" matches nothing and falls back to index.html, so the fallback picks up the gzip copy
    // too.
    WebUiAnswer page = serve_web_ui_from(table, "/s", gzip);
    // Set for both values of the flag, because the entry has a gzip copy whatever the client
    // accepts.
    EXPECT_TRUE(page.varies_by_encoding);
    EXPECT_EQ(page.content_encoding, gzip ? std::optional<std::string_view>("gzip") : std::nullopt);
    EXPECT_EQ(page.body.data(), gzip ? bytes(kGz).data() : find_web_asset_in(table, "index.html")->data.data());

    WebUiAnswer icon = serve_web_ui_from(table, "/favicon.svg", gzip);
    EXPECT_FALSE(icon.varies_by_encoding);
    EXPECT_FALSE(icon.content_encoding.has_value());
    EXPECT_EQ(text(icon.body), "favicon.svg");

    // An empty table gives the built-in page, which has no gzip copy and so neither varies nor is
    // encoded.
    WebUiAnswer missing = serve_web_ui_from({}, "/", gzip);
    EXPECT_FALSE(missing.varies_by_encoding);
    EXPECT_FALSE(missing.content_encoding.has_value());
  }
}

TEST(WebUi, AcceptEncodingTable) {
  // Rows of header text and whether gzip may be sent. Tokens and q are matched without regard to
  // case or surrounding spaces. A weight of zero in any spelling refuses, and so does a weight
  // above 1 or one that is not a number. A named gzip outweighs the wildcard, and when headers are
  // joined, any gzip with a positive weight accepts.
  const struct {
    std::string_view header;
    bool gzip;
  } cases[] = {
      {"", false},
      {"gzip", true},
      {"  GZip ; Q=0.001 ", true},
      {"deflate, gzip;q=1.0", true},
      {"x-gzip", true},
      {"*", true},
      {"*;q=0.5, gzip;q=0", false},  // named outweighs the wildcard
      {"gzip;q=0, gzip", true},      // joined headers: one of them accepts
      {"gzip;q=0", false},
      {"gzip;q=0.", false},
      {"gzip;q=1.", true},
      {"gzip;q=0.000", false},
      {"gzip;q=1.5", false},  // malformed weight: not accepted
      {"gzip;q=abc", false},
      {"gzipx, xgzip", false},
      {"identity, br", false},
      {"*;q=0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepts_gzip(c.header), c.gzip) << c.header;
}

TEST(WebUi, WithoutIndexEveryPathGetsTheBuiltInPage) {
  std::vector<WebAsset> no_index = fixture();
  std::erase_if(no_index, [](const WebAsset& a) { return a.path == "index.html"; });
  // An empty table and a table lacking only index.html must give the same answer for every one of
  // these paths.
  for (auto table : {std::span<const WebAsset>{}, std::span<const WebAsset>(no_index)}) {
    for (std::string_view path : {"/", "/index.html", "/s", "/api/nothing"}) {
      SCOPED_TRACE(std::string(path));
      WebUiAnswer a = serve_web_ui_from(table, path);
      EXPECT_EQ(a.status, 200u);
      EXPECT_EQ(a.content_type, "text/html; charset=utf-8");
      // Unlike table entries, the built-in page has no Cache-Control, and its type names a
      // charset.
      EXPECT_FALSE(a.cache_control.has_value());
      EXPECT_EQ(text(a.body), web_ui_missing_page());
    }
  }
  // The table's other files are still served.
  EXPECT_EQ(text(serve_web_ui_from(no_index, "/favicon.svg").body), "favicon.svg");

  // The page is checked by fragments rather than as a whole, so only these markers are held fixed.
  std::string page(web_ui_missing_page());
  EXPECT_NE(page.find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_NE(page.find("<title>Harbolite - 前端未构建</title>"), std::string::npos);
  EXPECT_NE(page.find("前端未构建</span>"), std::string::npos);
  EXPECT_NE(page.find("./scripts/build"), std::string::npos);
  EXPECT_NE(page.find("npm run build -- --watch"), std::string::npos);
  EXPECT_NE(page.find("max-width: 460px"), std::string::npos);
}

TEST(WebUi, ServesTheEmbeddedWebBuild) {
  if (!have_dist()) {
    // A server built without the web app still answers every path.
    WebUiAnswer a = serve_web_ui("/");
    EXPECT_EQ(a.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(text(a.body), web_ui_missing_page());
    return;
  }
  auto table = web_ui_assets();
  ASSERT_FALSE(table.empty());
  const WebAsset* index = find_web_ui_asset("index.html");
  ASSERT_NE(index, nullptr);

  for (std::string_view path : {"/", "/index.html", "//index.html", "/s", "/api/nothing"}) {
    SCOPED_TRACE(std::string(path));
    WebUiAnswer a = serve_web_ui(path);
    // Every route-like path, including the doubled slash, must land on the very bytes of the
    // embedded index.html.
    EXPECT_EQ(a.body.data(), index->data.data());
    EXPECT_EQ(a.content_type, "text/html");
    EXPECT_EQ(a.cache_control, kNoStore);
  }
  int scripts = 0;
  for (const auto& e : table) {
    if (e.path == "index.html") continue;
    // Table paths carry no leading slash, so one is added to form the request.
    std::string path = "/" + std::string(e.path);
    SCOPED_TRACE(path);
    WebUiAnswer a = serve_web_ui(path);
    EXPECT_EQ(a.body.data(), e.data.data());
    EXPECT_EQ(a.cache_control, kImmutable);
    // Only scripts under assets/ have their type checked. Every other file is checked only for
    // body identity and the immutable policy.
    if (e.path.starts_with("assets/") && e.path.ends_with(".js")) {
      ++scripts;
      EXPECT_EQ(a.content_type, "text/javascript");
    }
  }
  // Fixed to the number of scripts the current web build emits, so changing how the app is split
  // changes this count.
  EXPECT_EQ(scripts, 4);
}
