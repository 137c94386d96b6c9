#pragma once
// Calling the commands the way the shells do: through the dispatcher in
// process, or as JSON lines through the headless host.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commands/desktop_services.hpp"
#include "commands/dispatch.hpp"

namespace harbolite::testing {

// One call through dispatch_command, waited for with a bound; a name that is
// no command gives the caller's not-found message, as a shell would answer.
commands::Answer call(commands::CommandContext& ctx, std::string_view name, std::string_view args_json = "{}");

// A stand-in for the window: what the commands asked of it, and what it answers.
class FakeDesktop : public commands::DesktopServices {
 public:
  std::optional<commands::ClipboardImage> image;
  std::optional<std::string> text;
  std::vector<std::string> revealed;
  std::vector<commands::TrayStatus> trays;
  bool tray_built = true;
  int exit_code = -1;

  std::expected<void, std::string> show_main_window() override { return {}; }
  void request_exit(int code) override { exit_code = code; }
  bool update_tray(const commands::TrayStatus& s) override {
    if (tray_built) trays.push_back(s);
    return tray_built;
  }
  std::expected<commands::ClipboardImage, std::string> clipboard_image() override {
    if (!image) return std::unexpected(std::string("no image"));
    return *image;
  }
  std::expected<std::string, std::string> clipboard_text() override {
    if (!text) return std::unexpected(std::string("no text"));
    return *text;
  }
  std::expected<void, std::string> reveal_in_file_manager(const std::string& p) override {
    revealed.push_back(p);
    return {};
  }
  std::expected<void, std::string> open_url(const std::string&) override { return {}; }
  std::expected<std::optional<std::string>, std::string> credential_get() override { return std::nullopt; }
  std::expected<void, std::string> credential_set(const std::string&) override { return {}; }
};

// The headless host fed `lines` on stdin, inside `sh -c` after `setup` (shell
// text run first, e.g. to set up a network namespace), optionally in a new
// network namespace, with extra environment entries. Bounded by `timeout`.
struct HeadlessRun {
  std::vector<std::string> answers;  // one per answered line
  std::string log;                   // stderr
  int exit_status = -1;
};
HeadlessRun run_headless(const std::vector<std::string>& lines, const std::vector<std::string>& env = {},
                         std::string_view setup = {}, bool new_netns = false);

// The decoded pixels of a PNG file: width, height and tightly packed RGBA rows.
struct DecodedPng {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};
std::optional<DecodedPng> read_png(const std::string& path);

// Polls `pred` until it holds or `limit` passes.
template <class F>
bool wait_until(F&& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace harbolite::testing
