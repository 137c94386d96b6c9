#include "commands/results.hpp"

#include "core/json.hpp"

namespace harbolite::commands {

namespace {

// Writes one JSON object field by field, commas included; closes it when done.
class Fields {
 public:
  explicit Fields(std::string& out) : out_(out) { out_ += '{'; }
  ~Fields() { out_ += '}'; }
  Fields& str(std::string_view key, std::string_view v) {
    json::append_string(next(key), v);
    return *this;
  }
  Fields& uint(std::string_view key, std::uint64_t v) {
    json::append_uint(next(key), v);
    return *this;
  }
  Fields& boolean(std::string_view key, bool v) {
    json::append_bool(next(key), v);
    return *this;
  }
  template <class T>
  Fields& list(std::string_view key, const std::vector<T>& v) {
    write_json(next(key), v);
    return *this;
  }

 private:
  std::string& next(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    json::append_key(out_, key);
    return out_;
  }
  std::string& out_;
  bool first_ = true;
};

}  // namespace

void write_json(std::string& out, const ShareClipboardResult& r) {
  Fields(out).str("kind", r.kind).str("id", r.id).str("name", r.name).uint("size", r.size);
}

void write_json(std::string& out, const ShareLocalResult& r) {
  Fields(out).list("added", r.added).list("skipped", r.skipped);
}

void write_json(std::string& out, const ShareLocalItem& a) {
  Fields(out).str("id", a.id).str("name", a.name).uint("size", a.size);
}

void write_json(std::string& out, const ShareLocalSkipped& s) {
  Fields(out).str("path", s.path).str("reason", s.reason);
}

void write_json(std::string& out, const OrphanItem& o) { Fields(out).str("path", o.path).uint("size", o.size); }

void write_json(std::string& out, const CleanupOrphansResult& r) {
  Fields(out).list("items", r.items).uint("totalSize", r.total_size).boolean("removed", r.removed);
}

void write_json(std::string& out, const AuthRefreshResult& r) {
  Fields(out).boolean("rotated", r.rotated).boolean("passwordRequired", r.password_required);
}

void write_json(std::string& out, const FirewallRepairResult& r) { Fields(out).boolean("requested", r.requested); }

void write_json(std::string& out, const ServerStatus& s) { out += encode_server_status(s); }

void write_json(std::string& out, const NetworkInterface& n) {
  Fields(out).str("name", n.name).str("ip", n.ip).boolean("isIpv6", n.is_ipv6).boolean("isLoopback", n.is_loopback);
}

}  // namespace harbolite::commands
