#pragma once
// The `range` request header of a download, reduced to one satisfiable byte
// range. Kept free of the transport so it can be fuzzed on its own.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace harbolite::http {

// The first range of a "bytes=" value for a file of `len` bytes, as inclusive
// (begin, end) with begin <= end < len; none means "send the whole file".
// Suffix ranges are clamped to the file, an open or too-long end is cut to the
// last byte, and anything malformed or unsatisfiable gives none (never an error).
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::string_view value, std::uint64_t len);

}  // namespace harbolite::http
