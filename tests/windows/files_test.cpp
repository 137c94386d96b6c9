/*
 * Tests the Windows file helpers: how attribute bits and reparse tags map to a file kind, how real
 * paths are classified, when the extended prefix may be stripped from a path, and canonical path
 * resolution. The table tests run on literal values alone. The others create files in a TempDir
 * and check the results against the filesystem.
 */
#include "support.hpp"

namespace win = harbolite::platform::win;
namespace fs = std::filesystem;

// Wine 8 cannot make symbolic links or junctions, so the link rules are
// checked on the attribute values the system would report for them.
TEST(ReparsePoints, DecidedOnAttributesAndTag) {
  // One expectation: the attribute bits and reparse tag handed to classify_attributes, and the
  // kind it must return for them.
  struct Case {
    DWORD attributes;
    DWORD tag;
    win::FileKind kind;
  };
  constexpr DWORD R = FILE_ATTRIBUTE_REPARSE_POINT, D = FILE_ATTRIBUTE_DIRECTORY;
  const Case cases[] = {
      {FILE_ATTRIBUTE_ARCHIVE, 0, win::FileKind::regular},
      {FILE_ATTRIBUTE_NORMAL, 0, win::FileKind::regular},
      {D, 0, win::FileKind::directory},
      {R, IO_REPARSE_TAG_SYMLINK, win::FileKind::link},          // file symbolic link
      {R | D, IO_REPARSE_TAG_SYMLINK, win::FileKind::link},      // folder symbolic link
      {R | D, IO_REPARSE_TAG_MOUNT_POINT, win::FileKind::link},  // junction
      {R, IO_REPARSE_TAG_DEDUP, win::FileKind::regular},         // deduplicated file: data, not a name
      {R, 0x8000001B /* app execution alias */, win::FileKind::regular},
      {R | D, 0x9000601A /* cloud placeholder */, win::FileKind::directory},
      {0, IO_REPARSE_TAG_SYMLINK, win::FileKind::regular},  // a tag without the attribute means nothing
      {D, IO_REPARSE_TAG_MOUNT_POINT, win::FileKind::directory},
  };
  // Attributes and tag are printed in hex on failure, so a failing row can be matched to its table
  // entry.
  for (const auto& c : cases) {
    EXPECT_EQ(win::classify_attributes(c.attributes, c.tag), c.kind) << std::hex << c.attributes << " " << c.tag;
  }
}

TEST(ReparsePoints, RealFilesAndFolders) {
  harbolite::wintest::TempDir tmp;
  fs::path file = tmp.path() / L"张 file.txt";
  harbolite::wintest::write_file(file, "x");
  EXPECT_EQ(win::file_kind(file), win::FileKind::regular);
  EXPECT_EQ(win::file_kind(tmp.path()), win::FileKind::directory);
  // A missing file gives an error rather than a kind. Its text must carry system code 2 in the
  // form system_message produces.
  auto missing = win::file_kind(tmp.path() / L"missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
  // An empty path must also be an error, not any kind.
  EXPECT_FALSE(win::file_kind(fs::path()).has_value());
}

TEST(CanonicalPath, ExtendedPrefixRemovedOnlyWhereTheRestStaysValid) {
  // Without its prefix this tail sits exactly at the longest length the table still strips. The
  // next row adds one "b" and must keep the prefix, so the pair pins the boundary.
  const std::wstring long_tail(259 - 3, L'a');  // "C:\" + 256 characters = 259
  harbolite::wintest::expect_each(
      {
          {L"\\\\?\\C:\\Users\\h\\a.txt", L"C:\\Users\\h\\a.txt"},
          {L"\\\\?\\C:\\", L"C:\\"},
          {L"\\\\?\\c:\\Zoë\\张.txt", L"c:\\Zoë\\张.txt"},
          {L"\\\\?\\UNC\\server\\share\\f.txt", L"\\\\server\\share\\f.txt"},
          {L"\\\\?\\C:\\" + long_tail, L"C:\\" + long_tail},
          {L"\\\\?\\C:\\" + long_tail + L"b", L"\\\\?\\C:\\" + long_tail + L"b"},  // over the legacy limit
          {L"\\\\?\\C:\\dir\\NUL.txt", L"\\\\?\\C:\\dir\\NUL.txt"},                // device names
          {L"\\\\?\\C:\\dir\\con", L"\\\\?\\C:\\dir\\con"},
          {L"\\\\?\\C:\\dir\\COM1", L"\\\\?\\C:\\dir\\COM1"},
          {L"\\\\?\\C:\\dir\\lpt9.log", L"\\\\?\\C:\\dir\\lpt9.log"},
          {L"\\\\?\\C:\\dir\\COM10", L"C:\\dir\\COM10"},  // not a device
          {L"\\\\?\\C:\\dir\\CONSOLE", L"C:\\dir\\CONSOLE"},
          {L"\\\\?\\C:\\trailing.", L"\\\\?\\C:\\trailing."},  // the legacy parser drops these
          {L"\\\\?\\C:\\trailing \\f", L"\\\\?\\C:\\trailing \\f"},
          {L"\\\\?\\C:\\a\\..\\b", L"\\\\?\\C:\\a\\..\\b"},
          {L"\\\\?\\C:\\a\\.\\b", L"\\\\?\\C:\\a\\.\\b"},
          {L"\\\\?\\C:\\a\\\\b", L"\\\\?\\C:\\a\\\\b"},
          {L"\\\\?\\C:\\a/b", L"\\\\?\\C:\\a/b"},
          {L"\\\\?\\C:\\a<b", L"\\\\?\\C:\\a<b"},
          {L"\\\\?\\C:\\dir\\", L"C:\\dir\\"},
          {L"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\x",
           L"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\x"},
          {L"\\\\?\\UNC\\server", L"\\\\?\\UNC\\server"},
          {L"\\\\?\\C:", L"\\\\?\\C:"},
          {L"C:\\plain", L"C:\\plain"},
      },
      [](const std::wstring& in) { return win::strip_extended_prefix(in); });
}

TEST(CanonicalPath, ResolvesToTheFileWithoutThePrefix) {
  harbolite::wintest::TempDir tmp;
  fs::create_directories(tmp.path() / L"sub");
  fs::path file = tmp.path() / L"Zoë 张.txt";
  harbolite::wintest::write_file(file, "x");
  // The path goes into sub and back out with "..", so the result must have collapsed that. It must
  // still name the same file, which fs::equivalent checks rather than comparing text.
  auto c = win::canonical_path(tmp.path() / L"sub" / L".." / L"Zoë 张.txt");
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_TRUE(c->is_absolute());
  EXPECT_FALSE(c->native().starts_with(L"\\\\?\\")) << win::narrow(c->native());
  EXPECT_EQ(c->filename(), fs::path(L"Zoë 张.txt"));
  EXPECT_TRUE(fs::equivalent(*c, file));

  // A file that does not exist must give an error with code 2, not a path.
  auto missing = win::canonical_path(tmp.path() / L"missing.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}
