#pragma once
// Lookup of a shared file by id, for the download route and the desktop
// command that reveals a shared file.
#include <string_view>

#include "server/records.hpp"
#include "server/state.hpp"

namespace harbolite::routes {

// The shared record under exactly this id, or nullptr. The registry's lock is
// held for the lookup only; the returned reference keeps the record alive.
FilePtr find_shared_file(const ServerState& st, std::string_view id);

}  // namespace harbolite::routes
