/*
 * Checks the platform layer's folder lookups and free-space query against what Windows itself
 * reports. volume_free gives the reference figure that free_bytes_for_caller is compared with.
 */
#include "support.hpp"

#include "platform/platform.hpp"

namespace win = harbolite::platform::win;
namespace fs = std::filesystem;

namespace {

std::uint64_t volume_free(const fs::path& dir) {
  ULARGE_INTEGER available{};
  // Only the bytes available to the calling user are asked for. A failed call fails the test but
  // still returns the zero-initialised figure.
  EXPECT_TRUE(::GetDiskFreeSpaceExW(dir.c_str(), &available, nullptr, nullptr));
  return available.QuadPart;
}

}  // namespace

TEST(Folders, DataFolderIsTheRoamingAppDataOne) {
  auto dir = harbolite::platform::app_data_dir();
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->is_absolute());
  EXPECT_EQ(dir->filename(), fs::path(L"com.harbolite.desktop"));
  EXPECT_TRUE(fs::is_directory(dir->parent_path())) << dir->parent_path();
  std::wstring parent = dir->parent_path().native();
  EXPECT_TRUE(parent.ends_with(L"\\AppData\\Roaming")) << win::narrow(parent);
}

TEST(Folders, DownloadsFolder) {
  auto dir = win::downloads_dir();
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->is_absolute());
  EXPECT_EQ(dir->filename(), fs::path(L"Downloads"));
}

TEST(FreeSpace, EqualsTheVolumesFigure) {
  harbolite::wintest::TempDir tmp;
  fs::path nested = tmp.path() / L"子 folder";
  fs::create_directories(nested);
  // Other programs write to the same disk meanwhile: bracket the figure.
  std::uint64_t before = volume_free(tmp.path());
  auto got = harbolite::platform::free_bytes_for_caller(nested);
  std::uint64_t after = volume_free(tmp.path());
  ASSERT_TRUE(got);
  // This allows 256 MiB each way. With before = 10 GiB and after = 9.9 GiB, any result from about
  // 9.65 GiB to 10.25 GiB passes.
  constexpr std::uint64_t kSlack = 256ull << 20;
  EXPECT_GE(*got + kSlack, std::min(before, after));
  EXPECT_LE(*got, std::max(before, after) + kSlack);
  EXPECT_GT(*got, 0u);
}

TEST(FreeSpace, AVolumeThatCannotBeMeasuredGivesNothing) {
  // No drive is mapped to Q: in the test prefix.
  EXPECT_FALSE(harbolite::platform::free_bytes_for_caller(L"Q:\\nowhere"));
}
