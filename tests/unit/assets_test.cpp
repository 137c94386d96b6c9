/*
 * Checks the generated asset tables against the web build on disk: the same file set, sorted
 * unique relative paths, content hashes, two lookup key forms, compressed window entries that
 * decompress back to the web bytes, and script hashes in CSP form. Tests that need the build are
 * skipped when web/dist is absent, but they fail if it exists and the tables are empty. The last
 * test bisects a table built by hand, so it runs without any build.
 */
#include "app/assets.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace fs = std::filesystem;
using namespace harbolite;

namespace {

// The web build that the tables were generated from. Without it the program
// is built with empty tables, and the table checks have nothing to look at.
fs::path dist_dir() { return fs::path(__FILE__).parent_path().parent_path().parent_path() / "web" / "dist"; }

// The presence of index.html stands for the whole build and decides whether a test is skipped or
// checked.
bool have_dist() { return fs::exists(dist_dir() / "index.html"); }

#define REQUIRE_DIST()                                                                    \
  do {                                                                                    \
    if (!have_dist()) GTEST_SKIP() << "built without web/dist";                           \
    ASSERT_FALSE(web_ui_assets().empty()) << "web/dist exists but the tables are empty: " \
                                             "re-run the build so the generator sees it"; \
  } while (0)

// Copies the bytes into a string so they can be compared with decompressed text.
std::string as_string(std::span<const std::uint8_t> d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> d) {
  std::array<std::uint8_t, 32> out{};
  SHA256(d.data(), d.size(), out.data());
  return out;
}

// Builds a CSP source expression: the SHA-256 digest of the bytes, base64-encoded with padding (44
// characters for 32 bytes, which fits the 64-byte buffer), wrapped as 'sha256-...'.
std::string csp(std::span<const std::uint8_t> d) {
  auto h = sha256(d);
  unsigned char b64[64] = {};
  int n = EVP_EncodeBlock(b64, h.data(), 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

// Returns a view over the string's own storage, valid only while that storage lives; the static
// path literals used below outlive the table.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

TEST(AssetsTable, MatchesTheWebBuildFileForFile) {
  REQUIRE_DIST();
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(dist_dir())) {
    // Paths are made relative to dist and written with forward slashes, which is the form the
    // table stores.
    if (e.is_regular_file()) on_disk.insert(e.path().lexically_relative(dist_dir()).generic_string());
  }
  std::set<std::string> embedded;
  for (const auto& a : web_ui_assets()) embedded.emplace(a.path);
  EXPECT_EQ(embedded, on_disk);
  // The web build holds exactly eight files.
  EXPECT_EQ(embedded.size(), 8u);
  EXPECT_TRUE(embedded.contains("index.html"));
  EXPECT_TRUE(embedded.contains("favicon.svg"));
}

TEST(AssetsTable, EntriesAreSortedHashedAndRelative) {
  REQUIRE_DIST();
  auto table = web_ui_assets();
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& a = table[i];
    SCOPED_TRACE(std::string(a.path));
    if (i > 0) {
      // Paths must be strictly ascending, so there are no duplicates and bisection can find each
      // one.
      EXPECT_LT(table[i - 1].path, a.path);
    }
    EXPECT_FALSE(a.path.starts_with('/'));
    EXPECT_EQ(a.path.find('\\'), std::string_view::npos);
    EXPECT_EQ(a.hash, sha256(a.data));
    EXPECT_FALSE(a.data.empty());
    EXPECT_TRUE(a.modified.has_value());
  }
}

TEST(AssetsTable, LookupsUseTheirOwnKeyFormAndCase) {
  REQUIRE_DIST();
  ASSERT_NE(find_web_ui_asset("index.html"), nullptr);
  EXPECT_EQ(find_web_ui_asset("index.html")->path, "index.html");
  EXPECT_TRUE(window_asset("/index.html").has_value());

  // Each lookup accepts only its own key form: the web table has no leading slash and the window
  // table has one.
  EXPECT_EQ(find_web_ui_asset("/index.html"), nullptr);
  EXPECT_FALSE(window_asset("index.html").has_value());

  for (std::string_view other_case : {"Index.html", "INDEX.HTML", "index.HTML", "Favicon.svg"}) {
    EXPECT_EQ(find_web_ui_asset(other_case), nullptr) << other_case;
  }
  for (std::string_view other_case : {"/Index.html", "/INDEX.HTML", "/Favicon.svg"}) {
    EXPECT_FALSE(window_asset(other_case).has_value()) << other_case;
  }
  EXPECT_EQ(find_web_ui_asset(""), nullptr);
  EXPECT_FALSE(window_asset("").has_value());
  // A bare slash does not map to index.html.
  EXPECT_FALSE(window_asset("/").has_value());
}

TEST(AssetsTable, EveryWindowEntryDecompressesToItsWebEntry) {
  REQUIRE_DIST();
  auto keys = window_asset_keys();
  ASSERT_EQ(keys.size(), web_ui_assets().size());
  for (auto key : keys) {
    SCOPED_TRACE(std::string(key));
    ASSERT_TRUE(key.starts_with('/'));
    // Dropping the leading slash gives the web key of the same file.
    const WebAsset* web = find_web_ui_asset(key.substr(1));
    ASSERT_NE(web, nullptr);
    auto raw = window_asset(key);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(*raw, as_string(web->data));
  }
  // Compression is real: the scripts shrink.
  std::size_t raw_total = 0, packed_total = 0;
  for (const auto& w : window_asset_table()) {
    raw_total += w.size;
    packed_total += w.compressed.size();
  }
  // Across the window table, the packed bytes must total less than half the raw bytes.
  EXPECT_LT(packed_total, raw_total / 2);
}

TEST(AssetsTable, ScriptHashesAreOfTheBuiltScripts) {
  REQUIRE_DIST();
  std::string index = as_string(find_web_ui_asset("index.html")->data);
  // Only a bare <script> tag is searched for; the script hashes cover the external .js files
  // alone.
  ASSERT_EQ(index.find("<script>"), std::string::npos) << "the page has inline scripts now";
  std::vector<std::string> expected;
  for (const auto& a : web_ui_assets()) {
    if (a.path.ends_with(".js")) expected.push_back(csp(a.data));
  }
  std::vector<std::string> got(script_hashes().begin(), script_hashes().end());
  // Both lists follow table order, which is path order, so the hashes are compared in sequence.
  EXPECT_EQ(got, expected);
  EXPECT_EQ(got.size(), 4u);
  for (const auto& h : got) {
    // The length is eight characters of 'sha256-, 44 of padded base64 for 32 bytes, and the
    // closing quote. 32 bytes leave one pad sign, hence the ending ='.
    ASSERT_EQ(h.size(), 8 + 44 + 1) << h;
    EXPECT_TRUE(h.starts_with("'sha256-") && h.ends_with("='")) << h;
  }
}

// Bisection over a table of our own, with paths whose bytes sort above ASCII.
TEST(AssetsLookup, BisectsInByteOrder) {
  // The last path begins with a byte above 0x7f, so it sorts after z only when bytes are compared
  // as unsigned, which is how std::string_view comparison works.
  static constexpr std::string_view paths[] = {"a", "assets/a-1.js",        "assets/b-2.css", "b", "index.html",
                                               "z", "\xc3\xa9t\xc3\xa9.svg"};
  std::vector<WebAsset> table;
  // Each entry's data is its own path bytes, while the hash and both optional fields are left
  // empty.
  for (auto p : paths) table.push_back(WebAsset{p, std::nullopt, std::nullopt, {}, bytes(p)});
  ASSERT_TRUE(std::ranges::is_sorted(table, {}, &WebAsset::path));

  for (auto p : paths) {
    const WebAsset* hit = find_web_asset_in(table, p);
    ASSERT_NE(hit, nullptr) << p;
    EXPECT_EQ(hit->path, p);
  }
  for (std::string_view miss :
       {"", "0", "aa", "assets", "assets/", "c", "index.htm", "index.html ", "zz", "\xc3\xa9", "A", "Z"}) {
    EXPECT_EQ(find_web_asset_in(table, miss), nullptr) << miss;
  }
  // An empty table finds nothing.
  EXPECT_EQ(find_web_asset_in({}, "index.html"), nullptr);
}
