// The embedded web app as browsers get it from the running server.
#include <gtest/gtest.h>

#include "app/assets.hpp"
#include "support/test_server.hpp"

using namespace harbolite;
using namespace harbolite::testing;

namespace {

std::string index_bytes() {
  const WebAsset* a = find_web_ui_asset("index.html");
  return a ? std::string(reinterpret_cast<const char*>(a->data.data()), a->data.size()) : std::string();
}

}  // namespace

TEST(WebUiHttp, PagesAssetsAndFallbacks) {
  if (!find_web_ui_asset("index.html")) GTEST_SKIP() << "built without web/dist";
  TestServer s;
  const std::string index = index_bytes();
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
  for (const auto& a : web_ui_assets())
    if (a.path.starts_with("assets/") && a.path.ends_with(".js")) script = &a;
  ASSERT_NE(script, nullptr);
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
  EXPECT_EQ(s.post("/s", "").status, 405);
}
