// The shared catalogue's listing, posted texts, and the host's deletions.
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/address_text.hpp"
#include "core/clock.hpp"
#include "http/json_body.hpp"
#include "http/router.hpp"
#include "http/runtime.hpp"
#include "platform/ids.hpp"
#include "server/auth.hpp"
#include "server/records.hpp"
#include "server/routes/handlers.hpp"

namespace harbolite::routes {

namespace {

constexpr std::size_t kMaxTextBytes = 1024 * 1024;

// Byte counts, the same measure as the size limit.
std::string chars_detail(std::size_t bytes) { return fmt::format("{} chars", bytes); }

}  // namespace

awaitable<Response> list_shared(ServerState& st, Request&) {
  // Built from the two maps one after the other (never both locks at once),
  // then kept by the registry until the next change. A very large one (or
  // one asked for while many old ones are still being sent) goes out from
  // its in-memory file by sendfile: the same bytes.
  auto body = st.registry()->list_body();
  if (!body.file) co_return Response::json(200, std::move(body.json));
  Response res;
  res.headers.add("content-type", http::kJson);
  http::FileBody file;
  file.fd = std::move(body.file);
  file.length = body.json->size();
  body.json.reset();  // the answer holds the file alone, which the registry can empty
  res.body = std::move(file);
  co_return res;
}

awaitable<Response> post_text(ServerState& st, Request& req) {
  auto body = co_await http::read_json_body(req, http::decode_post_text_body);
  if (!body) co_return Response::refused(body.error());
  const std::size_t n = body->content.size();
  if (n == 0) co_return Response::text(400, "content 不能为空");
  if (n > kMaxTextBytes) co_return Response::text(413, "文本过大（>1MB）");

  TextItem item;
  item.id = random_id(kTextIdLen);
  item.content = std::move(body->content);
  item.uploader_ip = client_ip(req.peer);
  item.created_at = static_cast<std::int64_t>(unix_now());

  // The row write may wait on the disk: keep it off the I/O threads.
  auto store = [&]() -> std::expected<TextPtr, Refusal> {
    const std::string ip = item.uploader_ip;
    auto added = st.publish_text(std::move(item), AuditRow{"text_add", ip, chars_detail(n)});
    if (!added) return std::unexpected(persist_refusal(added.error()));
    return *added;
  };
  auto added = co_await runtime::blocking(store);
  if (!added) co_return Response::refused(added.error());
  co_return Response::json(200, to_json(**added));
}

// A removal the database refused is refused like an add: the item stays listed.
template <class Ptr>
Response removal_answer(const std::expected<Ptr, PersistError>& removed) {
  if (!removed) return Response::refused(persist_refusal(removed.error()));
  return Response::empty(*removed ? 204 : 404);
}

awaitable<Response> delete_file(ServerState& st, Request& req) {
  if (!check_host_token(req.headers.get("authorization"), st.owner_token())) co_return Response::empty(403);
  const std::string id(req.param("id"));
  // remove_file takes the row and then the map entry: removing the entry
  // first would leave the row behind, and the file back after a restart.
  auto remove = [&] {
    auto row = [](const FileRecord& f) { return AuditRow{"file_delete", "host", f.name}; };
    return st.withdraw_file(id, row);
  };
  co_return removal_answer(co_await runtime::blocking(remove));
}

awaitable<Response> delete_text(ServerState& st, Request& req) {
  if (!check_host_token(req.headers.get("authorization"), st.owner_token())) co_return Response::empty(403);
  const std::string id(req.param("id"));
  auto remove = [&] {
    auto row = [](const TextItem& t) { return AuditRow{"text_delete", "host", chars_detail(t.content.size())}; };
    return st.withdraw_text(id, row);
  };
  co_return removal_answer(co_await runtime::blocking(remove));
}

}  // namespace harbolite::routes
