#pragma once
// The `content-disposition` value of a download: a plain quoted filename for
// old clients and the exact UTF-8 name as an RFC 5987 extended parameter.
#include <string>
#include <string_view>

namespace harbolite::http {

// attachment; filename="<name>"; filename*=UTF-8''<percent-encoded name>, a
// valid header value for every name: the plain parameter drops double quotes
// and stands "_" in for control bytes and backslashes.
std::string content_disposition(std::string_view name);

// Every byte percent-encoded (upper-case hex) except A-Z a-z 0-9 - . _ ~
std::string percent_encode_filename(std::string_view name);

// A value that can go on the wire as it is: no control bytes but tab.
bool is_valid_header_value(std::string_view value);

}  // namespace harbolite::http
