// Request bodies as the server reads them off the socket: exact splits of
// pipelined requests, bodies that trickle in, clients that leave mid-body, and
// the cached listing as GET and HEAD see it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "support/http_client.hpp"
#include "support/test_server.hpp"

using namespace harbolite;
using namespace harbolite::testing;

namespace {

std::string post_text_request(std::string_view content) {
  const std::string body = boost::json::serialize(boost::json::object{{"content", content}});
  return "POST /api/text HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::vector<std::string> listed_texts(TestServer& s) {
  auto r = s.get("/api/list");
  EXPECT_EQ(r.status, 200);
  std::vector<std::string> out;
  const auto list = boost::json::parse(r.body);
  for (const auto& t : list.at("texts").as_array()) out.emplace_back(t.at("content").as_string());
  return out;
}

TEST(HttpBody, PipelinedRequestsWithBodiesAreSplitExactly) {
  TestServer s;
  HttpConnection c(s.port());
  // Three requests in one send: each body must end exactly where the next
  // request starts, whatever the server's first read took off the socket.
  c.send_raw(post_text_request("first") + post_text_request(std::string(70'000, 'x')) +
             "GET /api/list HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  for (int i = 0; i < 2; ++i) {
    auto r = c.read_response();
    ASSERT_TRUE(r) << "answer " << i;
    EXPECT_EQ(r->status, 200) << r->body;
  }
  auto list = c.read_response();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  const auto parsed = boost::json::parse(list->body);
  const auto& texts = parsed.at("texts").as_array();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].at("content").as_string(), "first");
  EXPECT_EQ(texts[1].at("content").as_string().size(), 70'000u);
}

TEST(HttpBody, BodyThatTricklesInIsReadWholeAndTheConnectionGoesOn) {
  TestServer s;
  HttpConnection c(s.port());
  const std::string req = post_text_request("slowly, in three pieces");
  const auto head_end = req.find("\r\n\r\n") + 4;
  c.send_raw(req.substr(0, head_end + 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  c.send_raw(req.substr(head_end + 5, 7));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  c.send_raw(req.substr(head_end + 12));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(c.request("GET", "/api/list").status, 200);
  EXPECT_EQ(listed_texts(s), std::vector<std::string>{"slowly, in three pieces"});
}

TEST(HttpBody, ClientLeavingMidBodyStoresNothingAndTheServerGoesOn) {
  TestServer s;
  {
    HttpConnection c(s.port());
    const std::string req = post_text_request("never finished");
    c.send_raw(req.substr(0, req.size() - 3));
    c.close();
  }
  // Storing nothing leaves no event to wait on: the list must stay empty for
  // the time the server would take to store the cut body.
  EXPECT_TRUE(holds_throughout([&] { return listed_texts(s).empty(); }, std::chrono::milliseconds(100)))
      << "the cut body was stored";
  EXPECT_EQ(s.post_json("/api/text", R"({"content":"after"})").status, 200);
  EXPECT_EQ(listed_texts(s), std::vector<std::string>{"after"});
}

TEST(HttpBody, CachedListingAnswersGetAndHeadAlikeAndFollowsChanges) {
  TestServer s;
  ASSERT_EQ(s.post_json("/api/text", R"({"content":"one"})").status, 200);
  auto get = http_request(s.port(), "GET", "/api/list");
  auto head = http_request(s.port(), "HEAD", "/api/list");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.header("content-type"), "application/json");
  ASSERT_EQ(s.post_json("/api/text", R"({"content":"two"})").status, 200);
  EXPECT_EQ(listed_texts(s), (std::vector<std::string>{"one", "two"}));
}

}  // namespace

TEST(HttpBody, JsonBodiesAreJudgedByTypeThenSizeThenJson) {
  TestServer s;
  const HeaderList auth = {{"Authorization", s.bearer()}};
  auto with_type = [&](std::string type) {
    HeaderList h = auth;
    if (!type.empty()) h.emplace_back("Content-Type", std::move(type));
    return h;
  };
  // The type before the size: an oversized body of the wrong type is a 415.
  auto r = s.post("/api/login", std::string(3 << 20, 'x'), with_type("text/plain"));
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(r.body, "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(s.post("/api/upload/init", "{}", auth).status, 415);  // no type at all
  // The size before the JSON: over the 2 MiB default limit.
  r = s.post("/api/text", "{\"content\":\"" + std::string(3 << 20, 'a') + "\"}", with_type("application/json"));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
  r = s.post("/api/text", "{", with_type("application/json"));
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with("Failed to parse the request body as JSON: ")) << r.body;
  r = s.post("/api/text", R"({"content":"x"})", with_type("application/json; charset=utf-8"));
  EXPECT_EQ(r.status, 200) << r.body;
  r = s.post("/api/upload/init", R"({"name":"n","size":"3"})", with_type("application/vnd.x+json"));
  EXPECT_EQ(r.status, 422);
  EXPECT_TRUE(r.body.starts_with("Failed to deserialize the JSON body into the target type: size: ")) << r.body;
}
