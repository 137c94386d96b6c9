#pragma once
// Small helpers for writing compact JSON by hand (answers are hot paths), and
// the value texts the readers' messages quote.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace harbolite::json {

// Appends `s` as a JSON string: quote, backslash and control characters escaped,
// everything else (non-ASCII included) written as it is.
void append_string(std::string& out, std::string_view s);
void append_uint(std::string& out, std::uint64_t v);
void append_int(std::string& out, std::int64_t v);
inline void append_bool(std::string& out, bool v) { out += v ? "true" : "false"; }
// Appends `"key":` (key is trusted ASCII).
inline void append_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

// Writes one JSON object field by field, commas included; closes it when it
// goes out of scope (a temporary: at the end of its statement).
class Object {
 public:
  explicit Object(std::string& out) : out_(out) { out_ += '{'; }
  ~Object() { out_ += '}'; }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  Object& str(std::string_view key, std::string_view v) {
    append_string(field(key), v);
    return *this;
  }
  Object& uint(std::string_view key, std::uint64_t v) {
    append_uint(field(key), v);
    return *this;
  }
  Object& integer(std::string_view key, std::int64_t v) {
    append_int(field(key), v);
    return *this;
  }
  Object& boolean(std::string_view key, bool v) {
    append_bool(field(key), v);
    return *this;
  }
  // Any other value: `write(out)` appends it.
  template <class F>
  Object& value(std::string_view key, F&& write) {
    std::forward<F>(write)(field(key));
    return *this;
  }

 private:
  std::string& field(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    append_key(out_, key);
    return out_;
  }
  std::string& out_;
  bool first_ = true;
};

// Shortest text that reads back as `v`, laid out like serde's messages do:
// "8080.0", "1.5", "1e300", "-0.0".
std::string shortest_float(double v);
// `s` quoted the way the messages of the JSON reader quote strings:
// "a\"b", "line\n", "\u{1}"; other characters as they are.
std::string debug_quoted(std::string_view s);

}  // namespace harbolite::json
