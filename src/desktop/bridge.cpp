/*
 * Connects the page's script calls to the App. install_bridge injects the bridge script, carrying
 * a fresh random token, into own-origin pages and registers a message handler that can reply. Each
 * message passes on_message's checks (granted window, own origin, matching token, well-formed name
 * and args), then route sends plain names to the command hook and "facility:op" names, once the
 * grant allows them, to the registered facility. Every call gets a responder that answers once,
 * through the main loop, and sends an error if it is dropped unanswered.
 */
#include "desktop/bridge.hpp"

#include <atomic>
#include <memory>

#include <boost/json/parse.hpp>
#include <webkit2/webkit2.h>

#include "app/texts.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "desktop/app.hpp"
#include "platform/ids.hpp"

namespace harbolite::desktop {
namespace {

constexpr const char* kHandler = "harbolite";

struct BridgeData {
  App* app;
  std::string token;
};

// The grant names some operations differently from the bridge.
std::string_view grant_op(std::string_view facility, std::string_view op) {
  struct Alias {
    std::string_view facility, op, granted;
  };
  static constexpr Alias kAliases[] = {
      {"opener", "reveal", "reveal_item_in_dir"},
      {"os", "type", "os_type"},
      {"path", "download_dir", "resolve_directory"},
  };
  for (const auto& a : kAliases)
    if (a.facility == facility && a.op == op) return a.granted;
  // Operations without an alias are checked under their own name; "os:type" is checked as os_type.
  return op;
}

// The program's own facilities (not the framework's): covered by the grant of
// the program's commands.
bool own_facility(std::string_view facility) { return facility == "credential"; }

struct Once {
  WebKitScriptMessageReply* reply;
  JSCContext* jsc;
  // Shared by every copy of the responder; the exchange lets only the first of an answer or the
  // destructor post a reply.
  std::atomic<bool> used{false};
  ~Once();
};

struct Pending {
  WebKitScriptMessageReply* reply;
  JSCContext* jsc;
  commands::Answer answer;
};

gboolean deliver(gpointer p) {
  // Owns the Pending from here, so it is freed however this returns; the reply and context
  // references taken in make_responder are released after answering.
  std::unique_ptr<Pending> r(static_cast<Pending*>(p));
  if (r->answer) {
    JSCValue* v = jsc_value_new_string(r->jsc, r->answer->c_str());
    webkit_script_message_reply_return_value(r->reply, v);
    g_object_unref(v);
  } else {
    webkit_script_message_reply_return_error_message(r->reply, r->answer.error().c_str());
  }
  webkit_script_message_reply_unref(r->reply);
  g_object_unref(r->jsc);
  return G_SOURCE_REMOVE;
}

// Replies go through the main loop whichever thread answers; on the main
// thread itself g_main_context_invoke runs them at once.
void post_reply(WebKitScriptMessageReply* reply, JSCContext* jsc, commands::Answer a) {
  g_main_context_invoke(nullptr, deliver, new Pending{reply, jsc, std::move(a)});
}

Once::~Once() {
  // A responder dropped without an answer must not leave the page waiting.
  if (!used.exchange(true)) post_reply(reply, jsc, std::unexpected(std::string("the call ended without an answer")));
}

commands::Responder make_responder(WebKitScriptMessageReply* reply, JSCContext* jsc) {
  // The references are held until deliver runs, because the answer may come from another thread
  // after on_message has returned.
  webkit_script_message_reply_ref(reply);
  g_object_ref(jsc);
  auto once = std::make_shared<Once>(reply, jsc);
  return [once](commands::Answer a) {
    if (once->used.exchange(true)) return;
    post_reply(once->reply, once->jsc, std::move(a));
  };
}

std::string origin_of(std::string_view uri) {
  auto scheme_end = uri.find("://");
  // With no "//" the origin is the scheme and its colon, so "about:blank" gives "about:"; with no
  // colon at all, npos + 1 is 0 and the result is empty.
  if (scheme_end == std::string_view::npos) return std::string(uri.substr(0, uri.find(':') + 1));
  auto path = uri.find('/', scheme_end + 3);
  return std::string(uri.substr(0, path));
}

bool shows_own_content(WebKitWebView* view) {
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  if (!uri) return false;
  std::string_view u(uri);
  // The origin must be followed by the end or '/', so a longer host that merely starts with
  // "localhost" is not taken as own.
  return u.starts_with(kOwnOrigin) && (u.size() == kOwnOrigin.size() || u[kOwnOrigin.size()] == '/');
}

void route(App& app, std::string name, boost::json::object args, commands::Responder respond) {
  auto colon = name.find(':');
  if (colon == std::string::npos) {
    commands::Invoke inv{name, std::move(args), respond};
    // A plain name is refused when there is no command hook or the hook does not claim the name.
    if (!app.hooks().command || !app.hooks().command(app, std::move(inv)))
      respond(std::unexpected(commands::command_not_found(name)));
    return;
  }
  std::string_view facility = std::string_view(name).substr(0, colon);
  std::string_view op = std::string_view(name).substr(colon + 1);
  // Own facilities skip the framework's grant check; the others are looked up under their granted
  // operation name.
  if (!own_facility(facility) && !grant_allows(facility, grant_op(facility, op)))
    return respond(std::unexpected(not_allowed(name)));
  const Facility* f = app.facility(facility);
  if (!f) return respond(std::unexpected("not supported in this window: " + name));
  f->call(app, op, args, std::move(respond));
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto& bd = *static_cast<BridgeData*>(data);
  App& app = *bd.app;
  auto respond = make_responder(reply, jsc_value_get_context(message));
  // Each refusal answers through the responder and still returns TRUE, which tells WebKit the
  // message is handled.
  if (!grant_covers_window(app.window_label()))
    return respond(std::unexpected("not allowed: window \"" + std::string(app.window_label()) + "\" is not granted")),
           TRUE;
  if (!shows_own_content(app.view())) {
    const char* uri = webkit_web_view_get_uri(app.view());
    return respond(std::unexpected("not allowed: calls from " + origin_of(uri ? uri : "") + " are refused")), TRUE;
  }
  gchar* raw = jsc_value_to_json(message, 0);
  std::string text = raw ? raw : "";
  g_free(raw);
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  auto* obj = !ec ? v.if_object() : nullptr;
  auto* token = obj ? obj->if_contains("token") : nullptr;
  // The token must equal the one substituted into the bridge script at install time; a missing,
  // non-string or different token is refused.
  if (!token || !token->is_string() || token->as_string() != bd.token)
    return respond(std::unexpected(std::string("not allowed: the call did not come from the window's own page"))), TRUE;
  auto* name = obj->if_contains("name");
  if (!name || !name->is_string()) return respond(std::unexpected(std::string("invalid call: no name"))), TRUE;
  auto* a = obj->if_contains("args");
  // args arrives as JSON text inside the message, so it is parsed a second time and must be an
  // object; "[]" is refused.
  if (!a || !a->is_string()) return respond(std::unexpected(std::string("invalid call: no arguments"))), TRUE;
  auto args_value = boost::json::parse(a->as_string(), ec);
  if (ec || !args_value.is_object())
    return respond(std::unexpected(std::string("invalid call: args must be an object"))), TRUE;
  boost::json::object args = std::move(args_value.as_object());
  route(app, std::string(name->as_string()), std::move(args), std::move(respond));
  return TRUE;
}

}  // namespace

std::string not_allowed(std::string_view name) { return "not allowed: " + std::string(name); }

std::string bridge_emit_script(std::string_view event, const std::string& payload_json) {
  // The event name is JSON-escaped, while payload_json is spliced in as it is and must already be
  // valid JSON.
  std::string s = "(function(){var e=window.__HARBOLITE_EMIT__;if(e)e(";
  json::append_string(s, event);
  s += ',';
  s += payload_json;
  s += ");})();";
  return s;
}

void install_bridge(App& app, WebKitUserContentManager* ucm) {
  auto* bd = new BridgeData{&app, random_id(kBridgeTokenLen)};  // lives as long as the window
  // bridge.js, with the window's token in its placeholder.
  std::string script(generated::bridge_script);
  // Replaces the first "@TOKEN@" (seven characters) with this window's token.
  script.replace(script.find("@TOKEN@"), 7, bd->token);
  // Only our own pages get the bridge; a page of another origin shown in the
  // window is no desktop page (and its calls are refused anyway).
  static const std::string own_pattern = std::string(kOwnOrigin) + "/*";
  // A null-terminated allow-list; the static string keeps the pattern's text alive for WebKit.
  const gchar* const own_pages[] = {own_pattern.c_str(), nullptr};
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_pages, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  // The detail after "::" is the handler name, so only messages sent to "harbolite" reach
  // on_message.
  std::string signal = std::string("script-message-with-reply-received::") + kHandler;
  g_signal_connect(ucm, signal.c_str(), G_CALLBACK(on_message), bd);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandler, nullptr);
}

}  // namespace harbolite::desktop
