#pragma once
// The MIME table by file extension, used wherever a type must be guessed
// from a name (chunked uploads without a type, files shared from the desktop).
#include <optional>
#include <string>
#include <string_view>

namespace harbolite {

inline constexpr std::string_view kOctetStream = "application/octet-stream";

// The first type registered for `ext` (without the dot; case does not matter).
std::optional<std::string_view> mime_for_extension(std::string_view ext);

// The extension of a file name the way paths see it: the text after the last
// dot of the last component; none for ".bashrc" or "README", empty for "a.".
std::optional<std::string_view> file_extension(std::string_view file_name);

// Type for a file name; "application/octet-stream" when the extension is
// unknown or there is none.
std::string guess_mime(std::string_view file_name);

}  // namespace harbolite
