/*
 * Checks how the app is wired together. It compares a context built on another thread with one
 * built here, checks the embedded icon's pixel layout, tests the fixed grant of facility
 * operations and window labels, tests which URLs the opener accepts, and tests the star-only glob
 * matcher. Grant and opener cases are compared as exact strings, so these tests fix letter case
 * and spelling as part of each rule.
 */
#include "app/app_context.hpp"

#include <string>

#include <gtest/gtest.h>

#include "app/assets.hpp"

using namespace harbolite;

TEST(AppContext, BuiltOnItsOwnThreadAlike) {
  AppContext a = build_app_context();
  AppContext b = build_app_context_on_thread();
  EXPECT_EQ(a.product.name, b.product.name);
  EXPECT_EQ(a.window.title, b.window.title);
  EXPECT_EQ(a.app_icon.rgba, b.app_icon.rgba);
  ASSERT_NE(b.window_asset, nullptr);
  // The window lookup takes a key that starts with a slash and the web lookup takes a bare one.
  // The equality holds with or without web files in the build, because without them both lookups
  // miss.
  EXPECT_EQ(b.window_asset("/index.html").has_value(), find_web_ui_asset("index.html") != nullptr);
}

TEST(AppContext, IconIsA16PixelPictureOnTransparency) {
  const Icon& icon = app_icon();
  EXPECT_EQ(icon.width, 16u);
  EXPECT_EQ(icon.height, 16u);
  // 16 by 16 pixels at four bytes each gives 1024 bytes, with alpha as the last byte of each
  // group.
  EXPECT_EQ(icon.rgba.size(), 1024u);
  auto alpha = [&](int x, int y) { return icon.rgba[(y * 16 + x) * 4 + 3]; };
  // Pixel (x, y) keeps its alpha at byte (y*16+x)*4+3, so the corner (15, 15) reads byte 1023.
  for (auto [x, y] : {std::pair{0, 0}, {15, 0}, {0, 15}, {15, 15}}) EXPECT_EQ(alpha(x, y), 0);
  int opaque = 0, clear = 0;
  for (std::size_t i = 0; i < 1024; i += 4) {
    if (icon.rgba[i + 3] == 0xff) ++opaque;
    if (icon.rgba[i + 3] == 0) {
      ++clear;
      // A fully transparent pixel must also have zero colour channels; OR-ing the three bytes
      // gives zero only if each one is zero.
      EXPECT_EQ(icon.rgba[i] | icon.rgba[i + 1] | icon.rgba[i + 2], 0) << "colour under full transparency";
    }
  }
  // Of the 256 pixels, more than 30 must be opaque and more than half must be fully clear.
  EXPECT_GT(opaque, 30);
  EXPECT_GT(clear, 128);
}

TEST(AppContext, GrantCoversExactlyTheChosenOperations) {
  struct Case {
    std::string_view facility, op;
    bool allowed;
  };
  // Matching is exact and case-sensitive, so an empty facility or op, or a capitalised name, is
  // refused just like an unknown one.
  const Case cases[] = {
      {"opener", "open_url", true},
      {"opener", "reveal_item_in_dir", true},
      {"store", "set", true},
      {"store", "save", true},
      {"store", "get_store", true},
      {"dialog", "open", true},
      {"dialog", "save", true},
      {"event", "listen", true},
      {"menu", "set_as_help_menu", true},
      {"tray", "set_show_menu_on_left_click", true},
      {"window", "toggle_maximize", true},
      {"window", "unminimize", true},
      {"fs", "read_text_file_lines_next", true},
      {"autostart", "is_enabled", true},
      {"resources", "close", true},
      {"webview", "toggle_devtools", true},
      // Refused: the clipboard, writing files, creating, moving or resizing
      // windows, creating web views, and anything unknown.
      {"clipboard", "read_text", false},
      {"clipboard", "write_text", false},
      {"fs", "write_file", false},
      {"fs", "remove", false},
      {"window", "create", false},
      {"window", "set_size", false},
      {"window", "set_position", false},
      {"webview", "create_webview", false},
      {"shell", "execute", false},
      {"process", "exit", false},
      {"store", "", false},
      {"", "set", false},
      {"Store", "set", false},
      {"store", "SET", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(grant_allows(c.facility, c.op), c.allowed) << c.facility << "." << c.op;
  }

  EXPECT_TRUE(grant_covers_window("main"));
  // Only the label main is covered; a star is not a wildcard here, and prefixes or extensions of
  // the label fail.
  for (std::string_view other : {"", "Main", "main2", "*", "mai"}) EXPECT_FALSE(grant_covers_window(other)) << other;
}

TEST(AppContext, OpenerTakesOnlyMailTelAndWebUrls) {
  for (std::string_view ok :
       {"http://192.168.1.5:18888", "https://example.org/a?b#c", "mailto:a@b.c", "tel:+861234", "http://", "mailto:"}) {
    EXPECT_TRUE(opener_url_allowed(ok)) << ok;
  }
  // These refusals show that the scheme test is case-sensitive, needs both slashes after http:,
  // and allows no leading blank.
  for (std::string_view no :
       {"file:///etc/passwd", "javascript:alert(1)", "ftp://host/x", "data:text/html,x",
        "harbolite://localhost/index.html", "", "http:/x", " http://x", "HTTP://x", "xhttp://x", "smb://host/share"}) {
    EXPECT_FALSE(opener_url_allowed(no)) << no;
  }
}

TEST(AppContext, GlobStarMatchesAnyRun) {
  struct Case {
    std::string_view pattern, text;
    bool match;
  };
  // A star matches any run of characters, the empty run included, and consecutive stars act as
  // one; a pattern without a star must equal the whole text.
  const Case cases[] = {
      {"*", "", true},        {"*", "abc", true},     {"a*", "a", true},        {"a*", "abc", true},
      {"a*", "ba", false},    {"*c", "abc", true},    {"*c", "abca", false},    {"a*c", "ac", true},
      {"a*c", "abcbc", true}, {"a*c", "abcb", false}, {"a*b*c", "axbyc", true}, {"a*b*c", "axcyb", false},
      {"abc", "abc", true},   {"abc", "abcd", false}, {"", "", true},           {"", "a", false},
      {"**", "x", true},      {"a**b", "ab", true},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}
