#include "desktop/facilities/calls.hpp"

#include <thread>

#include "desktop/credentials.hpp"

namespace harbolite::desktop::facilities {

void credential_call(App&, std::string_view op, const Args& args, Responder reply) {
  // The Secret Service may first have to be started over D-Bus, or may answer
  // slowly: the call runs off the main thread so the window never freezes.
  if (op == "get") {
    std::thread([reply = std::move(reply)] {
      auto r = credential_get();
      if (!r) return reply(std::unexpected(r.error()));
      reply(*r ? text_answer(**r) : null_answer());
    }).detach();
    return;
  }
  if (op == "set") {
    auto pw = str_arg(args, "password", "credential:set");
    if (!pw) return reply(std::unexpected(pw.error()));
    std::thread([reply = std::move(reply), pw = std::move(*pw)] {
      auto r = credential_set(pw);
      reply(r ? null_answer() : Answer(std::unexpected(r.error())));
    }).detach();
    return;
  }
  reply(std::unexpected(unsupported("credential", op)));
}

}  // namespace harbolite::desktop::facilities
