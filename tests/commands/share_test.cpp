// Sharing from the host: clipboard, local files, reveal and orphan clean-up,
// through the dispatcher against the real server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fstream>

#include "support.hpp"
#include "support/test_server.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace harbolite;
using namespace harbolite::testing;

namespace {

// Binary mode, so the bytes land exactly as given.
void write_file(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

json::value ok(const commands::Answer& a) {
  EXPECT_TRUE(a.has_value()) << a.error();
  return a ? json::parse(*a) : json::value();
}

// On a success it records a failure and returns an empty string, so the caller's comparison fails
// too instead of reading an error that is not there.
std::string err(const commands::Answer& a) {
  EXPECT_FALSE(a.has_value()) << *a;
  return a ? std::string() : a.error();
}

// JSON-quotes a string, escaping quotes and backslashes, so a path can be spliced into hand-built
// arguments.
std::string json_str(std::string_view s) { return json::serialize(json::value(json::string(s))); }

// Members are built in declaration order: the server first, then the context and the subscription
// that use it. Reordering them would hand a server that is not yet built to its users.
struct Fixture {
  TestServer server;
  FakeDesktop desktop;
  commands::CommandContext ctx{server.slot(), {}, &desktop};
  // Subscribing at construction captures every event raised by any command in the test, ready for
  // drain.
  std::unique_ptr<EventChannel::Receiver> events = server.state()->events()->subscribe();
};

// An image whose rows are padded past width * 4, as GdkPixbuf rows often are.
commands::ClipboardImage padded_image(std::uint32_t w, std::uint32_t h, std::size_t stride) {
  // The buffer ends right after the last row's pixels, since the last row needs no padding: for
  // w=5, h=3, stride=24 that is 2*24 + 20 = 68 bytes. Padding stays 0xEE while pixel byte x of row
  // y is (x*7 + y*13) mod 256, so reading with the wrong stride shows up as wrong bytes.
  commands::ClipboardImage img{w, h, stride, std::vector<std::uint8_t>((h - 1) * stride + w * 4, 0xEE)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w * 4; ++x) img.pixels[y * stride + x] = static_cast<std::uint8_t>(x * 7 + y * 13);
  return img;
}

}  // namespace

TEST(ShareClipboard, ImageIsWrittenAsPngWithItsStrideAndShared) {
  Fixture f;
  // When an image is present it wins over the text, which is not shared.
  f.desktop.image = padded_image(5, 3, 24);  // 20 bytes of pixels, 4 of padding per row
  f.desktop.text = "ignored while an image is there";
  auto r = ok(call(f.ctx, "share_clipboard")).as_object();
  EXPECT_EQ(r.at("kind"), "file");
  std::string id(r.at("id").as_string()), name(r.at("name").as_string());
  // A file id is 16 characters, and the file lives at upload folder / id / name.
  EXPECT_EQ(id.size(), 16u);
  EXPECT_TRUE(name.starts_with("clipboard-") && name.ends_with(".png")) << name;

  fs::path file = f.server.upload_dir() / id / name;
  EXPECT_EQ(r.at("size").to_number<std::uint64_t>(), fs::file_size(file));
  auto png = read_png(file.string());
  ASSERT_TRUE(png);
  ASSERT_EQ(png->width, 5u);
  ASSERT_EQ(png->height, 3u);
  // The decoded pixels are packed at 20 bytes per row: the padding is dropped and every pixel byte
  // is kept.
  for (std::uint32_t y = 0; y < 3; ++y)
    for (std::uint32_t x = 0; x < 20; ++x)
      ASSERT_EQ(png->rgba[y * 20 + x], static_cast<std::uint8_t>(x * 7 + y * 13)) << x << "," << y;

  auto events = drain(*f.events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->type, SyncEvent::Type::file_added);
  EXPECT_EQ(events[0]->file->mime, "image/png");
  // Shares made by the host carry "host" as the uploader address.
  EXPECT_EQ(events[0]->file->uploader_ip, "host");
  // The host's own sharing writes no access-log row.
  EXPECT_EQ(ok(call(f.ctx, "list_audit_logs")).as_array().size(), 0u);
  // The shared image downloads through the HTTP API with the server's bearer token, at the file's
  // full size.
  auto dl = f.server.get("/api/file/" + id, {{"Authorization", f.server.bearer()}});
  EXPECT_EQ(dl.status, 200);
  EXPECT_EQ(dl.body.size(), fs::file_size(file));
}

TEST(ShareClipboard, ImageFailures) {
  Fixture f;
  f.desktop.text = "text is not tried when an image is there";

  f.desktop.image = padded_image(4, 4, 16);
  // 63 bytes is one short of the (4-1)*16 + 16 = 64 that the size requires, so it is refused
  // before encoding.
  f.desktop.image->pixels.resize(4 * 4 * 4 - 1);
  EXPECT_EQ(err(call(f.ctx, "share_clipboard")), "剪贴板图片尺寸与数据不匹配");

  // A stride of 12 cannot hold a row of 4*4 = 16 bytes, so it is refused with the same mismatch
  // error.
  f.desktop.image = padded_image(4, 4, 12);  // stride shorter than a row
  EXPECT_EQ(err(call(f.ctx, "share_clipboard")), "剪贴板图片尺寸与数据不匹配");

  // Wider than the encoder accepts: its own message, the folder stays behind.
  f.desktop.image = commands::ClipboardImage{1000001, 1, 4000004, std::vector<std::uint8_t>(4000004, 1)};
  // The image is one row whose stride is exactly width*4, so the sizes match and it reaches the
  // encoder, which rejects the width. The answer carries the encoder's own reason after the
  // prefix.
  auto too_wide = err(call(f.ctx, "share_clipboard"));
  EXPECT_TRUE(too_wide.starts_with("PNG 编码失败: ") && too_wide.size() > std::string("PNG 编码失败: ").size())
      << too_wide;
  EXPECT_EQ(too_wide.find("out of memory"), std::string::npos) << "the encoder's reason, not a stand-in";
  // Every entry below the upload folder is checked, so a leftover .partial file at any depth would
  // fail the test.
  for (const auto& e : fs::recursive_directory_iterator(f.server.upload_dir()))
    EXPECT_NE(e.path().extension(), ".partial") << "a failed encode leaves no partial file: " << e.path();

  f.desktop.image = padded_image(2, 2, 8);
  // A regular file named blocker makes the configured upload path impossible to create, so the
  // share fails at mkdir.
  write_file(f.server.upload_dir() / "blocker", "x");
  auto cfg = f.server.config();
  cfg.upload_dir = (f.server.upload_dir() / "blocker" / "sub").string();
  f.server.state()->set_config(cfg);
  EXPECT_TRUE(err(call(f.ctx, "share_clipboard")).starts_with("mkdir: ")) << "upload folder under a file";

  // An empty uploadDir is refused outright.
  cfg.upload_dir = "";
  f.server.state()->set_config(cfg);
  EXPECT_EQ(err(call(f.ctx, "share_clipboard")), "uploadDir 未配置");
  // None of these failures raised an event.
  EXPECT_TRUE(drain(*f.events).empty());
}

TEST(ShareClipboard, TextPathAndItsLimits) {
  Fixture f;
  // A zero-size image is treated as absent, so the text path is taken.
  f.desktop.image = commands::ClipboardImage{0, 0, 0, {}};  // an empty image counts as none

  // Exactly 1 MiB is accepted and one byte more is refused. Text made only of whitespace,
  // including the ideographic space U+3000, counts as empty, just like the empty string.
  struct Case {
    std::string text;
    std::string error;  // empty: shared
  } cases[] = {
      {std::string(1024 * 1024, 'a'), ""},
      {std::string(1024 * 1024 + 1, 'a'), "剪贴板文本过大（>1MB）"},
      {" \t\n\u3000 ", "剪贴板为空或格式不支持"},
      {"", "剪贴板为空或格式不支持"},
  };
  for (const auto& c : cases) {
    f.desktop.text = c.text;
    auto a = call(f.ctx, "share_clipboard");
    if (c.error.empty()) {
      EXPECT_TRUE(a.has_value()) << c.text.size();
    } else {
      EXPECT_EQ(err(a), c.error) << c.text.size();
    }
  }
  // No text at all gives the same empty-clipboard error.
  f.desktop.text.reset();
  EXPECT_EQ(err(call(f.ctx, "share_clipboard")), "剪贴板为空或格式不支持");

  // Spaces are kept and counted; the name is the first 80 characters, not bytes.
  std::string hundred;
  // Each 汉 is 3 bytes in UTF-8, so 100 of them plus four spaces make 304 bytes. The name keeps the
  // leading spaces within its first 80 characters, 2 spaces plus 78 characters, which is 2 + 78*3
  // bytes.
  for (int i = 0; i < 100; ++i) hundred += "汉";
  f.desktop.text = "  " + hundred + "  ";
  auto r = ok(call(f.ctx, "share_clipboard")).as_object();
  EXPECT_EQ(r.at("kind"), "text");
  // A text id is 12 characters, against 16 for a file.
  EXPECT_EQ(r.at("id").as_string().size(), 12u);
  EXPECT_EQ(r.at("size").to_number<std::uint64_t>(), 304u);
  EXPECT_EQ(std::string(r.at("name").as_string()), "  " + hundred.substr(0, 78 * 3));
  auto stored = f.server.state()->registry()->find_text(std::string(r.at("id").as_string()));
  ASSERT_TRUE(stored);
  // The stored content keeps the surrounding spaces; whitespace only decides whether the text
  // counts as empty.
  EXPECT_EQ(stored->content, *f.desktop.text);
  EXPECT_EQ(stored->uploader_ip, "host");

  auto events = drain(*f.events);
  // Only successes raise events: the 1 MiB text earlier and this one. The refused texts raised
  // none.
  ASSERT_EQ(events.size(), 2u);  // the 1 MiB text and this one
  EXPECT_EQ(events[1]->type, SyncEvent::Type::text_added);
}

// Six paths go in one call: a missing file, a folder, a named pipe, two regular files and an empty
// string. The skipped and added lists each keep the input order.
TEST(ShareLocalFiles, EachPathAnsweredInOrderAndServedInPlace) {
  Fixture f;
  TempDir local("harbolite-local");
  write_file(local / "report.pdf", "%PDF-1.4 first");
  write_file(local / "README", "plain");
  fs::create_directory(local / "folder");
  ::mkfifo((local / "pipe").c_str(), 0600);

  // The named pipe exists but is not a regular file, so it gets its own reason, distinct from the
  // one for a missing path.
  std::vector<std::string> paths{(local / "missing.txt").string(), (local / "folder").string(),
                                 (local / "pipe").string(),        (local / "report.pdf").string(),
                                 (local / "README").string(),      ""};
  std::string args = R"({"paths":[)";
  for (std::size_t i = 0; i < paths.size(); ++i) args += (i ? "," : "") + json_str(paths[i]);
  args += "]}";
  auto r = ok(call(f.ctx, "share_local_files", args)).as_object();

  auto& skipped = r.at("skipped").as_array();
  // The empty path is reported like a missing file.
  std::vector<std::pair<std::string, std::string>> expect_skipped{
      {paths[0], "文件不存在或不可访问"},
      {paths[1], "暂不支持目录（请先打包为 zip 等单文件）"},
      {paths[2], "不是常规文件"},
      {paths[5], "文件不存在或不可访问"},
  };
  ASSERT_EQ(skipped.size(), expect_skipped.size()) << json::serialize(r);
  for (std::size_t i = 0; i < skipped.size(); ++i) {
    EXPECT_EQ(skipped[i].at("path"), expect_skipped[i].first.c_str());
    EXPECT_EQ(skipped[i].at("reason"), expect_skipped[i].second.c_str());
  }

  auto& added = r.at("added").as_array();
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].at("name"), "report.pdf");
  // 14 is the length of "%PDF-1.4 first".
  EXPECT_EQ(added[0].at("size").to_number<std::uint64_t>(), 14u);
  EXPECT_EQ(added[1].at("name"), "README");
  std::string pdf_id(added[0].at("id").as_string());
  auto pdf = f.server.state()->registry()->find_file(pdf_id);
  ASSERT_TRUE(pdf);
  EXPECT_EQ(pdf->mime, "application/pdf");
  // The record keeps the path as given: the file is served from where it is, not copied into the
  // upload folder.
  EXPECT_EQ(pdf->path, paths[3]);
  // README has no extension and is served as application/octet-stream.
  EXPECT_EQ(f.server.state()->registry()->find_file(std::string(added[1].at("id").as_string()))->mime,
            "application/octet-stream");
  EXPECT_EQ(drain(*f.events).size(), 2u);

  // Not copied: a download serves what the file holds now.
  write_file(local / "report.pdf", "%PDF-1.4 changed afterwards");
  auto dl = f.server.get("/api/file/" + pdf_id, {{"Authorization", f.server.bearer()}});
  EXPECT_EQ(dl.status, 200);
  EXPECT_EQ(dl.body, "%PDF-1.4 changed afterwards");

  // The same file again is a new record.
  auto again = ok(call(f.ctx, "share_local_files", R"({"paths":[)" + json_str(paths[3]) + "]}")).as_object();
  // Sharing the same path twice yields a second record with a new id.
  EXPECT_NE(again.at("added").as_array()[0].at("id"), pdf_id.c_str());
}

// link-to-link reaches data.bin through two links. folder-link, dangling and pipe-link are judged
// by what they point at: a folder, nothing and a pipe.
TEST(ShareLocalFiles, LinksAreFollowed) {
  Fixture f;
  TempDir local("harbolite-local");
  write_file(local / "data.bin", "target bytes");
  fs::create_directory(local / "folder");
  fs::create_symlink(local / "data.bin", local / "link.pdf");
  fs::create_symlink(local / "link.pdf", local / "link-to-link");
  fs::create_directory_symlink(local / "folder", local / "folder-link");
  fs::create_symlink(local / "gone", local / "dangling");
  ::mkfifo((local / "pipe").c_str(), 0600);
  fs::create_symlink(local / "pipe", local / "pipe-link");

  std::vector<std::string> paths{(local / "link.pdf").string(), (local / "link-to-link").string(),
                                 (local / "folder-link").string(), (local / "dangling").string(),
                                 (local / "pipe-link").string()};
  std::string args = R"({"paths":[)";
  for (std::size_t i = 0; i < paths.size(); ++i) args += (i ? "," : "") + json_str(paths[i]);
  args += "]}";
  auto r = ok(call(f.ctx, "share_local_files", args)).as_object();

  auto& skipped = r.at("skipped").as_array();
  ASSERT_EQ(skipped.size(), 3u) << json::serialize(r);
  EXPECT_EQ(skipped[0].at("path"), paths[2].c_str());
  EXPECT_EQ(skipped[0].at("reason"), "暂不支持目录（请先打包为 zip 等单文件）");
  EXPECT_EQ(skipped[1].at("path"), paths[3].c_str());
  EXPECT_EQ(skipped[1].at("reason"), "文件不存在或不可访问");
  EXPECT_EQ(skipped[2].at("path"), paths[4].c_str());
  EXPECT_EQ(skipped[2].at("reason"), "不是常规文件");

  // Listed under the link's own name and type, with the target's size; the
  // record keeps the link's path, so a download serves the target's bytes.
  auto& added = r.at("added").as_array();
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].at("name"), "link.pdf");
  EXPECT_EQ(added[1].at("name"), "link-to-link");
  for (std::size_t i = 0; i < 2; ++i) {
    // 12 is the length of "target bytes", which is the target's size rather than the link's.
    EXPECT_EQ(added[i].at("size").to_number<std::uint64_t>(), 12u);
    std::string id(added[i].at("id").as_string());
    auto rec = f.server.state()->registry()->find_file(id);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->path, paths[i]);
    auto dl = f.server.get("/api/file/" + id, {{"Authorization", f.server.bearer()}});
    EXPECT_EQ(dl.status, 200);
    EXPECT_EQ(dl.body, "target bytes");
  }
  // The MIME type follows the link's name: link.pdf gives application/pdf even though its target
  // is data.bin holding plain bytes.
  EXPECT_EQ(f.server.state()->registry()->find_file(std::string(added[0].at("id").as_string()))->mime,
            "application/pdf");
}

// Root reads every file whatever its mode, so as root the host is played by
// "nobody" (the effective user only, for the one call); the folders on the
// way stay open to it, so it sees the files it may not read.
TEST(ShareLocalFiles, FilesTheHostCannotReadAreRefused) {
  Fixture f;
  TempDir local("harbolite-local");
  // Mode 711 gives the owner full access, while others may pass through the folder but not list
  // it.
  fs::permissions(local.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  write_file(local / "mode-000.txt", "secret");
  // Mode 000 denies reading even to the owner, so this case works without root.
  fs::permissions(local / "mode-000.txt", fs::perms::none);
  write_file(local / "owner-only.txt", "another user's");
  fs::permissions(local / "owner-only.txt", fs::perms::owner_read | fs::perms::owner_write);
  const bool as_root = ::geteuid() == 0;
  std::vector<std::string> paths{(local / "mode-000.txt").string()};
  // owner-only.txt is readable by its owner, so only the root run, which acts as another user, can
  // test it.
  if (as_root) paths.push_back((local / "owner-only.txt").string());
  std::string args = R"({"paths":[)";
  for (std::size_t i = 0; i < paths.size(); ++i) args += (i ? "," : "") + json_str(paths[i]);
  args += "]}";

  if (as_root) {
    // Only the effective user changes, so seteuid(0) can take root back afterwards.
    ASSERT_EQ(::seteuid(65534), 0);
  }
  auto answer = call(f.ctx, "share_local_files", args);
  if (as_root) {
    // Root is restored before any check on the answer, so a failed assertion cannot leave later
    // tests running as another user.
    ASSERT_EQ(::seteuid(0), 0);
  }

  auto r = ok(answer).as_object();
  EXPECT_TRUE(r.at("added").as_array().empty()) << json::serialize(r);
  auto& skipped = r.at("skipped").as_array();
  ASSERT_EQ(skipped.size(), paths.size()) << json::serialize(r);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(skipped[i].at("path"), paths[i].c_str());
    // An unreadable file gets the same reason as a missing one.
    EXPECT_EQ(skipped[i].at("reason"), "文件不存在或不可访问");
  }
  EXPECT_TRUE(drain(*f.events).empty());
  EXPECT_TRUE(f.server.state()->registry()->files().empty());
}

TEST(RevealSharedFile, CanonicalPathToTheFileManager) {
  Fixture f;
  TempDir local("harbolite-local");
  write_file(local / "a.txt", "a");
  // via is a link to the folder itself, so the shared path passes through a link.
  fs::create_directory_symlink(local.path(), local / "via");
  auto shared =
      ok(call(f.ctx, "share_local_files", R"({"paths":[)" + json_str((local / "via" / "a.txt").string()) + "]}"));
  std::string id(shared.at("added").as_array()[0].at("id").as_string());

  EXPECT_TRUE(ok(call(f.ctx, "reveal_shared_file", R"({"id":")" + id + "\"}")).is_null());
  ASSERT_EQ(f.desktop.revealed.size(), 1u);
  // The file manager is handed the canonical path with the link resolved, not the path as it was
  // shared.
  EXPECT_EQ(f.desktop.revealed[0], fs::canonical(local / "a.txt").string());

  EXPECT_EQ(err(call(f.ctx, "reveal_shared_file", R"({"id":"nope"})")), "记录不存在");

  commands::CommandContext headless{f.server.slot(), {}, nullptr};
  // With no desktop, reveal fails with an open-failure prefix instead of reporting a success.
  EXPECT_TRUE(err(call(headless, "reveal_shared_file", R"({"id":")" + id + "\"}")).starts_with("打开失败: "));

  fs::remove(local / "a.txt");
  // Once the file is gone, reveal reports it moved or deleted, yet the record is kept.
  EXPECT_EQ(err(call(f.ctx, "reveal_shared_file", R"({"id":")" + id + "\"}")), "文件已被移动或删除");
  EXPECT_TRUE(f.server.state()->registry()->find_file(id)) << "the record stays shared";
}

// Clean-up looks only into folders directly under the upload folder whose names are 16 ASCII
// letters, digits, '_' or '-'. Within them it considers only regular files at the top level that
// no record or live upload knows.
TEST(CleanupOrphans, OnlyIdFoldersAndOnlyUnknownFiles) {
  Fixture f;
  const fs::path up = f.server.upload_dir();
  auto make = [&](const fs::path& rel, std::string_view bytes) {
    fs::create_directories((up / rel).parent_path());
    write_file(up / rel, bytes);
  };
  // Never looked at: wrong folder names, files at the top, deeper levels, links.
  make("abcdefghijklmno/x", "15");
  make("abcdefghijklmnopq/x", "17");
  make("abcdefghijklmn.p/x", "dot");
  make("abcdefghijklm\xC3\xA9p/x", "non-ascii");  // 16 bytes, one letter not ASCII
  make("top-level.bin", "top");
  make("DeepDeepDeepDeep/inner/x", "deep");
  fs::create_directories(up / "LinkLinkLinkLink");
  fs::create_symlink(up / "top-level.bin", up / "LinkLinkLinkLink" / "link");
  // Orphans: one alone in its folder, one beside a shared file.
  make("AloneAloneAlone1/orphan.bin", "12345");
  make("SharedShared_-01/left.bin", "123");
  make("SharedShared_-01/kept.txt", "kept");
  // kept.txt is shared in place, so its record makes it known, while left.bin beside it is an
  // orphan.
  ok(call(f.ctx, "share_local_files",
          R"({"paths":[)" + json_str((up / "SharedShared_-01" / "kept.txt").string()) + "]}"));
  // A live chunked upload's partial file is known.
  auto init =
      f.server.post_json("/api/upload/init", R"({"name":"big.bin","size":10})", {{"Authorization", f.server.bearer()}});
  ASSERT_EQ(init.status, 200) << init.body;

  // Paths are compared by file name only, because the folder id of the partial file is not known
  // in advance.
  auto items_of = [](const json::value& v) {
    std::set<std::string> names;
    for (const auto& i : v.at("items").as_array())
      names.insert(fs::path(std::string(i.at("path").as_string())).filename());
    return names;
  };
  auto dry = ok(call(f.ctx, "cleanup_orphans", R"({"dryRun":true})"));
  EXPECT_EQ(items_of(dry), (std::set<std::string>{"orphan.bin", "left.bin"})) << json::serialize(dry);
  // 8 bytes is "12345" plus "123".
  EXPECT_EQ(dry.at("totalSize").to_number<std::uint64_t>(), 8u);
  EXPECT_FALSE(dry.at("removed").as_bool());
  // A second dry run gives an identical answer, showing that nothing was removed.
  EXPECT_EQ(ok(call(f.ctx, "cleanup_orphans", R"({"dryRun":true})")), dry) << "a dry run deletes nothing";

  // After a restart the upload record is gone (it lives in memory) and its partial file is an orphan.
  f.server.restart();
  auto after = ok(call(f.ctx, "cleanup_orphans", R"({"dryRun":false})"));
  EXPECT_EQ(items_of(after), (std::set<std::string>{"orphan.bin", "left.bin", "big.bin.partial"}));
  EXPECT_TRUE(after.at("removed").as_bool());
  // A folder whose only file was removed goes too, while a folder that still holds a shared file
  // stays.
  EXPECT_FALSE(fs::exists(up / "AloneAloneAlone1")) << "a folder goes with its last orphan";
  EXPECT_FALSE(fs::exists(up / "SharedShared_-01" / "left.bin"));
  EXPECT_TRUE(fs::exists(up / "SharedShared_-01" / "kept.txt"));
  // symlink_status checks the link itself rather than following it to its target.
  for (auto rel : {"abcdefghijklmno/x", "abcdefghijklmnopq/x", "abcdefghijklmn.p/x", "top-level.bin",
                   "DeepDeepDeepDeep/inner/x", "LinkLinkLinkLink/link"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(up / rel))) << rel;
  EXPECT_TRUE(fs::exists(up / "abcdefghijklm\xC3\xA9p/x"));
  // A second real run finds nothing left.
  EXPECT_EQ(ok(call(f.ctx, "cleanup_orphans", R"({"dryRun":false})")).at("items").as_array().size(), 0u);

  fs::remove_all(up);
  // With the upload folder gone the answer is a read error. With no upload folder configured, it
  // is the not-configured error.
  EXPECT_TRUE(err(call(f.ctx, "cleanup_orphans", R"({"dryRun":true})")).starts_with("读取目录失败: "));
  auto cfg = f.server.config();
  cfg.upload_dir = "";
  f.server.state()->set_config(cfg);
  EXPECT_EQ(err(call(f.ctx, "cleanup_orphans", R"({"dryRun":true})")), "uploadDir 未配置");
}

// With an empty server slot, every command that needs the server answers the not-running error,
// the access-log commands included.
TEST(ShareCommands, NeedARunningServerAndWellFormedArguments) {
  ServerSlot empty;
  FakeDesktop desktop;
  desktop.text = "t";
  commands::CommandContext ctx{empty, {}, &desktop};
  // Each command gets arguments that are well formed, so the only failure left to report is the
  // missing server.
  for (auto [name, args] : std::initializer_list<std::pair<const char*, const char*>>{
           {"share_clipboard", "{}"},
           {"share_local_files", R"({"paths":[]})"},
           {"reveal_shared_file", R"({"id":"x"})"},
           {"cleanup_orphans", R"({"dryRun":true})"},
           {"list_audit_logs", "{}"},
           {"clear_audit_logs", "{}"},
       }) {
    EXPECT_EQ(err(call(ctx, name, args)), "服务未运行") << name;
  }
  // A key missing or of the wrong type is refused before the body runs, naming the key.
  for (auto [name, args, key] : std::initializer_list<std::tuple<const char*, const char*, const char*>>{
           {"share_local_files", "{}", "paths"},
           {"share_local_files", R"({"paths":"a"})", "paths"},
           {"share_local_files", R"({"paths":["a",1]})", "paths"},
           {"reveal_shared_file", R"({"id":5})", "id"},
           {"cleanup_orphans", R"({"dryRun":"yes"})", "dryRun"},
           {"update_tray_status", R"({"running":true})", "shareUrl"},
           {"update_tray_status", R"({"shareUrl":""})", "running"},
           {"set_auto_start", "{}", "enabled"},
           {"list_audit_logs", R"({"limit":"5"})", "limit"},
           {"list_audit_logs", R"({"limit":1,"offset":1.5})", "offset"},
       }) {
    // These calls also use the empty slot, so argument types are checked before the server is. The
    // message names the key in backticks and the command. A non-integer offset such as 1.5 is
    // refused just as a string limit is.
    auto e = err(call(ctx, name, args));
    EXPECT_NE(e.find(std::string("`") + key + "`"), std::string::npos) << name << " " << args << ": " << e;
    EXPECT_NE(e.find(name), std::string::npos) << e;
  }
  // Command names are case-sensitive, and an unknown name is echoed back in the answer.
  EXPECT_EQ(err(call(ctx, "Share_Clipboard")), "command Share_Clipboard not found");
}

TEST(CleanupOrphans, AnUploadStillStreamingIsNotAnOrphan) {
  Fixture f;
  // The 4 MiB body is sent in two halves. Content-Length covers the whole body, so after the first
  // 2 MiB the server keeps waiting and the upload stays in progress.
  std::string data(4 * 1024 * 1024, 'u');
  const std::string head = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n";
  const std::string tail = "\r\n--B--\r\n";
  HttpConnection c(f.server.port());
  c.send_raw("POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + f.server.bearer() +
             "\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: " +
             std::to_string(head.size() + data.size() + tail.size()) + "\r\n\r\n" + head +
             data.substr(0, 2 * 1024 * 1024));
  fs::path streaming;
  // Polls until big.bin appears anywhere under the upload folder. The error_code form stops a
  // folder that changes mid-walk from throwing. If the wait fails, the server's reply is read to
  // explain why.
  ASSERT_TRUE(wait_until([&] {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(f.server.upload_dir(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename() == "big.bin") streaming = it->path();
    }
    return !streaming.empty();
  })) << "the upload never reached the disk: "
      << c.read_until_close(std::chrono::milliseconds(500));

  // A real clean-up run during the upload lists nothing and leaves the growing file in place.
  auto r = ok(call(f.ctx, "cleanup_orphans", R"({"dryRun":false})"));
  EXPECT_TRUE(r.at("items").as_array().empty()) << json::serialize(r);
  EXPECT_TRUE(fs::exists(streaming));

  // The rest of the body completes the upload, which must answer 200 and register exactly one file
  // whose download equals all 4 MiB.
  c.send_raw(data.substr(2 * 1024 * 1024) + tail);
  auto resp = c.read_response();
  ASSERT_TRUE(resp);
  ASSERT_EQ(resp->status, 200) << resp->body;
  auto files = f.server.state()->registry()->files();
  ASSERT_EQ(files.size(), 1u);
  auto dl = f.server.get("/api/file/" + files[0]->id, {{"Authorization", f.server.bearer()}});
  EXPECT_EQ(dl.status, 200);
  EXPECT_EQ(dl.body, data) << "the upload kept every byte";
}
