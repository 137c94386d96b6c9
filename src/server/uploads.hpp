#pragma once
// What both upload routes share: safe file names, the disk reserve, and the
// fingerprint the open chunked uploads (Uploads, in state.hpp) are found by.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/refusal.hpp"
#include "server/state.hpp"

namespace harbolite {

// A client-supplied name made safe as one path component; never empty.
std::string sanitize_file_name(std::string_view name);

// The name a shared file gets on disk: the shared name itself, shortened
// (whole characters, extension kept) where it would not fit one Linux name
// component together with `suffix_bytes` more bytes. The record keeps the full name.
std::string disk_file_name(std::string_view name, std::size_t suffix_bytes = 0);

// Refuses (507) when the volume of `target` (or its nearest existing ancestor) would
// keep less than `reserve_mb` MiB free after `size` more bytes. Blocking.
std::expected<void, http::Refusal> check_disk_space(const std::filesystem::path& target, std::uint64_t size,
                                                    std::uint64_t reserve_mb);

std::string upload_fingerprint(const UploadSession& s);
std::string upload_fingerprint(std::string_view name, std::uint64_t size, std::string_view ip);

}  // namespace harbolite
