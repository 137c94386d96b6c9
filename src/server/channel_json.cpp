// The JSON of the change events as live sync sends them: an internally tagged
// union with `type` first.
#include "core/json.hpp"
#include "server/channel.hpp"

namespace harbolite {

std::string sync_event_json(const SyncEvent& ev) {
  std::string out;
  // Each case writes a literal prefix ending in the payload key, then the payload, then the
  // closing brace.
  switch (ev.type) {
    case SyncEvent::Type::file_added:
      out = "{\"type\":\"fileAdded\",\"file\":";
      // A null file still writes a default FileItem, so "file" always holds an object; the cast
      // selects the FileItem overload of write_json.
      if (ev.file) {
        write_json(out, static_cast<const FileItem&>(*ev.file));
      } else {
        write_json(out, FileItem{});
      }
      out += '}';
      break;
    case SyncEvent::Type::file_removed:
      out = "{\"type\":\"fileRemoved\",\"id\":";
      // The id is written as a JSON string through the shared helper.
      json::append_string(out, ev.id);
      out += '}';
      break;
    case SyncEvent::Type::text_added:
      out = "{\"type\":\"textAdded\",\"text\":";
      // A null text also falls back to a default TextItem.
      write_json(out, ev.text ? *ev.text : TextItem{});
      out += '}';
      break;
    case SyncEvent::Type::text_removed:
      out = "{\"type\":\"textRemoved\",\"id\":";
      json::append_string(out, ev.id);
      out += '}';
      break;
    // Cleared has no payload, so the whole object is one literal.
    case SyncEvent::Type::cleared: out = "{\"type\":\"cleared\"}"; break;
  }
  return out;
}

}  // namespace harbolite
