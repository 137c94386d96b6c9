// Stand-ins for the clipboard, credential and file-manager pieces until they
// are linked in; the real definitions (strong symbols) replace these.
#include "desktop/clipboard.hpp"
#include "desktop/credentials.hpp"
#include "desktop/file_manager.hpp"

namespace harbolite::desktop {
namespace {
std::string not_available(const char* what) { return std::string(what) + " is not available"; }
}  // namespace

__attribute__((weak)) std::expected<commands::ClipboardImage, std::string> read_clipboard_image() {
  return std::unexpected(not_available("the clipboard"));
}
__attribute__((weak)) std::expected<std::string, std::string> read_clipboard_text() {
  return std::unexpected(not_available("the clipboard"));
}
__attribute__((weak)) std::expected<std::optional<std::string>, std::string> credential_get() {
  return std::unexpected(not_available("the credential store"));
}
__attribute__((weak)) std::expected<void, std::string> credential_set(const std::string&) {
  return std::unexpected(not_available("the credential store"));
}
__attribute__((weak)) std::expected<void, std::string> reveal_in_file_manager(const std::string&) {
  return std::unexpected(not_available("the file manager"));
}

}  // namespace harbolite::desktop
