#include "server/uploads.hpp"

#include <sys/stat.h>

#include <array>
#include <limits>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "platform/platform.hpp"
#include "server/auth.hpp"

namespace harbolite {
namespace {

constexpr std::size_t kMaxNameChars = 200;

constexpr std::array<std::string_view, 22> kReservedNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};

bool replaced_char(char c) {
  switch (c) {
    case '/':
    case '\\':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
    case '\0': return true;
    default: return false;
  }
}

std::string_view trim_dots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// Byte length of the first `n` scalar values of valid UTF-8 text.
std::size_t prefix_bytes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) break;
      ++count;
    }
  }
  return i;
}

bool is_reserved_stem(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (auto r : kReservedNames) {
    if (stem == r) return true;
  }
  return false;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

}  // namespace

std::string sanitize_file_name(std::string_view raw) {
  // Names arrive from the wire; the record and its JSON need valid UTF-8.
  std::string name = utf8::valid(raw) ? std::string(raw) : utf8::lossy(raw);
  const bool controls = platform::file_names_refuse_control_chars();
  for (char& c : name) {
    if (replaced_char(c) || (controls && c > '\0' && c < ' ')) c = '_';
  }
  std::string_view s = trim_unicode_space(name);
  s = trim_dots(s);
  s = trim_unicode_space(s);
  if (s.empty()) return "file";
  s = s.substr(0, prefix_bytes(s, kMaxNameChars));
  // "." and ".." survive the dot trim (". . ." gives "."); as a path component
  // they would name the id folder or the upload folder itself.
  if (is_reserved_stem(s) || s == "." || s == "..") return "_" + std::string(s);
  return std::string(s);
}

std::expected<void, http::Refusal> check_disk_space(const std::filesystem::path& target, std::uint64_t size,
                                                    std::uint64_t reserve_mb) {
  if (reserve_mb == 0) return {};
  // The volume of the folder, or of its nearest existing ancestor.
  auto free = platform::free_bytes_for_caller(target);
  if (!free) return {};
  std::uint64_t need = saturating_add(saturating_mul(reserve_mb, kMiB), size);
  if (*free >= need) return {};
  auto free_mb = static_cast<double>(*free) / static_cast<double>(kMiB);
  auto size_mb = static_cast<double>(size) / static_cast<double>(kMiB);
  return http::refuse(507, fmt::format("磁盘空间不足：剩余 {:.1f} MB，需至少 {} MB 预留 + 文件 {:.1f} MB", free_mb,
                                       reserve_mb, size_mb));
}

// A name component on Linux holds at most 255 bytes, while a shared name may
// hold 200 characters of up to four bytes each.
std::string disk_file_name(std::string_view name, std::size_t suffix_bytes) {
  constexpr std::size_t kNameMaxBytes = 255;
  constexpr std::size_t kMaxKeptExtension = 32;
  const std::size_t room = kNameMaxBytes - std::min(suffix_bytes, kNameMaxBytes - kMaxKeptExtension - 1);
  if (name.size() <= room) return std::string(name);
  std::string_view ext;
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0 && name.size() - dot <= kMaxKeptExtension) ext = name.substr(dot);
  std::size_t cut = room - ext.size();
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;  // whole characters only
  return std::string(name.substr(0, cut)) + std::string(ext);
}

}  // namespace harbolite
