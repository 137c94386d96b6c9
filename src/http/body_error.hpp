#pragma once
// How reading a request body ended short. Callers decide on the kind alone;
// the text says how, for the answer's message.
#include <string>

namespace harbolite::http {

struct BodyError {
  enum class Kind {
    too_large,    // past the route's limit
    broken,       // the connection, the body's framing or the disk failed
    cannot_open,  // the file to copy into did not open; nothing of the body was read
  };
  Kind kind = Kind::broken;
  std::string text;
  int os_error = 0;  // cannot_open: the system's error number

  static BodyError too_large() { return {Kind::too_large, "length limit exceeded"}; }
  static BodyError broken(std::string text) { return {Kind::broken, std::move(text)}; }
  static BodyError cannot_open(int err, std::string text) { return {Kind::cannot_open, std::move(text), err}; }
};

}  // namespace harbolite::http
