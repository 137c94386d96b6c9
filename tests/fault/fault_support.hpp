#pragma once
// What the fault tests share: the headless host as a child process, requests
// whose bodies the server may refuse half-way, the upload protocols, the
// catalogue as listed and as stored on disk, and the child's memory.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/headless_host.hpp"
#include "support/http_client.hpp"

namespace harbolite::fault {

using testing::HeaderList;
using testing::HttpResponse;

using testing::app_config;
using testing::HeadlessProcess;
using testing::Started;

// One request on a fresh connection that sends the body while it watches for
// the answer: a server that answers early (and closes with the rest unread)
// is still heard. Throws std::runtime_error when no answer arrives.
HttpResponse send_streaming(std::uint16_t port, std::string_view method, std::string_view target,
                            const HeaderList& headers, std::string_view body,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30));

// How a test sends one request (a kept-alive connection, a fresh one, ...).
using Send = std::function<HttpResponse(std::string_view method, std::string_view target, const HeaderList& headers,
                                        std::string_view body)>;
Send streaming_sender(std::uint16_t port);
Send connection_sender(testing::HttpConnection& conn);

struct Part {
  std::optional<std::string> file_name;
  std::string content_type = "application/octet-stream";
  std::string data;
};
inline constexpr std::string_view kBoundary = "harbolite-fault-boundary-7d1f";
std::string multipart_body(const std::vector<Part>& parts);
HttpResponse post_multipart(const Send& send, const std::vector<Part>& parts);

// A whole chunked upload: init, every chunk in order, complete. Stops at the
// first answer that is not 200 and says where.
struct ChunkedOutcome {
  std::string stage;  // "init", "chunk N", "complete", or "done"
  HttpResponse res;   // the last answer
  std::string upload_id;
  std::string file_id;  // after "done"
};
ChunkedOutcome chunked_upload(const Send& send, std::string_view name, std::string_view data, std::uint64_t chunk_size);

HttpResponse post_text(const Send& send, std::string_view content);

struct ListedFile {
  std::string id, name, mime;
  std::uint64_t size = 0;
};
struct ListedText {
  std::string id, content;
};
struct Listing {
  std::vector<ListedFile> files;
  std::vector<ListedText> texts;
  const ListedFile* file(std::string_view id) const;
  const ListedText* text(std::string_view id) const;
};
// GET /api/list parsed; an error text when the answer is not a 200 listing.
std::expected<Listing, std::string> parse_listing(const HttpResponse& res);

// Every listed file whose bytes on disk (at upload_dir/id/name) do not match
// its listed size, as readable lines; empty when all are whole.
std::vector<std::string> broken_files(const Listing& l, const std::filesystem::path& upload_dir);

std::string read_file(const std::filesystem::path& p);

// Bytes that differ for every (seed, offset), so a misplaced chunk shows.
std::string pattern_bytes(std::uint64_t seed, std::size_t size);
// Whether the file holds exactly pattern_bytes(seed, size), read piece by piece.
bool file_holds_pattern(const std::filesystem::path& p, std::uint64_t seed, std::size_t size);

// The registry database, opened read-only.
std::filesystem::path registry_db(const std::filesystem::path& data_home);
std::string integrity_check(const std::filesystem::path& db);
std::expected<std::map<std::string, std::string>, std::string> stored_file_paths(const std::filesystem::path& db);

// VmRSS of a process in bytes; nullopt once it is gone.
std::optional<std::uint64_t> rss_bytes(pid_t pid);

}  // namespace harbolite::fault
