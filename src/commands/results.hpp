#pragma once
// The records the commands answer with, and their JSON (keys in declared order).
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "server/config.hpp"

namespace harbolite::commands {

// One address of one adapter, as the system lists them.
using NetworkInterface = platform::AdapterAddress;

struct ShareClipboardResult {
  std::string kind;  // "file" or "text"
  std::string id;
  std::string name;
  std::uint64_t size = 0;
};

struct ShareLocalItem {
  std::string id;
  std::string name;
  std::uint64_t size = 0;
};
struct ShareLocalSkipped {
  std::string path;  // as the page sent it
  std::string reason;
};
struct ShareLocalResult {
  std::vector<ShareLocalItem> added;
  std::vector<ShareLocalSkipped> skipped;
};

struct OrphanItem {
  std::string path;
  std::uint64_t size = 0;
};
struct CleanupOrphansResult {
  std::vector<OrphanItem> items;
  std::uint64_t total_size = 0;
  bool removed = false;
};

struct AuthRefreshResult {
  bool rotated = false;
  bool password_required = false;
};

// What the firewall repair did: requested false when no active firewall needs a rule.
struct FirewallRepairResult {
  bool requested = false;
};

// The answer of a command without a result: JSON null.
struct Null {};

inline void write_json(std::string& out, Null) { out += "null"; }
inline void write_json(std::string& out, bool v) { out += v ? "true" : "false"; }

void write_json(std::string& out, const NetworkInterface& n);
void write_json(std::string& out, const ShareClipboardResult& r);
void write_json(std::string& out, const ShareLocalItem& r);
void write_json(std::string& out, const ShareLocalSkipped& r);
void write_json(std::string& out, const OrphanItem& r);
void write_json(std::string& out, const ShareLocalResult& r);
void write_json(std::string& out, const CleanupOrphansResult& r);
void write_json(std::string& out, const AuthRefreshResult& r);
void write_json(std::string& out, const FirewallRepairResult& r);
void write_json(std::string& out, const ServerStatus& s);

template <class T>
void write_json(std::string& out, const std::vector<T>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    write_json(out, list[i]);
  }
  out += ']';
}

}  // namespace harbolite::commands
