/*
 * Implements the JSON-file store. StoreSet keeps each named store as an in-memory object, read
 * from its file on first use through open, which every public call goes through so a name is
 * validated and parsed only once. Edits touch only memory until save writes the object to a
 * pid-suffixed temporary file and renames it over the store file. write_json serializes values
 * both for saved files (pretty) and for compact answers, writing floats in shortest form.
 */
#include "desktop/store.hpp"

#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include "core/json.hpp"

namespace harbolite::desktop {
namespace {

// `pretty`: two spaces per level and a line per member; otherwise compact.
void write_json(std::string& out, const boost::json::value& v, int depth, bool pretty) {
  // Indentation is written only in pretty mode; `depth` counts nesting levels, two spaces each.
  auto indent = [&](int d) {
    if (pretty) out.append(static_cast<std::size_t>(d) * 2, ' ');
  };
  const char* nl = pretty ? "\n" : "";
  // Example, pretty: {"a":[1]} becomes "{", newline, two spaces and "\"a\": [", newline, four
  // spaces and "1", newline, two spaces and "]", newline, "}".
  if (const auto* o = v.if_object()) {
    // Empty containers stay as {} or [] even in pretty mode, with no newline inside.
    if (o->empty()) return void(out += "{}");
    out += '{';
    out += nl;
    bool first = true;
    for (const auto& kv : *o) {
      // Separator before every member but the first; in pretty mode a comma and a newline.
      if (!first) (out += ',') += nl;
      first = false;
      indent(depth + 1);
      json::append_string(out, kv.key());
      out += pretty ? ": " : ":";
      write_json(out, kv.value(), depth + 1, pretty);
    }
    out += nl;
    indent(depth);
    out += '}';
  } else if (const auto* a = v.if_array()) {
    if (a->empty()) return void(out += "[]");
    out += '[';
    out += nl;
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (i) (out += ',') += nl;
      indent(depth + 1);
      write_json(out, (*a)[i], depth + 1, pretty);
    }
    out += nl;
    indent(depth);
    out += ']';
  } else if (const auto* d = v.if_double()) {
    // "1.5", not Boost's "1.5E0": the file is read by people too.
    out += json::shortest_float(*d);
  } else if (const auto* str = v.if_string()) {
    json::append_string(out, *str);
  } else {
    // The remaining kinds (integers, booleans, null) go through Boost's own serializer.
    out += boost::json::serialize(v);
  }
}

}  // namespace

bool valid_store_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The needle is built with an explicit length of 3 so the NUL byte is part of it; a literal
  // alone would stop at the NUL. Any slash, backslash or NUL rejects the name, so it is always a
  // single path component.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string pretty_json(const boost::json::value& v) {
  std::string out;
  write_json(out, v, 0, true);
  return out;
}

std::string compact_json(const boost::json::value& v) {
  std::string out;
  write_json(out, v, 0, false);
  return out;
}

std::expected<boost::json::object*, std::string> StoreSet::open(std::string_view name) {
  if (!valid_store_name(name))
    return std::unexpected(fmt::format("invalid store path \"{}\": a file name is expected", std::string(name)));
  // An already open store comes from memory: a later load never rereads the file, and unsaved
  // edits survive.
  if (auto it = stores_.find(name); it != stores_.end()) return &it->second;
  auto path = folder_ / std::string(name);
  boost::json::object obj;
  std::error_code ec;
  // A missing file, or an error from exists() (reported through ec and not checked), leaves obj
  // empty, so the store starts empty.
  if (std::filesystem::exists(path, ec)) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    // A file that did not open leaves f's failbit set, which is caught here.
    if (!f) return std::unexpected(fmt::format("store {}: cannot read the file", std::string(name)));
    boost::system::error_code pec;
    auto v = boost::json::parse(ss.str(), pec);
    if (pec) return std::unexpected(fmt::format("store {}: not valid JSON ({})", std::string(name), pec.message()));
    if (!v.is_object())
      return std::unexpected(fmt::format("store {}: the file does not hold a JSON object", std::string(name)));
    obj = std::move(v.as_object());
  }
  // Inserted only after a successful read, so a failed open is not remembered and the next call
  // tries the file again.
  auto [it, _] = stores_.emplace(std::string(name), std::move(obj));
  return &it->second;
}

std::expected<void, std::string> StoreSet::load(std::string_view name) {
  auto s = open(name);
  if (!s) return std::unexpected(s.error());
  return {};
}

std::expected<boost::json::value, std::string> StoreSet::get(std::string_view name, std::string_view key) {
  auto s = open(name);
  if (!s) return std::unexpected(s.error());
  // A missing key reads as JSON null, the same as a stored null.
  if (auto* v = (*s)->if_contains(key)) return *v;
  return boost::json::value(nullptr);
}

std::expected<void, std::string> StoreSet::set(std::string_view name, std::string_view key, boost::json::value v) {
  auto s = open(name);
  if (!s) return std::unexpected(s.error());
  (**s)[key] = std::move(v);
  return {};
}

std::expected<bool, std::string> StoreSet::remove(std::string_view name, std::string_view key) {
  auto s = open(name);
  if (!s) return std::unexpected(s.error());
  // True only when the key existed and was removed.
  return (*s)->erase(key) > 0;
}

std::expected<void, std::string> StoreSet::save(std::string_view name) {
  auto s = open(name);
  if (!s) return std::unexpected(s.error());
  std::error_code ec;
  // The folder is created on every save; one that already exists is no error.
  std::filesystem::create_directories(folder_, ec);
  if (ec)
    return std::unexpected(
        fmt::format("store {}: cannot create {}: {}", std::string(name), folder_.string(), ec.message()));
  auto path = folder_ / std::string(name);
  // Written beside and renamed: a crash mid-write keeps the previous file.
  auto tmp = path;
  // Example: store "prefs.json" saved by process 4242 is written first as "prefs.json.4242.tmp",
  // so two processes never share a temporary file.
  tmp += fmt::format(".{}.tmp", ::getpid());
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << pretty_json(**s);
    // Flushing before the check makes a failed write show in f's state here, not silently in the
    // destructor.
    f.flush();
    if (!f) {
      std::filesystem::remove(tmp, ec);
      return std::unexpected(fmt::format("store {}: cannot write the file", std::string(name)));
    }
  }
  // rename replaces an existing store file in one step.
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return std::unexpected(fmt::format("store {}: cannot write the file: {}", std::string(name), ec.message()));
  }
  return {};
}

}  // namespace harbolite::desktop
