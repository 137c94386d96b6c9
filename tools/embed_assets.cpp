// Build-time generator: turns the web app's build output (web/dist) into a C++
// source holding the two asset tables declared in src/app/assets.hpp.
//
//   embed_assets <dist-dir> <output.cpp>
//
// The server's table also carries each file gzip-compressed, for browsers
// that accept it; the window's table is Brotli-compressed.
//
// With --texts it embeds single files as named texts instead (the window's
// bridge script, the server's missing-app page): one `const std::string_view
// NAME` each, in namespace harbolite::generated (declared in src/app/texts.hpp).
//
//   embed_assets --texts <output.cpp> NAME=FILE...
//
// A missing or empty dist folder gives empty tables, so the program still
// builds before the web app has been built. The bytes go out as long string
// literals (octal escapes for everything that is not plain ASCII), which g++
// compiles far faster than arrays of numbers.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zlib.h>

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string path;  // relative, "/" separators
  std::string bytes;
  std::optional<std::uint64_t> created;
  std::optional<std::uint64_t> modified;
  std::array<unsigned char, SHA256_DIGEST_LENGTH> hash{};
  std::string compressed;
  std::string gzip;  // empty when it would not be smaller
};

bool read_file(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

void file_times(const fs::path& p, Entry& e) {
  struct statx sx {};
  if (statx(AT_FDCWD, p.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) != 0) return;
  auto secs = [](std::int64_t s) -> std::optional<std::uint64_t> {
    if (s < 0) return std::nullopt;
    return static_cast<std::uint64_t>(s);
  };
  if (sx.stx_mask & STATX_BTIME) e.created = secs(sx.stx_btime.tv_sec);
  if (sx.stx_mask & STATX_MTIME) e.modified = secs(sx.stx_mtime.tv_sec);
}

std::array<unsigned char, SHA256_DIGEST_LENGTH> sha256(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> out{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

std::string csp_hash(std::string_view data) {
  auto digest = sha256(data);
  unsigned char b64[64] = {};
  int n = EVP_EncodeBlock(b64, digest.data(), static_cast<int>(digest.size()));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

bool brotli(std::string_view in, std::string& out) {
  std::size_t cap = BrotliEncoderMaxCompressedSize(in.size());
  if (cap == 0) cap = in.size() + 1024;
  out.resize(cap);
  std::size_t n = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &n, reinterpret_cast<uint8_t*>(out.data()))) {
    return false;
  }
  out.resize(n);
  return true;
}

// A gzip stream (RFC 1952) at the highest level, with no name and a zero
// time in its header, so the same input always gives the same bytes.
bool gzip(std::string_view in, std::string& out) {
  z_stream z{};
  constexpr int kGzipWindow = 15 + 16;  // 32 KiB window, gzip wrapper
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindow, 9, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out.resize(deflateBound(&z, static_cast<uLong>(in.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END;
}

// Bodies of <script> elements that carry no src attribute. A plain scan is
// enough for the page the web build writes.
std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while ((pos = html.find("<script", pos)) != std::string_view::npos) {
    std::size_t tag_end = html.find('>', pos);
    if (tag_end == std::string_view::npos) break;
    std::string_view tag = html.substr(pos, tag_end - pos);
    std::size_t close = html.find("</script>", tag_end + 1);
    if (close == std::string_view::npos) break;
    if (tag.find(" src=") == std::string_view::npos) {
      std::string_view body = html.substr(tag_end + 1, close - tag_end - 1);
      if (!body.empty()) out.push_back(body);
    }
    pos = close + 9;
  }
  return out;
}

void emit_literal(std::ostream& os, std::string_view bytes) {
  // One literal piece per line keeps lines short for editors and diagnostics;
  // short texts (paths, hashes) stay on the line of their declaration.
  constexpr std::size_t kPiece = 2048;
  const bool wrap = bytes.size() > 100;
  if (bytes.empty()) {
    os << "\"\"";
    return;
  }
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    std::string_view piece = bytes.substr(at, kPiece);
    os << (wrap ? "\n    \"" : "\"");
    for (unsigned char c : piece) {
      // "?" is escaped too, so no "??x" reads as a trigraph (or warns as one).
      if (c == '\\' || c == '"' || c == '?') {
        os << '\\' << c;
      } else if (c >= 0x20 && c < 0x7f) {
        os << c;
      } else {
        // Always three octal digits, so a following digit never joins the escape.
        char buf[5];
        std::snprintf(buf, sizeof buf, "\\%03o", c);
        os << buf;
      }
    }
    os << '"';
  }
}

std::string cpp_string(std::string_view s) {
  std::ostringstream os;
  emit_literal(os, s);
  return os.str();
}

std::string opt(const std::optional<std::uint64_t>& v) {
  return v ? "std::uint64_t{" + std::to_string(*v) + "}" : std::string("std::nullopt");
}

// Writes `text` to `out_path` through a temporary, so an interrupted run never
// leaves half a file.
int write_output(const fs::path& out_path, const std::string& text) {
  std::error_code ec;
  fs::path tmp = out_path;
  tmp += ".tmp";
  fs::create_directories(out_path.parent_path(), ec);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) {
      std::fprintf(stderr, "embed_assets: cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  fs::rename(tmp, out_path, ec);
  if (ec) {
    std::fprintf(stderr, "embed_assets: cannot rename to %s: %s\n", out_path.c_str(), ec.message().c_str());
    return 1;
  }
  return 0;
}

int embed_texts(const fs::path& out_path, int count, char** specs) {
  std::ostringstream os;
  os << "// Generated by tools/embed_assets. Do not edit.\n"
        "#include <string_view>\n\n"
        "namespace harbolite::generated {\n\n";
  for (int i = 0; i < count; ++i) {
    std::string_view spec = specs[i];
    auto eq = spec.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      std::fprintf(stderr, "embed_assets: expected NAME=FILE, got %s\n", specs[i]);
      return 2;
    }
    std::string name(spec.substr(0, eq));
    fs::path file(spec.substr(eq + 1));
    std::string bytes;
    if (!read_file(file, bytes)) {
      std::fprintf(stderr, "embed_assets: cannot read %s\n", file.c_str());
      return 1;
    }
    os << "// " << file.filename().string() << "\n"
       << "extern const std::string_view " << name << ";\n"
       << "const std::string_view " << name << "{" << cpp_string(bytes) << ", " << bytes.size() << "};\n\n";
  }
  os << "}  // namespace harbolite::generated\n";
  return write_output(out_path, os.str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--texts") return embed_texts(argv[2], argc - 3, argv + 3);
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <dist-dir> <output.cpp>\n", argv[0]);
    return 2;
  }
  const fs::path dist = argv[1];
  const fs::path out_path = argv[2];

  std::vector<Entry> entries;
  std::error_code ec;
  if (fs::is_directory(dist, ec)) {
    for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      Entry e;
      e.path = it->path().lexically_relative(dist).generic_string();
      if (!read_file(it->path(), e.bytes)) {
        std::fprintf(stderr, "embed_assets: cannot read %s\n", it->path().c_str());
        return 1;
      }
      file_times(it->path(), e);
      e.hash = sha256(e.bytes);
      if (!brotli(e.bytes, e.compressed)) {
        std::fprintf(stderr, "embed_assets: brotli failed for %s\n", e.path.c_str());
        return 1;
      }
      if (!gzip(e.bytes, e.gzip)) {
        std::fprintf(stderr, "embed_assets: gzip failed for %s\n", e.path.c_str());
        return 1;
      }
      // Already compressed formats gain nothing: those go out as they are.
      if (e.gzip.size() >= e.bytes.size()) e.gzip.clear();
      entries.push_back(std::move(e));
    }
    if (ec) {
      std::fprintf(stderr, "embed_assets: cannot walk %s: %s\n", dist.c_str(), ec.message().c_str());
      return 1;
    }
  }
  // Byte order (std::string compares as unsigned char), as the lookup bisects.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });

  std::vector<std::string> hashes;
  auto index = std::find_if(entries.begin(), entries.end(), [](const Entry& e) { return e.path == "index.html"; });
  if (index != entries.end()) {
    for (auto body : inline_scripts(index->bytes)) hashes.push_back(csp_hash(body));
  }
  if (hashes.empty()) {
    for (const auto& e : entries) {
      if (e.path.ends_with(".js")) hashes.push_back(csp_hash(e.bytes));
    }
  }

  std::ostringstream os;
  os << "// Generated by tools/embed_assets from web/dist. Do not edit.\n"
        "#include \"app/assets.hpp\"\n\n"
        "namespace harbolite::generated {\nnamespace {\n\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    os << "// " << entries[i].path << "\n";
    os << "const unsigned char raw" << i << "[" << entries[i].bytes.size() + 1 << "] =" << cpp_string(entries[i].bytes)
       << ";\n";
    os << "const unsigned char br" << i << "[" << entries[i].compressed.size() + 1
       << "] =" << cpp_string(entries[i].compressed) << ";\n";
    os << "const unsigned char gz" << i << "[" << entries[i].gzip.size() + 1 << "] =" << cpp_string(entries[i].gzip)
       << ";\n\n";
  }

  os << "constexpr WebAsset kWebUi[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    os << "    {" << cpp_string(e.path) << ", " << opt(e.created) << ", " << opt(e.modified) << ",\n     {";
    for (std::size_t b = 0; b < e.hash.size(); ++b) os << (b ? "," : "") << unsigned(e.hash[b]);
    os << "},\n     {raw" << i << ", " << e.bytes.size() << "}, {gz" << i << ", " << e.gzip.size() << "}},\n";
  }
  if (entries.empty()) os << "    {}\n";
  os << "};\n\n";

  os << "constexpr WindowAsset kWindow[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    os << "    {" << cpp_string("/" + e.path) << ", " << e.bytes.size() << ", {br" << i << ", " << e.compressed.size()
       << "}},\n";
  }
  if (entries.empty()) os << "    {}\n";
  os << "};\n\n";

  os << "constexpr std::string_view kScriptHashes[] = {\n";
  for (const auto& h : hashes) os << "    " << cpp_string(h) << ",\n";
  if (hashes.empty()) os << "    {}\n";
  os << "};\n\n}  // namespace\n\n";

  const std::size_t n = entries.size();
  os << "std::span<const WebAsset> web_ui_table() { return std::span(kWebUi).first(" << n << "); }\n"
     << "std::span<const WindowAsset> window_table() { return std::span(kWindow).first(" << n << "); }\n"
     << "std::span<const std::string_view> script_hash_table() { return std::span(kScriptHashes).first("
     << hashes.size() << "); }\n\n"
     << "}  // namespace harbolite::generated\n";

  return write_output(out_path, os.str());
}
