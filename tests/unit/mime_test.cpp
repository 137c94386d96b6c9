/*
 * Tests for media-type lookup. mime_for_extension matches a bare extension without regard to case
 * and gives nullopt for anything not in its table. guess_mime takes the text after the last dot of
 * the last path component and looks it up the same way, falling back to application/octet-stream
 * when there is no usable extension or it is unknown.
 */
#include "core/mime.hpp"

#include <gtest/gtest.h>

namespace harbolite {
namespace {

TEST(MimeTest, ExtensionTable) {
  // "JPG" and "PdF" show that lookup ignores case, and several extensions share one type, such as
  // jpg and jpeg.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"JPG", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"bmp", "image/bmp"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"pdf", "application/pdf"},
      {"txt", "text/plain"},
      {"html", "text/html"},
      {"htm", "text/html"},
      {"css", "text/css"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"xml", "text/xml"},
      {"csv", "text/csv"},
      {"md", "text/markdown"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"tar", "application/x-tar"},
      {"7z", "application/x-7z-compressed"},
      {"rar", "application/vnd.rar"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"flac", "audio/flac"},
      {"ogg", "audio/ogg"},
      {"m4a", "audio/mp4"},
      {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
      {"avi", "video/x-msvideo"},
      {"mkv", "video/x-matroska"},
      {"webm", "video/webm"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"wasm", "application/wasm"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"apk", "application/vnd.android.package-archive"},
      {"exe", "application/x-msdownload"},
      {"iso", "application/x-iso9660-image"},
      {"PdF", "application/pdf"},
  };
  for (auto [ext, type] : cases) {
    auto got = mime_for_extension(ext);
    ASSERT_TRUE(got.has_value()) << ext;
    EXPECT_EQ(*got, type) << ext;
  }
  // Input is not trimmed or stripped: a trailing space or a leading dot makes the lookup fail, as
  // does an empty or unknown extension.
  for (std::string_view unknown : {"", "zzz", "jpg ", ".jpg", "averyveryverylongextension"})
    EXPECT_FALSE(mime_for_extension(unknown).has_value()) << unknown;
}

// Only the last extension counts, so archive.tar.gz is gzip. A name ending in a dot has an empty
// extension and gets the fallback. In dir.d/file the dot comes before the last slash, so it is
// ignored. A non-ASCII stem does not get in the way.
TEST(MimeTest, GuessFromFileName) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"photo.JPG", "image/jpeg"},
      {"report.final.pdf", "application/pdf"},
      {"archive.tar.gz", "application/gzip"},
      {"README", "application/octet-stream"},
      {".bashrc", "application/octet-stream"},  // a leading dot starts no extension
      {".hidden.txt", "text/plain"},
      {"trailing.", "application/octet-stream"},
      {"data.unknownext", "application/octet-stream"},
      {"dir.d/file", "application/octet-stream"},  // only the last component counts
      {"dir/clip.mp4", "video/mp4"},
      {"", "application/octet-stream"},
      {"照片.png", "image/png"},
  };
  for (auto [name, type] : cases) EXPECT_EQ(guess_mime(name), type) << name;
}

}  // namespace
}  // namespace harbolite
