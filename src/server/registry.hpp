#pragma once
// The registry: the insertion-ordered catalogue of shared files and texts,
// backed by SQLite, plus the access log in the same database.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/list_file.hpp"
#include "server/ordered_map.hpp"
#include "server/records.hpp"

struct sqlite3;

namespace harbolite {

// A row the database did not take or did not delete: the item it was for is
// not shared, or stays shared, so that what was acknowledged is what the next
// start finds.
struct PersistError {
  std::string text;        // the database's description
  bool disk_full = false;  // the database's volume has no room left
  // The answer's text, for the HTTP refusal and the command's message alike.
  std::string message() const { return "persist: " + text; }
};

class Registry {
 public:
  // Never fails: any failure ends in a memory-only registry.
  static std::shared_ptr<Registry> open(const std::optional<std::filesystem::path>& db_path);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  bool memory_only() const { return db_ == nullptr; }

  // Database first, then the map; an existing id is replaced in place. A row
  // that is not written leaves the map as it was. Memory-only: map alone.
  std::expected<FilePtr, PersistError> add_file(FileRecord rec);
  std::expected<TextPtr, PersistError> add_text(TextItem item);
  // The row first, then the map: a row that is not deleted leaves the item
  // listed. None (nullptr) when the id is unknown; no statement runs then.
  std::expected<FilePtr, PersistError> remove_file(std::string_view id);
  std::expected<TextPtr, PersistError> remove_text(std::string_view id);

  void record_audit(std::string_view kind, std::string_view ip, std::string_view detail);

  // Readers: snapshots in map order (oldest first), lookups by id.
  std::vector<FilePtr> files() const;
  std::vector<TextPtr> texts() const;
  FilePtr find_file(std::string_view id) const;
  TextPtr find_text(std::string_view id) const;

  // The JSON of the listing (files first, then texts, both in map order),
  // serialised once after each change and shared by every request until the
  // next one: a list of thousands of items costs milliseconds to write.
  std::shared_ptr<const std::string> list_json() const;
  // What one answer of the current listing is sent from: its JSON, or an
  // in-memory file of the same bytes (a very large listing, or one asked for
  // while many old listings are still being sent; see ListVersions). Valid
  // while the answer holds it, unless the bound on old listings empties it.
  ListBody list_body() const;
  // What old listings still held by unfinished answers keep in memory.
  ListHeld list_held() const;

  // Access-log listing and clearing (used by the host commands). Memory-only: empty / no-op.
  std::vector<AuditLog> list_audit(std::int64_t limit, std::int64_t offset);
  void clear_audit();

 private:
  Registry() = default;

  mutable std::mutex db_mu_;
  sqlite3* db_ = nullptr;
  std::filesystem::path db_path_;

  mutable std::shared_mutex files_mu_;
  OrderedMap<FileRecord> files_;
  mutable std::shared_mutex texts_mu_;
  OrderedMap<TextItem> texts_;

  // After a map change: raises the generation, which tells a build that raced
  // the change not to keep its (already stale) result. list_mu_ is never held
  // together with a map lock or the connection's mutex.
  void list_changed();
  ListBody current_list(bool with_file) const;
  mutable std::mutex list_mu_;
  mutable ListBody list_cache_;
  mutable ListVersions list_versions_;
  mutable std::uint64_t list_generation_ = 0;
  // One build at a time, so a burst of requests after a change builds once.
  mutable std::mutex list_build_mu_;
};

}  // namespace harbolite
