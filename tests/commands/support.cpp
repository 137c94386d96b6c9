/*
 * Helpers for the command tests. `call` sends one Invoke through dispatch_command and blocks on a
 * promise that the Invoke's respond callback fulfils. `run_headless` builds a shell pipeline,
 * bounded by `timeout`, that writes JSON lines to the headless host and splits its stdout into one
 * answer per line. `read_png` uses libpng's simplified API to decode a file into tightly packed
 * RGBA pixels.
 */
#include "support.hpp"

#include <png.h>

#include <cstdio>
#include <future>
#include <memory>
#include <sstream>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "platform/platform.hpp"

namespace harbolite::testing {

commands::Answer call(commands::CommandContext& ctx, std::string_view name, std::string_view args_json) {
  // The promise is held by a shared_ptr that the respond callback also captures, so a callback
  // that runs after a timeout still has a live promise to set, though nobody reads it.
  auto done = std::make_shared<std::promise<commands::Answer>>();
  auto fut = done->get_future();
  commands::Invoke inv;
  inv.name = std::string(name);
  inv.args = boost::json::parse(args_json).as_object();
  inv.respond = [done](commands::Answer a) { done->set_value(std::move(a)); };
  // A false return means no command has that name, so respond is never called and waiting would
  // only run into the timeout.
  if (!commands::dispatch_command(ctx, std::move(inv))) return std::unexpected(commands::command_not_found(name));
  if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << name << " was not answered within 30 s";
    return std::unexpected(std::string("timeout"));
  }
  return fut.get();
}

HeadlessRun run_headless(const std::vector<std::string>& lines, const std::vector<std::string>& env,
                         std::string_view setup, bool new_netns) {
  std::string script;
  if (!setup.empty()) script = std::string(setup) + " && ";
  // The lines arrive as "$@", and printf writes each one followed by a newline; exec replaces the
  // shell so that timeout's signal goes straight to the host.
  script += "printf '%s\\n' \"$@\" | exec '" HARBOLITE_HEADLESS "'";
  // For lines {"a","b"} and no setup or netns, the command becomes: timeout 60 env /bin/sh -c
  // script sh a b, where "sh" is $0 and the lines are $1, $2.
  std::vector<std::string> args{"60"};
  if (new_netns) args.insert(args.end(), {"unshare", "-n"});
  args.push_back("env");
  args.insert(args.end(), env.begin(), env.end());
  args.insert(args.end(), {"/bin/sh", "-c", script, "sh"});
  args.insert(args.end(), lines.begin(), lines.end());
  HeadlessRun run;
  auto out = platform::run_and_capture("timeout", args);
  // When the process cannot be run, the error text goes into log, answers stays empty and
  // exit_status keeps -1.
  if (!out) {
    run.log = out.error();
    return run;
  }
  run.log = out->err;
  run.exit_status = out->exit_status;
  std::istringstream in(out->out);
  for (std::string line; std::getline(in, line);) run.answers.push_back(line);
  return run;
}

std::optional<DecodedPng> read_png(const std::string& path) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return std::nullopt;
  // The format is set after begin_read, so finish_read converts any PNG colour type to 4 bytes per
  // pixel and PNG_IMAGE_SIZE gives width*height*4.
  img.format = PNG_FORMAT_RGBA;
  DecodedPng out;
  out.width = img.width;
  out.height = img.height;
  out.rgba.resize(PNG_IMAGE_SIZE(img));
  // A row stride of 0 asks for tightly packed rows.
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&img);
    return std::nullopt;
  }
  return out;
}

}  // namespace harbolite::testing
