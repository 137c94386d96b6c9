/*
 * Pins down the exact JSON text the server emits: the low-level string and integer appenders, the
 * record writers with their key order, and each response and sync-event body built from them.
 * Expected strings are compared byte for byte, so any change in key order, spacing or escaping
 * fails here. Parse-based checks are used only where structure is what matters.
 */
#include "server/records.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "server/channel.hpp"

namespace harbolite {
namespace {

// The path is filled in so that the tests can prove file records leave it out of their JSON.
FilePtr make_file(std::string id, std::string name) {
  auto f = std::make_shared<FileRecord>();
  f->id = std::move(id);
  f->name = std::move(name);
  f->size = 5;
  f->mime = "text/plain";
  f->uploader_ip = "192.168.1.20";
  f->created_at = 1700000000;
  f->path = "/secret/place/never/in/json";
  return f;
}

TextPtr make_text(std::string id, std::string content) {
  auto t = std::make_shared<TextItem>();
  t->id = std::move(id);
  t->content = std::move(content);
  t->uploader_ip = "host";
  t->created_at = 1700000001;
  return t;
}

TEST(JsonAppendTest, StringEscapes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", R"("plain")"},      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},        {"line\nbreak\r\t", R"("line\nbreak\r\t")"},
      {"\b\f", R"("\b\f")"},        {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/", "\"\x7f/\""},        // DEL and slash are left alone
      {"照片 ü €", "\"照片 ü €\""},  // non-ASCII as is
  };
  for (auto [in, want] : cases) {
    std::string out;
    json::append_string(out, in);
    EXPECT_EQ(out, want);
  }
}

TEST(JsonAppendTest, EveryControlCharacterRoundTrips) {
  std::string all;
  // All 128 ASCII codes plus one two-byte UTF-8 letter; parsing the output with Boost.JSON must
  // give back the exact input, so every escape is checked against an independent reader.
  for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
  all += "é";
  std::string out;
  json::append_string(out, all);
  auto v = boost::json::parse(out);
  ASSERT_TRUE(v.is_string());
  EXPECT_EQ(std::string_view(v.get_string()), all);
}

TEST(JsonAppendTest, Integers) {
  std::string out;
  // Both 64-bit extremes: the largest unsigned value, and INT64_MIN, whose magnitude has no
  // positive int64 counterpart.
  json::append_uint(out, 18446744073709551615ull);
  out += ' ';
  json::append_int(out, INT64_MIN);
  out += ' ';
  json::append_int(out, 0);
  EXPECT_EQ(out, "18446744073709551615 -9223372036854775808 0");
}

TEST(RecordsJsonTest, FileItemKeysInOrderWithoutPath) {
  // The name holds a quote, a newline and non-ASCII text, so escaping is checked inside a whole
  // record.
  auto f = make_file("abcdefgh12345678", "say \"hi\"\n照片.png");
  std::string out;
  write_json(out, *f);
  EXPECT_EQ(out, R"({"id":"abcdefgh12345678","name":"say \"hi\"\n照片.png","size":5,"mime":"text/plain",)"
                 R"("uploaderIp":"192.168.1.20","createdAt":1700000000})");
}

TEST(RecordsJsonTest, TextAndAuditLog) {
  EXPECT_EQ(to_json(*make_text("t1", "hello\tworld")),
            R"({"id":"t1","content":"hello\tworld","uploaderIp":"host","createdAt":1700000001})");
  // A negative timestamp checks that ts goes through the signed writer.
  AuditLog a{7, -1, "login_fail", "::1", "bad \"password\""};
  std::string out;
  write_json(out, a);
  EXPECT_EQ(out, R"({"id":7,"ts":-1,"kind":"login_fail","ip":"::1","detail":"bad \"password\""})");
}

TEST(RecordsJsonTest, ListResponse) {
  EXPECT_EQ(list_response_json({}, {}), R"({"files":[],"texts":[]})");
  std::vector<FilePtr> files{make_file("f1", "a"), make_file("f2", "b")};
  std::vector<TextPtr> texts{make_text("t1", "x")};
  std::string out = list_response_json(files, texts);
  // The first 16 characters fix that files come before texts and that each item opens with its id;
  // the parse below checks the rest by structure.
  EXPECT_EQ(out.substr(0, 16), R"({"files":[{"id":)");
  auto v = boost::json::parse(out).as_object();
  ASSERT_EQ(v.at("files").as_array().size(), 2u);
  EXPECT_EQ(v.at("files").as_array()[1].as_object().at("id").as_string(), "f2");
  ASSERT_EQ(v.at("texts").as_array().size(), 1u);
  EXPECT_EQ(std::string_view(v.at("texts").as_array()[0].as_object().at("content").as_string()), "x");
}

TEST(RecordsJsonTest, UploadAnswers) {
  std::vector<FilePtr> up{make_file("f1", "a.txt")};
  EXPECT_EQ(upload_response_json({}), R"({"uploaded":[]})");
  EXPECT_EQ(upload_response_json(up), R"({"uploaded":[{"id":"f1","name":"a.txt","size":5,"mime":"text/plain",)"
                                      R"("uploaderIp":"192.168.1.20","createdAt":1700000000}]})");

  InitUploadResp fresh{"u1", 5242880, 3, {}, false};
  EXPECT_EQ(to_json(fresh), R"({"uploadId":"u1","chunkSize":5242880,"chunkCount":3,"uploaded":[],"resumed":false})");
  // 4294967295 is the largest 32-bit unsigned value, so the chunk count must print in full with no
  // sign.
  InitUploadResp resumed{"u1", 1, 4294967295u, {0, 2, 3}, true};
  EXPECT_EQ(to_json(resumed),
            R"({"uploadId":"u1","chunkSize":1,"chunkCount":4294967295,"uploaded":[0,2,3],"resumed":true})");

  EXPECT_EQ(to_json(ChunkUploadResp{{1}, 1, false}), R"({"uploaded":[1],"received":1,"complete":false})");
  EXPECT_EQ(to_json(ChunkUploadResp{{}, 0, true}), R"({"uploaded":[],"received":0,"complete":true})");

  EXPECT_EQ(complete_upload_json(*make_file("f9", "z")),
            R"({"file":{"id":"f9","name":"z","size":5,"mime":"text/plain","uploaderIp":"192.168.1.20",)"
            R"("createdAt":1700000000}})");
}

TEST(RecordsJsonTest, LoginAndInfo) {
  EXPECT_EQ(to_json(LoginResp{"tok.en", 86400}), R"({"token":"tok.en","expiresIn":86400})");
  ServerInfo info{"Harbolite", "0.1.3", true, false, 1700000000, 0};
  EXPECT_EQ(to_json(info), R"({"name":"Harbolite","version":"0.1.3","passwordRequired":true,"httpsEnabled":false,)"
                           R"("startedAt":1700000000,"maxUploadSize":0})");
}

TEST(SyncEventJsonTest, AllForms) {
  EXPECT_EQ(sync_event_json(SyncEvent::file_added(make_file("f1", "a"))),
            R"({"type":"fileAdded","file":{"id":"f1","name":"a","size":5,"mime":"text/plain",)"
            R"("uploaderIp":"192.168.1.20","createdAt":1700000000}})");
  EXPECT_EQ(sync_event_json(SyncEvent::file_removed("f1")), R"({"type":"fileRemoved","id":"f1"})");
  EXPECT_EQ(sync_event_json(SyncEvent::text_added(make_text("t1", "hi\n"))),
            R"({"type":"textAdded","text":{"id":"t1","content":"hi\n","uploaderIp":"host","createdAt":1700000001}})");
  EXPECT_EQ(sync_event_json(SyncEvent::text_removed("t1")), R"({"type":"textRemoved","id":"t1"})");
  // A default-constructed event serializes as the cleared form, with no id and no item.
  EXPECT_EQ(sync_event_json(SyncEvent{}), R"({"type":"cleared"})");
}

}  // namespace
}  // namespace harbolite
