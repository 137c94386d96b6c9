/*
 * Turns the command result records into JSON text with the json::Object builder, one call per
 * record type, with keys written in the order of the calls. Nested lists go through list(), which
 * defers to the vector template in the header, so each element uses its own write_json overload.
 */
#include "commands/results.hpp"

#include "core/json.hpp"

namespace harbolite::commands {

namespace {

// A list as a field's value.
template <class T>
auto list(const std::vector<T>& v) {
  // Captures the vector by reference, so the lambda must be used within the same builder
  // expression, while the record is alive.
  return [&v](std::string& out) { write_json(out, v); };
}

}  // namespace

void write_json(std::string& out, const ShareClipboardResult& r) {
  json::Object(out).str("kind", r.kind).str("id", r.id).str("name", r.name).uint("size", r.size);
}

void write_json(std::string& out, const ShareLocalResult& r) {
  // Both keys are always written; an empty list gives [].
  json::Object(out).value("added", list(r.added)).value("skipped", list(r.skipped));
}

void write_json(std::string& out, const ShareLocalItem& a) {
  json::Object(out).str("id", a.id).str("name", a.name).uint("size", a.size);
}

void write_json(std::string& out, const ShareLocalSkipped& s) {
  json::Object(out).str("path", s.path).str("reason", s.reason);
}

void write_json(std::string& out, const OrphanItem& o) { json::Object(out).str("path", o.path).uint("size", o.size); }

void write_json(std::string& out, const CleanupOrphansResult& r) {
  json::Object(out).value("items", list(r.items)).uint("totalSize", r.total_size).boolean("removed", r.removed);
}

void write_json(std::string& out, const AuthRefreshResult& r) {
  json::Object(out).boolean("rotated", r.rotated).boolean("passwordRequired", r.password_required);
}

void write_json(std::string& out, const FirewallRepairResult& r) {
  json::Object(out).boolean("requested", r.requested);
}

// The status text comes whole from encode_server_status and is appended without a builder.
void write_json(std::string& out, const ServerStatus& s) { out += encode_server_status(s); }

void write_json(std::string& out, const NetworkInterface& n) {
  json::Object(out)
      .str("name", n.name)
      .str("ip", n.ip)
      .boolean("isIpv6", n.is_ipv6)
      .boolean("isLoopback", n.is_loopback);
}

}  // namespace harbolite::commands
