// The portable file layer and the seam functions the core calls, on Windows:
// UTF-8 names, offsets, renames and removals of held files, what is open.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/file_io.hpp"
#include "platform/platform.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace harbolite;
using harbolite::testing::TempDir;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(WindowsFileLayer, Utf8NamesReachTheFileSystemAsUtf16) {
  TempDir dir;
  const std::string name = "数据 ünïcode 😀.bin";
  const fs::path p = dir.path() / io::u8path(name);
  EXPECT_EQ(p.filename().native(), L"数据 ünïcode \U0001F600.bin");
  EXPECT_EQ(io::u8text(p.filename()), name);

  FdGuard f(io::open(p, io::OpenFor::write_new, 0644));
  ASSERT_TRUE(f) << errno;
  // Created exclusively: a second create of the same name is refused.
  EXPECT_EQ(io::open(p, io::OpenFor::write_new, 0644), -1);
  EXPECT_EQ(errno, EEXIST);
  ASSERT_EQ(io::write(f.get(), "abc", 3), 3);
  ASSERT_EQ(f.close(), 0);
  auto listed = fs::directory_iterator(dir.path())->path().filename();
  EXPECT_EQ(io::u8text(listed), name);
  EXPECT_EQ(read_file(p), "abc");
}

TEST(WindowsFileLayer, OffsetsExtendAndReadPastTheEnd) {
  TempDir dir;
  const fs::path p = dir / "parts";
  FdGuard f(io::open(p, io::OpenFor::write_replace));
  ASSERT_TRUE(f);
  // Read through a handle of its own, as a completed upload is.
  FdGuard r(io::open(p, io::OpenFor::read));
  ASSERT_TRUE(r);
  // Space first (Wine cannot reserve it and says so; the length still comes).
  if (io::fallocate(f.get(), 10) != 0) {
    EXPECT_TRUE(errno == EOPNOTSUPP || errno == ENOSYS) << errno;
    ASSERT_EQ(io::set_length(f.get(), 10), 0);
  }
  io::FileInfo info;
  ASSERT_EQ(io::file_info(r.get(), info), 0);
  EXPECT_TRUE(info.regular);
  EXPECT_EQ(info.size, 10u);
  // Out of order, as chunks arrive.
  ASSERT_EQ(io::pwrite(f.get(), "world", 5, 5), 5);
  ASSERT_EQ(io::pwrite(f.get(), "hello", 5, 0), 5);
  char buf[16] = {};
  EXPECT_EQ(io::pread(r.get(), buf, sizeof buf, 3), 7);
  EXPECT_EQ(std::string(buf, 7), "loworld");
  EXPECT_EQ(io::pread(r.get(), buf, sizeof buf, 10), 0);
  EXPECT_EQ(io::pread(r.get(), buf, sizeof buf, 1000), 0);
  EXPECT_EQ(io::pwrite(f.get(), "x", 1, -1), -1);
}

TEST(WindowsFileLayer, HeldFilesCanBeRenamedAndRemovedAsOnLinux) {
  TempDir dir;
  const fs::path partial = dir / "a.bin.partial", final_path = dir / "a.bin";
  { std::ofstream(partial, std::ios::binary) << "data"; }
  FdGuard hold(io::open(partial, io::OpenFor::read));
  ASSERT_TRUE(hold);

  // The open file is known to the orphan scan, by its canonical path, until
  // closed. (Checked before the rename: Wine keeps reporting a renamed
  // handle under its old name, Windows gives the new one.)
  auto canonical = platform::canonical_path(partial);
  ASSERT_TRUE(canonical) << canonical.error();
  auto open_now = platform::files_open_in_this_process();
  EXPECT_NE(std::find(open_now.begin(), open_now.end(), *canonical), open_now.end()) << io::u8text(*canonical);

  std::error_code ec;
  fs::rename(partial, final_path, ec);
  EXPECT_FALSE(ec) << ec.message();
  char buf[8] = {};
  EXPECT_EQ(io::pread(hold.get(), buf, sizeof buf, 0), 4);
  hold.reset();
  open_now = platform::files_open_in_this_process();
  EXPECT_TRUE(open_now.empty()) << io::u8text(open_now.front());

  FdGuard again(io::open(final_path, io::OpenFor::read));
  ASSERT_TRUE(again);
  fs::remove(final_path, ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST(WindowsFileLayer, FoldersAndMissingFilesAreNoFiles) {
  TempDir dir;
  EXPECT_EQ(io::open(dir.path(), io::OpenFor::read), -1);
  EXPECT_EQ(io::open(dir / "missing", io::OpenFor::read), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(io::stat_ok(dir / "missing"));
  EXPECT_TRUE(io::stat_ok(dir.path()));
  fs::create_directory(dir / "empty");
  EXPECT_EQ(io::rmdir(dir / "empty"), 0);
  EXPECT_EQ(io::rmdir(dir / "empty"), -1);
}

TEST(WindowsSeam, LocalFileInfoAndEntryKinds) {
  TempDir dir;
  { std::ofstream(dir / "f.txt", std::ios::binary) << "12345"; }
  fs::create_directory(dir / "sub");

  auto file = platform::local_file_info(dir / "f.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->kind, platform::NodeKind::regular);
  EXPECT_EQ(file->size, 5u);
  auto folder = platform::local_file_info(dir / "sub");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->kind, platform::NodeKind::directory);
  EXPECT_FALSE(platform::local_file_info(dir / "missing"));
  EXPECT_FALSE(platform::local_file_info(fs::path()));

  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(platform::entry_kind(e),
              e.path().filename() == "sub" ? platform::NodeKind::directory : platform::NodeKind::regular);
  }
}
