#pragma once
// The page's key-value store: JSON files in the app data folder, held in memory
// after load and written only on save (no autosave, no defaults).
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace harbolite::desktop {

class StoreSet {
 public:
  explicit StoreSet(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // Opens `name` (read once; later loads keep what is in memory). A missing
  // file is an empty store; a file that is no JSON object is an error.
  std::expected<void, std::string> load(std::string_view name);
  std::expected<boost::json::value, std::string> get(std::string_view name, std::string_view key);
  std::expected<void, std::string> set(std::string_view name, std::string_view key, boost::json::value v);
  std::expected<bool, std::string> remove(std::string_view name, std::string_view key);
  // Writes the whole store as one JSON object indented with two spaces.
  std::expected<void, std::string> save(std::string_view name);

 private:
  std::expected<boost::json::object*, std::string> open(std::string_view name);
  std::filesystem::path folder_;
  std::map<std::string, boost::json::object, std::less<>> stores_;
};

// A store file name: no folders, no "." or "..", nothing empty.
bool valid_store_name(std::string_view name);

// `v` as JSON indented with two spaces per level, no trailing newline.
std::string pretty_json(const boost::json::value& v);
std::string compact_json(const boost::json::value& v);

}  // namespace harbolite::desktop
