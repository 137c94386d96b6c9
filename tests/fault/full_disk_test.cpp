// A full disk under the upload folder: a small tmpfs. Uploads that do not fit
// fail with their own texts, nothing half-written is registered, and the
// server goes on serving; with a reserve set it refuses before writing.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <set>

#include <boost/json/parse.hpp>

#include "fault/fault_support.hpp"
#include "support/temp_dir.hpp"

using namespace harbolite::fault;
using harbolite::testing::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::uint64_t kChunk = 262'144;

// A tmpfs of a few MiB, unmounted and removed however the test ends.
class TmpfsMount {
 public:
  static std::expected<std::unique_ptr<TmpfsMount>, std::string> make(std::size_t mib) {
    if (::geteuid() != 0) return std::unexpected("mounting a tmpfs needs root");
    std::string tmpl = (fs::temp_directory_path() / "harbolite-fault-tmpfs-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return std::unexpected("mkdtemp failed");
    std::string opts = "size=" + std::to_string(mib) + "m";
    if (::mount("tmpfs", tmpl.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
      int err = errno;
      ::rmdir(tmpl.c_str());
      return std::unexpected(std::string("mount tmpfs failed: ") + std::strerror(err));
    }
    return std::unique_ptr<TmpfsMount>(new TmpfsMount(tmpl));
  }
  ~TmpfsMount() {
    ::umount2(path_.c_str(), MNT_DETACH);
    ::rmdir(path_.c_str());
  }
  const fs::path& path() const { return path_; }

 private:
  explicit TmpfsMount(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

std::uint64_t free_bytes(const fs::path& p) {
  struct statvfs sv {};
  if (::statvfs(p.c_str(), &sv) != 0) return 0;
  return static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

struct Made {
  std::string name;
  std::uint64_t seed = 0;
  std::size_t size = 0;
};

// The files the test expects to be shared, by id.
using Expected = std::map<std::string, Made>;

std::string uploaded_id(const HttpResponse& res, std::size_t at = 0) {
  boost::system::error_code ec;
  auto v = boost::json::parse(res.body, ec);
  if (ec || !v.is_object()) return {};
  auto* up = v.as_object().if_contains("uploaded");
  if (!up || !up->is_array() || up->as_array().size() <= at) return {};
  return std::string(up->as_array()[at].at("id").as_string());
}

// Problems with the catalogue: anything listed that is not expected, anything
// expected that is missing, and any file whose bytes are not whole.
std::vector<std::string> catalogue_problems(const Send& send, const fs::path& upload_dir, const Expected& expected) {
  std::vector<std::string> out;
  auto listing = parse_listing(send("GET", "/api/list", {}, {}));
  if (!listing) return {listing.error()};
  for (const auto& b : broken_files(*listing, upload_dir)) out.push_back(b);
  for (const auto& f : listing->files)
    if (!expected.count(f.id))
      out.push_back("unexpected listed file " + f.id + " " + f.name + " (" + std::to_string(f.size) + " bytes)");
  for (const auto& [id, m] : expected) {
    const ListedFile* f = listing->file(id);
    if (!f) {
      out.push_back("expected file " + m.name + " is not listed");
    } else if (f->size != m.size || !file_holds_pattern(upload_dir / id / m.name, m.seed, m.size)) {
      out.push_back("file " + m.name + " is not whole");
    }
  }
  return out;
}

// Uploads one small file each way and adds them to what is expected.
void upload_small_files(const Send& send, Expected& expected, std::string_view tag, std::uint64_t seed) {
  Made one{"one-" + std::string(tag) + ".bin", seed, 200 * kKiB + 13};
  auto res = post_multipart(send, {{one.name, "application/octet-stream", pattern_bytes(one.seed, one.size)}});
  ASSERT_EQ(res.status, 200) << res.body;
  expected[uploaded_id(res)] = one;

  Made chunked{"chunked-" + std::string(tag) + ".bin", seed + 1, 3 * kChunk + 77};
  auto out = chunked_upload(send, chunked.name, pattern_bytes(chunked.seed, chunked.size), kChunk);
  ASSERT_EQ(out.stage, "done") << out.res.status << " " << out.res.body;
  expected[out.file_id] = chunked;
}

// A chunked upload that cannot fit: refused at the preallocation, or, where
// the file system only sets the length, at the first chunk the disk cannot
// take. Either way no file comes of it; an opened upload is cancelled.
void expect_chunked_upload_fails_for_space(const Send& send, std::string_view name, std::size_t size) {
  auto out = chunked_upload(send, name, pattern_bytes(99, size), kChunk);
  std::cout << "[ fault    ] " << name << " failed at " << out.stage << ": " << out.res.body << "\n";
  if (out.stage == "init") {
    EXPECT_EQ(out.res.status, 500) << out.res.body;
    EXPECT_TRUE(starts_with(out.res.body, "preallocate: ")) << out.res.body;
  } else {
    ASSERT_TRUE(starts_with(out.stage, "chunk ")) << out.stage << ": " << out.res.status << " " << out.res.body;
    EXPECT_EQ(out.res.status, 500) << out.res.body;
    EXPECT_TRUE(starts_with(out.res.body, "stream write: ")) << out.res.body;
    auto complete = send("POST", "/api/upload/" + out.upload_id + "/complete", {}, {});
    EXPECT_EQ(complete.status, 400) << complete.body;
    EXPECT_TRUE(starts_with(complete.body, "分片未全部到达：")) << complete.body;
    EXPECT_EQ(send("DELETE", "/api/upload/" + out.upload_id, {}, {}).status, 204);
  }
}

}  // namespace

TEST(FaultFullDisk, UploadsLargerThanTheDiskFailCleanlyAndTheServerGoesOn) {
  auto mnt = TmpfsMount::make(8);
  if (!mnt) GTEST_SKIP() << mnt.error();
  const fs::path up = (*mnt)->path();
  TempDir data("harbolite-fault-data");
  Expected expected;
  {
    HeadlessProcess host(data.path());
    auto started = host.start_server(app_config(up, 0));
    ASSERT_TRUE(started) << started.error();
    const std::uint16_t port = started->port;
    Send send = streaming_sender(port);

    upload_small_files(send, expected, "before", 1);

    // Larger than the whole volume, on a nearly empty disk.
    expect_chunked_upload_fails_for_space(send, "too-big-chunked.bin", 12 * kMiB);
    for (const auto& p : catalogue_problems(send, up, expected)) ADD_FAILURE() << "after the chunked failure: " << p;

    // The first part fits and stays shared; the second runs out of space.
    Made fits{"fits.bin", 3, 512 * kKiB};
    auto res = post_multipart(send, {{fits.name, "application/octet-stream", pattern_bytes(fits.seed, fits.size)},
                                     {"huge.bin", "application/octet-stream", pattern_bytes(4, 12 * kMiB)}});
    EXPECT_EQ(res.status, 500) << res.body;
    EXPECT_TRUE(starts_with(res.body, "write: ")) << res.body;
    auto listing = parse_listing(send("GET", "/api/list", {}, {}));
    ASSERT_TRUE(listing) << listing.error();
    for (const auto& f : listing->files)
      if (f.name == fits.name) expected[f.id] = fits;
    for (const auto& p : catalogue_problems(send, up, expected)) ADD_FAILURE() << "after the multipart failure: " << p;
    EXPECT_LT(free_bytes(up), 1 * kMiB) << "the failed part should have filled the disk";

    // The disk is full now: even small uploads fail, each with its own text.
    res = post_multipart(send, {{"small-on-full.bin", "application/octet-stream", pattern_bytes(5, 1 * kMiB)}});
    EXPECT_EQ(res.status, 500) << res.body;
    EXPECT_TRUE(starts_with(res.body, "write: ")) << res.body;
    expect_chunked_upload_fails_for_space(send, "small-chunked-on-full.bin", 1 * kMiB + 3);
    for (const auto& p : catalogue_problems(send, up, expected)) ADD_FAILURE() << "on the full disk: " << p;

    // Everything that does not need the upload folder's space still works.
    auto ping = send("GET", "/api/ping", {}, {});
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(ping.body, "pong");
    auto text = post_text(send, "written while the disk is full");
    EXPECT_EQ(text.status, 200) << text.body;
    const auto& [some_id, some] = *expected.begin();
    auto download = send("GET", "/api/file/" + some_id, {}, {});
    EXPECT_EQ(download.status, 200);
    EXPECT_TRUE(download.body == pattern_bytes(some.seed, some.size)) << "download on a full disk differs";

    // The host's clean-up of orphans: every folder that holds no shared file.
    listing = parse_listing(send("GET", "/api/list", {}, {}));
    ASSERT_TRUE(listing) << listing.error();
    ASSERT_EQ(listing->texts.size(), 1u);
    EXPECT_EQ(listing->texts[0].content, "written while the disk is full");
    std::vector<fs::path> orphans;
    for (const auto& e : fs::directory_iterator(up))
      if (!listing->file(e.path().filename().string())) orphans.push_back(e.path());
    EXPECT_FALSE(orphans.empty()) << "the failed one-shot parts leave their folders for the clean-up";
    for (const auto& o : orphans) fs::remove_all(o);
    EXPECT_GT(free_bytes(up), 6 * kMiB);

    upload_small_files(send, expected, "after", 10);
    for (const auto& p : catalogue_problems(send, up, expected)) ADD_FAILURE() << "after space was freed: " << p;
    EXPECT_EQ(host.finish(), 0) << host.log_text();
  }

  // Nothing that failed was stored for the next start either.
  HeadlessProcess host(data.path());
  auto started = host.start_server(app_config(up, 0));
  ASSERT_TRUE(started) << started.error();
  for (const auto& p : catalogue_problems(streaming_sender(started->port), up, expected))
    ADD_FAILURE() << "after a restart: " << p;
  EXPECT_EQ(host.finish(), 0) << host.log_text();
}

TEST(FaultFullDisk, ReserveRefusesWith507BeforeAnythingIsWritten) {
  auto mnt = TmpfsMount::make(8);
  if (!mnt) GTEST_SKIP() << mnt.error();
  const fs::path up = (*mnt)->path();
  TempDir data("harbolite-fault-data");
  HeadlessProcess host(data.path());
  auto started = host.start_server(app_config(up, 4));
  ASSERT_TRUE(started) << started.error();
  Send send = streaming_sender(started->port);

  // 4 MiB reserve + 5 MiB on an empty 8 MiB volume.
  auto res = post_multipart(send, {{"five.bin", "application/octet-stream", pattern_bytes(1, 5 * kMiB)}});
  EXPECT_EQ(res.status, 507) << res.body;
  EXPECT_TRUE(starts_with(res.body, "磁盘空间不足：剩余 ")) << res.body;
  EXPECT_NE(res.body.find("需至少 4 MB 预留 + 文件 5.0 MB"), std::string::npos) << res.body;
  auto out = chunked_upload(send, "five-chunked.bin", pattern_bytes(2, 5 * kMiB), kChunk);
  EXPECT_EQ(out.stage, "init");
  EXPECT_EQ(out.res.status, 507) << out.res.body;
  EXPECT_TRUE(starts_with(out.res.body, "磁盘空间不足：剩余 ")) << out.res.body;
  EXPECT_NE(out.res.body.find("需至少 4 MB 预留 + 文件 5.0 MB"), std::string::npos) << out.res.body;
  EXPECT_TRUE(fs::is_empty(up)) << "a refused upload must not leave folders";

  // What fits beside the reserve goes through.
  Expected expected;
  upload_small_files(send, expected, "beside-reserve", 3);
  for (const auto& p : catalogue_problems(send, up, expected)) ADD_FAILURE() << p;
  EXPECT_EQ(host.finish(), 0) << host.log_text();
}

// The data folder on a 1 MiB volume: the catalogue's rows stop fitting long
// before the uploads do. Whatever was answered is what is listed and what
// survives a restart: adds answered 200 and deletes answered 204 stick, the
// rest was refused with 507 (an add is then not listed, a delete leaves the
// item listed and downloadable).
TEST(FaultFullDisk, FullDatabaseRefusesWhatItCannotKeep) {
  auto mnt = TmpfsMount::make(1);
  if (!mnt) GTEST_SKIP() << mnt.error();
  TempDir data("harbolite-fault-data");
  TempDir uploads("harbolite-fault-uploads");
  fs::create_symlink((*mnt)->path(), data.path() / "com.harbolite.desktop");
  const fs::path local = uploads.path() / "local.txt";
  std::ofstream(local) << "shared in place";

  std::set<std::string> acknowledged;  // text ids answered 200 and not deleted with 204
  std::string kept_file;               // shared before the volume filled
  const std::string kept_bytes = pattern_bytes(7, 3000);
  std::string refusal;
  {
    HeadlessProcess host(data.path());
    auto started = host.start_server(app_config(uploads.path(), 0));
    ASSERT_TRUE(started) << started.error();
    Send send = streaming_sender(started->port);
    auto before = post_multipart(send, {{"before-full.bin", "application/octet-stream", kept_bytes}});
    ASSERT_EQ(before.status, 200) << before.body;
    kept_file = uploaded_id(before);
    for (int i = 0; i < 200; ++i) {
      auto res = post_text(send, std::string(10'000, static_cast<char>('a' + i % 26)) + std::to_string(i));
      if (res.status == 200) {
        acknowledged.insert(std::string(boost::json::parse(res.body).at("id").as_string()));
        continue;
      }
      EXPECT_EQ(res.status, 507) << res.body;
      EXPECT_TRUE(starts_with(res.body, "persist: ")) << res.body;
      refusal = res.body;
    }
    std::cout << "[ fault    ] " << acknowledged.size() << " of 200 texts kept; refused with: " << refusal << "\n";
    ASSERT_FALSE(refusal.empty()) << "the volume should have filled";
    ASSERT_FALSE(acknowledged.empty());
    // Small rows may still fit where the large ones did not: fill what is left.
    bool full = false;
    for (int i = 0; i < 1000 && !full; ++i) {
      auto res = post_text(send, "small " + std::to_string(i));
      if (res.status == 200) {
        acknowledged.insert(std::string(boost::json::parse(res.body).at("id").as_string()));
        continue;
      }
      EXPECT_EQ(res.status, 507) << res.body;
      full = true;
    }
    ASSERT_TRUE(full) << "not even a small row should fit any more";

    // Files fail the same way, and a refused upload leaves no folder behind.
    auto res = post_multipart(send, {{"on-full.bin", "application/octet-stream", pattern_bytes(1, 1000)}});
    EXPECT_EQ(res.status, 507) << res.body;
    EXPECT_EQ(std::distance(fs::directory_iterator(uploads.path()), fs::directory_iterator()), 2)
        << "only local.txt and the file shared before";
    auto shared = host.call(R"({"cmd":"share_local_files","args":{"paths":[")" + local.string() + R"("]}})");
    EXPECT_NE(shared.find(R"("added":[])"), std::string::npos) << shared;
    EXPECT_NE(shared.find(R"("reason":"persist: )"), std::string::npos) << shared;

    // Deletes whose row cannot go are refused the same way, and the item stays.
    const HeaderList owner{{"Authorization", started->bearer()}};
    std::size_t refused_deletes = 0;
    const std::vector<std::string> some(
        acknowledged.begin(), std::next(acknowledged.begin(), std::min<std::size_t>(20, acknowledged.size())));
    for (const auto& id : some) {
      auto del = send("DELETE", "/api/text/" + id, owner, {});
      if (del.status == 204) {
        acknowledged.erase(id);
        continue;
      }
      ++refused_deletes;
      EXPECT_EQ(del.status, 507) << del.body;
      EXPECT_TRUE(starts_with(del.body, "persist: ")) << del.body;
    }
    auto del = send("DELETE", "/api/file/" + kept_file, owner, {});
    EXPECT_EQ(del.status, 507) << del.body;
    EXPECT_TRUE(starts_with(del.body, "persist: ")) << del.body;
    std::cout << "[ fault    ] " << refused_deletes << " of " << some.size() << " text deletes refused\n";
    EXPECT_GT(refused_deletes, 0u) << "the full volume should refuse deletes";

    auto listing = parse_listing(send("GET", "/api/list", {}, {}));
    ASSERT_TRUE(listing) << listing.error();
    std::set<std::string> listed;
    for (const auto& t : listing->texts) listed.insert(t.id);
    EXPECT_EQ(listed, acknowledged);
    ASSERT_EQ(listing->files.size(), 1u);
    EXPECT_EQ(listing->files[0].id, kept_file);
    EXPECT_EQ(host.finish(), 0) << host.log_text();
  }
  HeadlessProcess host(data.path());
  auto started = host.start_server(app_config(uploads.path(), 0));
  ASSERT_TRUE(started) << started.error();
  Send send = streaming_sender(started->port);
  auto listing = parse_listing(send("GET", "/api/list", {}, {}));
  ASSERT_TRUE(listing) << listing.error();
  std::set<std::string> listed;
  for (const auto& t : listing->texts) listed.insert(t.id);
  EXPECT_EQ(listed, acknowledged) << "after a restart";
  ASSERT_EQ(listing->files.size(), 1u) << "after a restart";
  EXPECT_EQ(listing->files[0].id, kept_file);
  auto download = send("GET", "/api/file/" + kept_file, {}, {});
  EXPECT_EQ(download.status, 200);
  EXPECT_TRUE(download.body == kept_bytes) << "the file whose delete was refused downloads whole";
  EXPECT_EQ(host.finish(), 0) << host.log_text();
}
