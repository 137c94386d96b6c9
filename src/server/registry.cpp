/*
 * Keeps the file and text catalogue in two insertion-ordered maps and mirrors each change into a
 * SQLite database when one could be opened. Registry::open creates the schema, loads both tables,
 * drops file records whose file is gone, and falls back to the maps alone on any failure. Each add
 * or removal writes its row under db_mu_ before touching a map under that map's own lock, then
 * calls list_changed, which drops the cached listing that current_list rebuilds once under
 * list_build_mu_. The audit table shares the connection and its mutex and is trimmed as its ids
 * grow.
 */
#include "server/registry.hpp"

#include "core/utf8.hpp"

#include <bit>
#include <cstring>
#include <expected>
#include <system_error>
#include <utility>
#include <variant>

#include <sqlite3.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "platform/file_io.hpp"
#include "server/list_file.hpp"

namespace harbolite {

namespace {

constexpr std::string_view kTarget = log::target::files;

// Statements in the order they must run; every one is idempotent.
constexpr const char* kSchema = R"sql(
    CREATE TABLE IF NOT EXISTS files (
      id TEXT PRIMARY KEY,
      name TEXT NOT NULL,
      size INTEGER NOT NULL,
      mime TEXT NOT NULL,
      uploader_ip TEXT NOT NULL,
      created_at INTEGER NOT NULL,
      path TEXT NOT NULL
    );
    CREATE TABLE IF NOT EXISTS texts (
      id TEXT PRIMARY KEY,
      content TEXT NOT NULL,
      uploader_ip TEXT NOT NULL,
      created_at INTEGER NOT NULL
    );
    CREATE INDEX IF NOT EXISTS idx_files_created ON files(created_at);
    CREATE INDEX IF NOT EXISTS idx_texts_created ON texts(created_at);
    CREATE TABLE IF NOT EXISTS audit_logs (
      id INTEGER PRIMARY KEY AUTOINCREMENT,
      ts INTEGER NOT NULL,
      kind TEXT NOT NULL,
      ip TEXT NOT NULL,
      detail TEXT NOT NULL
    );
    CREATE INDEX IF NOT EXISTS idx_audit_ts ON audit_logs(ts DESC);
)sql";

// Ascending created_at, so loading inserts into the ordered maps oldest first, the order that
// readers and the listing show.
constexpr std::string_view kSelectFiles =
    "SELECT id, name, size, mime, uploader_ip, created_at, path FROM files ORDER BY created_at ASC";
constexpr std::string_view kSelectTexts =
    "SELECT id, content, uploader_ip, created_at FROM texts ORDER BY created_at ASC";
// OR REPLACE lets a re-added id overwrite its row, the same way the map replaces its entry in
// place.
constexpr std::string_view kInsertFile =
    "INSERT OR REPLACE INTO files(id, name, size, mime, uploader_ip, created_at, path) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view kInsertText =
    "INSERT OR REPLACE INTO texts(id, content, uploader_ip, created_at) VALUES(?1, ?2, ?3, ?4)";
constexpr std::string_view kDeleteFile = "DELETE FROM files WHERE id = ?1";
constexpr std::string_view kDeleteText = "DELETE FROM texts WHERE id = ?1";
constexpr std::string_view kInsertAudit = "INSERT INTO audit_logs(ts, kind, ip, detail) VALUES(?1, ?2, ?3, ?4)";
// Finds the id of the row that sits kAuditKeep rows below the newest and deletes it and everything
// older. When fewer rows exist, the subquery yields NULL and nothing is deleted.
constexpr std::string_view kTrimAudit =
    "DELETE FROM audit_logs WHERE id <= (SELECT id FROM audit_logs ORDER BY id DESC LIMIT 1 OFFSET ?1)";
constexpr std::string_view kListAudit =
    "SELECT id, ts, kind, ip, detail FROM audit_logs ORDER BY id DESC LIMIT ?1 OFFSET ?2";
constexpr std::string_view kClearAudit = "DELETE FROM audit_logs";

// With contiguous ids, a trim at id 2200 finds id 200 at OFFSET 2000, deletes ids 1..200 and
// leaves 201..2200, the newest 2000.
constexpr std::int64_t kAuditKeep = 2000;
constexpr std::int64_t kAuditTrimEvery = 200;

// ---- the thin SQLite wrapper ---------------------------------------------

// The library's message, then its generic text for the code and the OS
// error behind it when those add something.
std::string describe(sqlite3* db) {
  // A null handle is what sqlite3_open_v2 leaves when it cannot allocate one.
  if (!db) return "out of memory";
  std::string msg = sqlite3_errmsg(db);
  int code = sqlite3_extended_errcode(db);
  std::string generic = sqlite3_errstr(code);
  if (generic != msg) msg += ": " + generic;
  // The low byte of an extended code is its primary code, so SQLITE_IOERR_WRITE reduces to
  // SQLITE_IOERR. Only open and I/O failures carry an OS errno worth adding.
  int primary = code & 0xff;
  if (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR) {
    if (int sys = sqlite3_system_errno(db); sys != 0) msg += ": " + std::system_category().message(sys);
  }
  return msg;
}

// Lets a connection that failed to open or to load still be closed, since open can hand back a
// handle even when it fails.
struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using DbPtr = std::unique_ptr<sqlite3, DbCloser>;

// Owns one prepared statement. It can only be moved, and finalizing the null left in a moved-from
// Stmt does nothing.
class Stmt {
 public:
  static std::expected<Stmt, std::string> prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* st = nullptr;
    // Finalizing releases whatever prepare left behind; describe then reads the error from the
    // connection.
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
      sqlite3_finalize(st);
      return std::unexpected(describe(db));
    }
    return Stmt(db, st);
  }
  Stmt(Stmt&& o) noexcept : db_(o.db_), st_(std::exchange(o.st_, nullptr)) {}
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt() { sqlite3_finalize(st_); }

  std::expected<void, std::string> bind(int idx, std::string_view v) {
    // A null pointer would bind NULL, which the NOT NULL columns refuse.
    const char* data = v.data() ? v.data() : "";
    // SQLITE_STATIC does not copy, so the bound bytes must stay alive until the statement has run.
    // That holds for run's parameters and for reconcile's ids.
    return check(sqlite3_bind_text64(st_, idx, data, v.size(), SQLITE_STATIC, SQLITE_UTF8));
  }
  std::expected<void, std::string> bind(int idx, std::int64_t v) { return check(sqlite3_bind_int64(st_, idx, v)); }

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(st_); }
  // Runs to completion.
  std::expected<void, std::string> run() {
    int rc;
    // Rows are stepped through and discarded; only the final code counts, and DONE counts as
    // success.
    while ((rc = step()) == SQLITE_ROW) {
    }
    return check(rc == SQLITE_DONE ? SQLITE_OK : rc);
  }
  // reset alone keeps the bindings, so clearing them too stops a reused statement from running
  // with the previous id.
  void reset() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  std::string error() const { return describe(db_); }

  // Column readers: false when the value is not of the wanted storage class.
  bool text(int i, std::string& out) const {
    // A REAL, NULL or BLOB where text is expected makes the row unreadable, and so does text that
    // is not valid UTF-8.
    if (sqlite3_column_type(st_, i) != SQLITE_TEXT) return false;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
    if (!p) return false;
    out.assign(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, i)));
    return utf8::valid(out);
  }
  bool integer(int i, std::int64_t& out) const {
    if (sqlite3_column_type(st_, i) != SQLITE_INTEGER) return false;
    out = sqlite3_column_int64(st_, i);
    return true;
  }

 private:
  Stmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  std::expected<void, std::string> check(int rc) const {
    if (rc == SQLITE_OK) return {};
    return std::unexpected(describe(db_));
  }

  sqlite3* db_;
  sqlite3_stmt* st_;
};

using Param = std::variant<std::string_view, std::int64_t>;

// Prepares, binds ?1..?n in order and runs one statement.
std::expected<void, std::string> run(sqlite3* db, std::string_view sql, std::initializer_list<Param> params) {
  auto st = Stmt::prepare(db, sql);
  if (!st) return std::unexpected(st.error());
  int idx = 1;
  // Each variant binds by its type, a string_view as TEXT and an int64 as INTEGER. The first
  // failing bind ends the call before the statement runs.
  for (const auto& p : params) {
    auto bound = std::visit([&](auto v) { return st->bind(idx, v); }, p);
    if (!bound) return bound;
    ++idx;
  }
  return st->run();
}

// A statement the database refused, logged; called under the connection's
// mutex, while its error code is still that statement's.
std::unexpected<PersistError> persist_failed(sqlite3* db, std::string_view op, std::string text) {
  log::warn(kTarget, "persist {} failed: {}", op, text);
  // Masking to the primary code and comparing with SQLITE_FULL lets PersistError tell a full
  // volume apart from other failures.
  return std::unexpected(PersistError{std::move(text), (sqlite3_extended_errcode(db) & 0xff) == SQLITE_FULL});
}

// The database's half of an add or a removal; nothing to write when memory-only.
std::expected<void, PersistError> write_row(sqlite3* db, std::mutex& mu, std::string_view op, std::string_view sql,
                                            std::initializer_list<Param> params) {
  if (!db) return {};
  // The connection is opened with NOMUTEX, so db_mu_ is what serialises its statements and keeps
  // the error code tied to this one.
  std::lock_guard lock(mu);
  auto done = run(db, sql, params);
  if (!done) return persist_failed(db, op, std::move(done.error()));
  return {};
}

// The map's halves, each under the map's lock.
template <class T>
std::shared_ptr<const T> put(std::shared_mutex& mu, OrderedMap<T>& map, T item) {
  // The shared record is built before the lock is taken, so the exclusive section covers only the
  // insert.
  auto ptr = std::make_shared<const T>(std::move(item));
  std::unique_lock lock(mu);
  map.insert(ptr->id, ptr);
  return ptr;
}

template <class T>
std::shared_ptr<const T> take(std::shared_mutex& mu, OrderedMap<T>& map, std::string_view id) {
  std::unique_lock lock(mu);
  return map.erase(id);
}

// The item stays listed until its row is gone: a removal answered as done must
// not come back at the next start. Two removals of one id may both delete the
// row; only the one that takes the entry gives it.
template <class T>
std::expected<std::shared_ptr<const T>, PersistError> remove_item(sqlite3* db, std::mutex& db_mu, std::shared_mutex& mu,
                                                                  OrderedMap<T>& map, std::string_view op,
                                                                  std::string_view sql, std::string_view id) {
  {
    // A shared lock is enough for the check. An unknown id returns nullptr without touching the
    // database.
    std::shared_lock lock(mu);
    if (!map.find(id)) return nullptr;
  }
  if (auto deleted = write_row(db, db_mu, op, sql, {id}); !deleted) return std::unexpected(std::move(deleted.error()));
  // Another removal may have taken the entry since the check; take then gives nullptr, and this
  // call reports that nothing was removed.
  return take(mu, map, id);
}

// ---- loading -------------------------------------------------------------

std::optional<FileRecord> map_file_row(const Stmt& st) {
  FileRecord r;
  std::int64_t size = 0;
  std::string path;
  // A wrong storage class in any column makes the whole row unreadable, so load_rows skips it
  // instead of loading a partial record.
  if (!st.text(0, r.id) || !st.text(1, r.name) || !st.integer(2, size) || !st.text(3, r.mime) ||
      !st.text(4, r.uploader_ip) || !st.integer(5, r.created_at) || !st.text(6, path)) {
    return std::nullopt;
  }
  // Sizes are stored as the int64 with the same bits: a size of 2^63 is written as the most
  // negative int64 and read back as 2^63.
  r.size = std::bit_cast<std::uint64_t>(size);
  r.path = io::u8path(path);
  return r;
}

std::optional<TextItem> map_text_row(const Stmt& st) {
  TextItem t;
  if (!st.text(0, t.id) || !st.text(1, t.content) || !st.text(2, t.uploader_ip) || !st.integer(3, t.created_at)) {
    return std::nullopt;
  }
  return t;
}

std::optional<AuditLog> map_audit_row(const Stmt& st) {
  AuditLog a;
  if (!st.integer(0, a.id) || !st.integer(1, a.ts) || !st.text(2, a.kind) || !st.text(3, a.ip) ||
      !st.text(4, a.detail)) {
    return std::nullopt;
  }
  return a;
}

// Runs a SELECT and hands each readable row to `add`. Unreadable rows are
// skipped; a failing step ends the walk with what was read. Only preparing
// the statement is an error.
template <class Map, class Add>
std::expected<void, std::string> load_rows(sqlite3* db, std::string_view sql, Map map_row, Add add) {
  auto st = Stmt::prepare(db, sql);
  if (!st) return std::unexpected(st.error());
  // Stepping stops at DONE or at any error alike, so a failure part way through keeps the rows
  // already added.
  while (st->step() == SQLITE_ROW) {
    if (auto row = map_row(*st)) add(std::move(*row));
  }
  return {};
}

bool path_missing(const std::filesystem::path& p) {
  std::error_code ec;
  auto status = std::filesystem::status(p, ec);
  // An error from status, such as a parent folder that cannot be read, counts as missing, so that
  // record is dropped too.
  return ec || !std::filesystem::exists(status);
}

// Drops the records whose file is gone; gives how many went.
std::expected<std::size_t, std::string> reconcile(sqlite3* db, OrderedMap<FileRecord>& files) {
  std::vector<std::string> stale;
  for (const auto& f : files.values()) {
    if (path_missing(f->path)) stale.push_back(f->id);
  }
  if (stale.empty()) return 0;
  for (const auto& id : stale) files.erase(id);
  // One statement is reused for every id and reset between them; a failed bind or run for one id
  // does not stop the rest.
  auto st = Stmt::prepare(db, kDeleteFile);
  if (!st) return std::unexpected(st.error());
  for (const auto& id : stale) {
    // The record is already out of the map; a row left behind goes next start.
    if (st->bind(1, id)) (void)st->run();
    st->reset();
  }
  log::info(kTarget, "registry reconcile: removed {} stale file records (files missing on disk)", stale.size());
  return stale.size();
}

std::expected<DbPtr, std::string> open_db(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  // NOMUTEX removes the library's own locking of the connection; db_mu_ provides it instead.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(io::u8text(path).c_str(), &raw, flags, nullptr);
  DbPtr db(raw);
  if (rc != SQLITE_OK) return std::unexpected(describe(db.get()));
  sqlite3_extended_result_codes(db.get(), 1);
  // Waits up to 5000 ms on a locked database before a statement fails as busy.
  if (sqlite3_busy_timeout(db.get(), 5000) != SQLITE_OK) return std::unexpected(describe(db.get()));
  // Speed only: the registry works in any journal mode.
  sqlite3_exec(db.get(), "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db.get(), "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  // kSchema holds several statements; exec runs them in order, and because each uses IF NOT EXISTS
  // they run on every open.
  if (sqlite3_exec(db.get(), kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(describe(db.get()));
  }
  return db;
}

}  // namespace

std::shared_ptr<Registry> Registry::open(const std::optional<std::filesystem::path>& db_path) {
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<Registry> reg(new Registry());
  if (!db_path) return reg;

  std::error_code ignored;
  // A failure here is not reported; open_db reports it when the database cannot be created.
  std::filesystem::create_directories(db_path->parent_path(), ignored);

  // The loading runs against a local DbPtr, so any early return closes the connection.
  auto loaded = [&]() -> std::expected<DbPtr, std::string> {
    auto db = open_db(*db_path);
    if (!db) return db;
    auto files = load_rows(db->get(), kSelectFiles, map_file_row, [&](FileRecord r) {
      auto ptr = std::make_shared<const FileRecord>(std::move(r));
      reg->files_.insert(ptr->id, ptr);
    });
    if (!files) return std::unexpected(files.error());
    // Runs on the files just read and before the texts load; the stale rows it deletes stay
    // deleted even if a later step fails.
    if (auto gone = reconcile(db->get(), reg->files_); !gone) return std::unexpected(gone.error());
    auto texts = load_rows(db->get(), kSelectTexts, map_text_row, [&](TextItem t) {
      auto ptr = std::make_shared<const TextItem>(std::move(t));
      reg->texts_.insert(ptr->id, ptr);
    });
    if (!texts) return std::unexpected(texts.error());
    return db;
  }();

  if (!loaded) {
    // A partial load is discarded whole, so the registry either mirrors the database or starts
    // empty.
    reg->files_.clear();
    reg->texts_.clear();
    log::warn(kTarget, "open registry db at {} failed: {}; fallback to memory-only", db_path->string(), loaded.error());
    return reg;
  }
  // Ownership passes from DbPtr to db_, which the destructor closes.
  reg->db_ = loaded->release();
  reg->db_path_ = *db_path;
  log::info(kTarget, "registry loaded: {} files, {} texts from {}", reg->files_.size(), reg->texts_.size(),
            db_path->string());
  return reg;
}

Registry::~Registry() {
  if (db_) sqlite3_close(db_);
}

std::expected<FilePtr, PersistError> Registry::add_file(FileRecord rec) {
  // The path text is needed only for the row. It is made valid UTF-8, since Stmt::text refuses any
  // other text when the row is loaded.
  const std::string path = db_ ? utf8::lossy(io::u8text(rec.path)) : std::string();
  auto written = write_row(
      db_, db_mu_, "add_file", kInsertFile,
      {rec.id, rec.name, std::bit_cast<std::int64_t>(rec.size), rec.mime, rec.uploader_ip, rec.created_at, path});
  if (!written) return std::unexpected(std::move(written.error()));
  // The map changes only after the row is written, and list_changed runs after the map lock has
  // been released.
  FilePtr ptr = put(files_mu_, files_, std::move(rec));
  list_changed();
  return ptr;
}

std::expected<TextPtr, PersistError> Registry::add_text(TextItem item) {
  auto written =
      write_row(db_, db_mu_, "add_text", kInsertText, {item.id, item.content, item.uploader_ip, item.created_at});
  if (!written) return std::unexpected(std::move(written.error()));
  TextPtr ptr = put(texts_mu_, texts_, std::move(item));
  list_changed();
  return ptr;
}

std::expected<FilePtr, PersistError> Registry::remove_file(std::string_view id) {
  auto removed = remove_item(db_, db_mu_, files_mu_, files_, "remove_file", kDeleteFile, id);
  // Only a removal that actually took the entry invalidates the listing.
  if (removed && *removed) list_changed();
  return removed;
}

std::expected<TextPtr, PersistError> Registry::remove_text(std::string_view id) {
  auto removed = remove_item(db_, db_mu_, texts_mu_, texts_, "remove_text", kDeleteText, id);
  if (removed && *removed) list_changed();
  return removed;
}

void Registry::record_audit(std::string_view kind, std::string_view ip, std::string_view detail) {
  if (!db_) return;
  auto ts = static_cast<std::int64_t>(unix_now());
  std::expected<void, std::string> done;
  {
    // Trimming under the same lock keeps sqlite3_last_insert_rowid the id of this insert; the
    // trim's own result is ignored.
    std::lock_guard lock(db_mu_);
    done = run(db_, kInsertAudit, {ts, kind, ip, detail});
    if (done) {
      // Bounded without a timer: every 200th id keeps the newest 2000 rows.
      std::int64_t id = sqlite3_last_insert_rowid(db_);
      if (id % kAuditTrimEvery == 0) (void)run(db_, kTrimAudit, {kAuditKeep});
    }
  }
  // Logged after the lock is released. record_audit returns nothing, so a failed audit row never
  // reaches its caller.
  if (!done) log::debug(kTarget, "audit log insert failed: {}", done.error());
}

std::vector<FilePtr> Registry::files() const {
  std::shared_lock lock(files_mu_);
  return files_.values();
}

std::vector<TextPtr> Registry::texts() const {
  std::shared_lock lock(texts_mu_);
  return texts_.values();
}

void Registry::list_changed() {
  std::lock_guard lock(list_mu_);
  // Raising the generation makes any build that read the old one retire its result. The current
  // cache moves to list_versions_, which still accounts for answers that hold it.
  ++list_generation_;
  list_versions_.retire(std::exchange(list_cache_, {}));
}

std::shared_ptr<const std::string> Registry::list_json() const { return current_list(false).json; }

ListBody Registry::list_body() const {
  {
    std::lock_guard lock(list_mu_);
    // Only a JSON that has already been built is offered to list_versions_. When it gives no
    // answer, current_list builds the body with its file.
    if (list_cache_.json) {
      if (auto body = list_versions_.answer(list_cache_)) return *body;
    }
  }
  return current_list(true);
}

ListHeld Registry::list_held() const {
  std::lock_guard lock(list_mu_);
  return list_versions_.held();
}

// The current listing, built when there is none; `with_file` also makes its
// in-memory file when it has none yet.
ListBody Registry::current_list(bool with_file) const {
  // no_file records that list_file gave no file for this JSON, so ready is true without trying
  // again.
  auto ready = [with_file](const ListBody& b) { return b.json && (!with_file || b.file || b.no_file); };
  {
    std::lock_guard lock(list_mu_);
    if (ready(list_cache_)) return list_cache_;
  }
  // Builds are serialised, but list_mu_ is released while building: files() and texts() take the
  // map locks, and list_mu_ must never be held with them.
  std::lock_guard build(list_build_mu_);
  ListBody body;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(list_mu_);
    if (ready(list_cache_)) return list_cache_;  // built while this call waited
    // Starting from the cache keeps a JSON that is already built when only the file is missing.
    body = list_cache_;
    generation = list_generation_;
  }
  // A change after this point bumps the generation, so the result below is
  // kept only when it is still the current list.
  if (!body.json) {
    const auto file_list = files();
    const auto text_list = texts();
    body.json = std::make_shared<const std::string>(list_response_json(file_list, text_list));
  }
  if (with_file) {
    body.file = list_file(*body.json);
    body.no_file = !body.file;
  }
  std::lock_guard lock(list_mu_);
  // For example, generation 7 is read above and an add_file meanwhile makes it 8. The body then
  // goes to list_versions_, and the next call rebuilds the listing.
  if (list_generation_ == generation) {
    list_cache_ = body;
  } else {
    list_versions_.retire(body);  // already old: its answer is held to the same bound
  }
  return body;
}

FilePtr Registry::find_file(std::string_view id) const {
  std::shared_lock lock(files_mu_);
  return files_.find(id);
}

TextPtr Registry::find_text(std::string_view id) const {
  std::shared_lock lock(texts_mu_);
  return texts_.find(id);
}

std::vector<AuditLog> Registry::list_audit(std::int64_t limit, std::int64_t offset) {
  std::vector<AuditLog> out;
  if (!db_) return out;
  std::lock_guard lock(db_mu_);
  auto st = Stmt::prepare(db_, kListAudit);
  // A failed prepare or bind gives an empty list, as memory-only does. Rows come newest first.
  if (!st || !st->bind(1, limit) || !st->bind(2, offset)) return out;
  while (st->step() == SQLITE_ROW) {
    if (auto row = map_audit_row(*st)) out.push_back(std::move(*row));
  }
  return out;
}

void Registry::clear_audit() {
  if (!db_) return;
  std::lock_guard lock(db_mu_);
  (void)run(db_, kClearAudit, {});
}

}  // namespace harbolite
