#pragma once
// What the authentication layer and the host guard read from a request.
#include <optional>
#include <string>
#include <string_view>

namespace harbolite {

// Token the authentication layer takes from a request: the first Authorization
// header (when given), else the `token=` query piece (percent-decoded, invalid
// escapes and '+' kept). `target` is the raw request target.
std::string request_token(std::optional<std::string_view> authorization, std::string_view target);
// Host guard: the first Authorization header carries "Bearer " + host token exactly.
bool check_host_token(std::optional<std::string_view> authorization, std::string_view owner_token);

}  // namespace harbolite
