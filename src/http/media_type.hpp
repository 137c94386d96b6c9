#pragma once
// Media types as Content-Type headers carry them: type "/" subtype, then
// parameters. One reader for the JSON routes and the multipart parts.
#include <optional>
#include <string_view>

namespace harbolite::http {

struct MediaType {
  std::string_view type;
  std::string_view subtype;
  std::string_view params;  // from the first ';' on, or empty
};

// Blanks around are allowed; none when the value holds anything but visible
// ASCII and blanks, when a token is missing, or when something other than a
// parameter list follows the subtype. The parameters are not judged here.
std::optional<MediaType> parse_media_type(std::string_view value);
// *( OWS ";" OWS [ name "=" ( token / quoted-string ) ] ) OWS
bool valid_media_params(std::string_view params);
// application/json or application/<anything>+json, ASCII case ignored.
bool is_json_media_type(const MediaType& mt);

}  // namespace harbolite::http
