#pragma once
// The access password in the Secret Service (libsecret), never written in the clear.
#include <expected>
#include <optional>
#include <string>

namespace harbolite::desktop {

// None when nothing is stored; an error when the service is missing or locked.
std::expected<std::optional<std::string>, std::string> credential_get();
// An empty password removes the stored one.
std::expected<void, std::string> credential_set(const std::string& password);

}  // namespace harbolite::desktop
