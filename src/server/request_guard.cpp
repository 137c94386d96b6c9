/*
 * Reads a token from a request for the authentication layer and checks the host token. An
 * Authorization header counts only when every byte is visible ASCII or a tab.
 */
#include "server/request_guard.hpp"

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "server/tokens.hpp"

namespace harbolite {

namespace {

bool visible_ascii_or_tab(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

}  // namespace

// A Bearer header wins. Otherwise the first token= query piece is used, so /x?a=1&token=ab%20c#f
// gives "ab c", and invalid UTF-8 gives empty.
std::string request_token(std::optional<std::string_view> authorization, std::string_view target) {
  if (authorization && visible_ascii_or_tab(*authorization) && authorization->starts_with("Bearer ")) {
    return std::string(text::trim_ows(authorization->substr(7)));
  }
  // A fragment is not part of the query.
  target = target.substr(0, target.find('#'));
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  auto query = target.substr(q + 1);
  for (auto piece : text::split(query, '&')) {
    if (!piece.starts_with("token=")) continue;
    std::string token = text::percent_decode(piece.substr(6));
    if (!utf8::valid(token)) return {};
    return token;
  }
  return {};
}

// The text after Bearer is not trimmed, and an empty owner token never matches.
bool check_host_token(std::optional<std::string_view> authorization, std::string_view owner_token) {
  std::string_view candidate;
  if (authorization && visible_ascii_or_tab(*authorization) && authorization->starts_with("Bearer ")) {
    candidate = authorization->substr(7);
  }
  return !owner_token.empty() && equal_constant_time(candidate, owner_token);
}

}  // namespace harbolite
