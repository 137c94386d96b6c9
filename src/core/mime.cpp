/*
 * Maps file names to MIME type strings: file_extension takes the text after the last dot of the
 * last '/'-separated component, mime_for_extension lowercases it and binary-searches a
 * compile-time table sorted by extension, and guess_mime joins the two with kOctetStream as the
 * fallback. The returned views point into the table's string literals, which live for the whole
 * program.
 */
#include "core/mime.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace harbolite {

namespace {

// One table row; both views refer to string literals, so rows can sit in a constexpr array.
struct Entry {
  std::string_view ext;
  std::string_view type;
};

// Kept sorted by extension (checked at compile time below).
constexpr Entry kTable[] = {
    {"3g2", "video/3gpp2"},
    {"3gp", "video/3gpp"},
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"ai", "application/postscript"},
    {"aif", "audio/aiff"},
    {"aiff", "audio/aiff"},
    {"apk", "application/vnd.android.package-archive"},
    {"apng", "image/apng"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bat", "application/x-msdownload"},
    {"bin", "application/octet-stream"},
    {"bmp", "image/bmp"},
    {"bz", "application/x-bzip"},
    {"bz2", "application/x-bzip2"},
    {"c", "text/x-c"},
    {"cab", "application/vnd.ms-cab-compressed"},
    {"cc", "text/x-c"},
    {"cjs", "text/javascript"},
    {"conf", "text/plain"},
    {"cpp", "text/x-c"},
    {"crt", "application/x-x509-ca-cert"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"cxx", "text/x-c"},
    {"deb", "application/vnd.debian.binary-package"},
    {"dll", "application/x-msdownload"},
    {"dmg", "application/x-apple-diskimage"},
    {"doc", "application/msword"},
    {"docm", "application/vnd.ms-word.document.macroenabled.12"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"dot", "application/msword"},
    {"dotx", "application/vnd.openxmlformats-officedocument.wordprocessingml.template"},
    {"eml", "message/rfc822"},
    {"eot", "application/vnd.ms-fontobject"},
    {"eps", "application/postscript"},
    {"epub", "application/epub+zip"},
    {"exe", "application/x-msdownload"},
    {"flac", "audio/flac"},
    {"flv", "video/x-flv"},
    {"gif", "image/gif"},
    {"go", "text/x-go"},
    {"gz", "application/gzip"},
    {"h", "text/x-c"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"hpp", "text/x-c"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"ics", "text/calendar"},
    {"img", "application/octet-stream"},
    {"ini", "text/plain"},
    {"ipa", "application/octet-stream"},
    {"iso", "application/x-iso9660-image"},
    {"jar", "application/java-archive"},
    {"java", "text/x-java-source"},
    {"jfif", "image/jpeg"},
    {"jpe", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"key", "application/vnd.apple.keynote"},
    {"log", "text/plain"},
    {"m3u", "audio/x-mpegurl"},
    {"m3u8", "application/vnd.apple.mpegurl"},
    {"m4a", "audio/mp4"},
    {"m4v", "video/x-m4v"},
    {"markdown", "text/markdown"},
    {"md", "text/markdown"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mjs", "text/javascript"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"msi", "application/x-msi"},
    {"numbers", "application/vnd.apple.numbers"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/opus"},
    {"otf", "font/otf"},
    {"pages", "application/vnd.apple.pages"},
    {"pdf", "application/pdf"},
    {"pem", "application/x-pem-file"},
    {"php", "application/x-httpd-php"},
    {"pl", "text/x-perl"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"ps", "application/postscript"},
    {"psd", "image/vnd.adobe.photoshop"},
    {"py", "text/x-python"},
    {"rar", "application/vnd.rar"},
    {"rb", "text/x-ruby"},
    {"rpm", "application/x-rpm"},
    {"rs", "text/x-rust"},
    {"rtf", "application/rtf"},
    {"sh", "application/x-sh"},
    {"sql", "application/sql"},
    {"srt", "application/x-subrip"},
    {"svg", "image/svg+xml"},
    {"svgz", "image/svg+xml"},
    {"swf", "application/x-shockwave-flash"},
    {"tar", "application/x-tar"},
    {"tgz", "application/gzip"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"toml", "application/toml"},
    {"torrent", "application/x-bittorrent"},
    {"tsv", "text/tab-separated-values"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"vcf", "text/vcard"},
    {"vtt", "text/vtt"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"wma", "audio/x-ms-wma"},
    {"wmv", "video/x-ms-wmv"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xhtml", "application/xhtml+xml"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsm", "application/vnd.ms-excel.sheet.macroenabled.12"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "text/xml"},
    {"xz", "application/x-xz"},
    {"yaml", "application/yaml"},
    {"yml", "application/yaml"},
    {"zip", "application/zip"},
    {"zst", "application/zstd"},
};

// Strict < between neighbours proves both the order and the absence of a repeated extension at
// compile time; an entry added out of place stops the build.
constexpr bool table_sorted() {
  for (std::size_t i = 1; i < std::size(kTable); ++i)
    if (!(kTable[i - 1].ext < kTable[i].ext)) return false;
  return true;
}
static_assert(table_sorted(), "kTable must stay sorted and free of repeats");

// Size of the lookup buffer; longer input is refused before copying. Every extension in the table
// is shorter, the longest being "webmanifest" with 11 characters.
constexpr std::size_t kLongestExt = 16;

}  // namespace

std::optional<std::string_view> mime_for_extension(std::string_view ext) {
  // An empty extension (from "a.") or one over 16 characters cannot be in the table and returns
  // nullopt without a search.
  if (ext.empty() || ext.size() > kLongestExt) return std::nullopt;
  // Left uninitialised; only its first ext.size() bytes are written and viewed.
  std::array<char, kLongestExt> buf;
  for (std::size_t i = 0; i < ext.size(); ++i) {
    char c = ext[i];
    // Only ASCII A-Z are folded, so "PNG" finds image/png, while other bytes pass through
    // unchanged and match nothing that differs.
    buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view key(buf.data(), ext.size());
  // lower_bound finds the first row not less than the key; the equality check below rejects a key
  // that only falls between rows, such as "jp" landing on "jpe".
  auto it = std::lower_bound(std::begin(kTable), std::end(kTable), key,
                             [](const Entry& e, std::string_view k) { return e.ext < k; });
  if (it == std::end(kTable) || it->ext != key) return std::nullopt;
  return it->type;
}

std::optional<std::string_view> file_extension(std::string_view file_name) {
  // Only '/' separates components; a backslash stays part of the name.
  auto slash = file_name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  // ".." alone is a directory step, not a name with an empty extension.
  if (last == "..") return std::nullopt;
  auto dot = last.rfind('.');
  // dot == 0 is a leading dot, so ".bashrc" has no extension, while "a.tar.gz" gives "gz" and "a."
  // gives an empty view rather than nullopt.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return last.substr(dot + 1);
}

// E.g. "docs/Report.PDF" gives "application/pdf"; "README" and "x.unknown" give kOctetStream.
std::string guess_mime(std::string_view file_name) {
  if (auto ext = file_extension(file_name))
    if (auto type = mime_for_extension(*ext)) return std::string(*type);
  return std::string(kOctetStream);
}

}  // namespace harbolite
