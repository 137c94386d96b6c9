/*
 * Answers app:* operations from the product information in App's context, plus the running
 * WebKitGTK version.
 */
#include "desktop/facilities/calls.hpp"

#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include "desktop/app.hpp"

namespace harbolite::desktop::facilities {

void app_call(App& app, std::string_view op, const Args&, Responder reply) {
  const ProductInfo& p = app.context().product;
  if (op == "name") return reply(text_answer(p.name));
  if (op == "version") return reply(text_answer(p.version));
  if (op == "identifier") return reply(text_answer(p.identifier));
  if (op == "framework_version") {
    // Answered as one quoted string of the form WebKitGTK major.minor.micro.
    return reply(text_answer(fmt::format("WebKitGTK {}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                                         webkit_get_micro_version())));
  }
  // Unknown operations are refused with both facility and operation named.
  reply(std::unexpected(unsupported("app", op)));
}

}  // namespace harbolite::desktop::facilities
