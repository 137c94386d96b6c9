#pragma once
// The in-memory file that a very large listing is sent from.
#include <memory>
#include <string>

namespace harbolite {

// A sealed in-memory file of `json`'s bytes (io::memory_file), sent with
// sendfile; owned by the pointer, closed with it. Null for a listing small
// enough to be copied into the socket, or where the system has no such file.
std::shared_ptr<int> list_file(const std::string& json);

}  // namespace harbolite
