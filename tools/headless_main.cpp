// harbolite-headless: the command dispatcher without a window. One JSON object
// per line on stdin ({"cmd": NAME, "args": {...}}), one answer line each on
// stdout ({"ok": RESULT} or {"error": MESSAGE}); logs go to stderr.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <future>
#include <iostream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include "commands/dispatch.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "http/runtime.hpp"
#include "platform/platform.hpp"
#include "server/lifecycle/server.hpp"

namespace asio = boost::asio;
using namespace harbolite;

namespace {

ServerSlot g_slot;

void write_line(const std::string& line) {
  static std::mutex mu;
  std::lock_guard l(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string error_line(std::string_view msg) {
  std::string out = "{\"error\":";
  json::append_string(out, msg);
  out += '}';
  return out;
}

void stop_and_exit() {
  auto done = asio::co_spawn(runtime::io(), stop_server(g_slot), asio::use_future);
  done.wait();
  std::fflush(stdout);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  log::init_from_env(/*to_stderr=*/true);
  commands::CommandContext ctx{g_slot, std::vector<std::string>(argv, argv + argc)};
  // quit_app: the answer line goes out first, then the host ends as at end of input.
  bool quit_requested = false;
  ctx.quit = [&quit_requested] { quit_requested = true; };

  platform::answer_lines_end_in_newline();
  asio::signal_set signals(runtime::io());
  for (int s : platform::stop_signals()) signals.add(s);
  signals.async_wait([](const boost::system::error_code& ec, int) {
    if (!ec) std::thread(stop_and_exit).detach();
  });

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (ec || !v.is_object() || !v.as_object().contains("cmd") || !v.as_object().at("cmd").is_string()) {
      write_line(error_line("invalid request: expected {\"cmd\": NAME, \"args\": {...}}"));
      continue;
    }
    auto& obj = v.as_object();
    commands::Invoke inv;
    inv.name = std::string(obj.at("cmd").as_string());
    if (auto it = obj.find("args"); it != obj.end()) {
      if (!it->value().is_object()) {
        write_line(error_line("invalid request: args must be an object"));
        continue;
      }
      inv.args = it->value().as_object();
    }
    auto answered = std::make_shared<std::promise<std::string>>();
    auto fut = answered->get_future();
    inv.respond = [answered](commands::Answer a) {
      if (a) {
        answered->set_value("{\"ok\":" + *a + "}");
      } else {
        answered->set_value(error_line(a.error()));
      }
    };
    std::string name = inv.name;
    if (!commands::dispatch_command(ctx, std::move(inv))) {
      write_line(error_line(commands::command_not_found(name)));
      continue;
    }
    // One command at a time: the next line waits for this answer.
    write_line(fut.get());
    if (quit_requested) break;
  }
  stop_and_exit();
}
