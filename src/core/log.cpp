/*
 * Keeps one process-wide State behind two shared mutexes: `mu` guards the filter, colour flag,
 * installed flag and spdlog logger, and `sink_mu` guards the test sink. write checks the filter,
 * formats the line itself and hands it to spdlog only for output, then passes the raw message to
 * any test sink. enabled and write may run before init_from_env, which may run once.
 */
#include "core/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "core/utf8.hpp"

namespace harbolite::log {

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  // All-whitespace input gives an empty view, which parse_filter skips as an empty piece.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// ASCII-only case folding: "WARN" and "Warn" both give Level::warn; any other text, "" included,
// gives nullopt.
std::optional<Level> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},
      {"warn", Level::warn},   {"error", Level::error}, {"off", Level::off},
  };
  for (const auto& [name, level] : kNames) {
    if (s.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < s.size() && same; ++i) {
      char c = s[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == name[i];
    }
    if (same) return level;
  }
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

const Filter& default_filter() {
  // Dereferenced unchecked; kDefaultFilter parses to a default of info with debug for harbolite
  // and harbolite_lib. Built once, on first use.
  static const Filter f = *parse_filter(kDefaultFilter);
  return f;
}

struct State {
  std::shared_mutex mu;
  // Until init_from_env runs, events are checked against the default filter and `logger` stays
  // null, so write only feeds the test sink.
  Filter filter = default_filter();
  bool colour = true;
  bool installed = false;
  std::shared_ptr<spdlog::logger> logger;
  // Held by every call of the sink: a TestSink's end waits for the calls
  // under way, and nothing else waits for a sink.
  std::shared_mutex sink_mu;
  Sink sink;
};

State& state() {
  static State s;
  return s;
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: break;
  }
  return spdlog::level::off;
}

}  // namespace

bool Filter::enabled(Level level, std::string_view target) const {
  if (level == Level::off) return false;
  const Directive* best = nullptr;
  for (const auto& d : directives) {
    // "harbolite" does not cover "harbolite_lib::server": the remainder "_lib::server" lacks the
    // "::", so under the default filter only the harbolite_lib directive applies.
    bool covers = target.starts_with(d.target) &&
                  (target.size() == d.target.size() || target.substr(d.target.size()).starts_with("::"));
    // On equal length the later directive wins, as a later repetition overrides.
    if (covers && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  std::optional<Level> limit = best ? std::optional(best->level) : default_level;
  // Levels compare in enum order trace < debug < info < warn < error; a best directive of off, or
  // no covering directive and no default level, drops the event.
  return limit && *limit != Level::off && level >= *limit;
}

std::optional<Filter> parse_filter(std::string_view spec) {
  Filter f;
  while (true) {
    auto comma = spec.find(',');
    // With no comma, substr(0, npos) takes the rest of the spec; trimming lets "info, a=debug"
    // parse.
    std::string_view piece = trim(spec.substr(0, comma));
    if (!piece.empty()) {
      auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(piece);
        if (!level) return std::nullopt;
        // A later bare level replaces an earlier one.
        f.default_level = level;
      } else {
        std::string_view target = trim(piece.substr(0, eq));
        auto level = parse_level(trim(piece.substr(eq + 1)));
        // "=debug" fails through its empty target, "a=" and "a=b=c" through their level text.
        if (!level || !valid_target(target)) return std::nullopt;
        f.directives.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  return f;
}

Filter filter_from_env_value(const char* value) {
  if (!value || !utf8::valid(value)) return default_filter();
  auto f = parse_filter(value);
  return f ? std::move(*f) : default_filter();
}

bool colours_from_env_value(const char* no_color) { return !(no_color && *no_color && utf8::valid(no_color)); }

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, bool colour) {
  using namespace std::chrono;
  // floor rounds toward the past, so times before the epoch still yield a time of day within the
  // day.
  auto us = floor<microseconds>(when);
  auto day = floor<days>(us);
  year_month_day ymd{day};
  hh_mm_ss hms{us - day};

  std::string_view name = "OFF";
  std::string_view ansi = "";
  switch (level) {
    case Level::trace: name = "TRACE", ansi = "\x1b[35m"; break;
    case Level::debug: name = "DEBUG", ansi = "\x1b[34m"; break;
    case Level::info: name = "INFO", ansi = "\x1b[32m"; break;
    case Level::warn: name = "WARN", ansi = "\x1b[33m"; break;
    case Level::error: name = "ERROR", ansi = "\x1b[31m"; break;
    case Level::off: break;
  }

  std::string out;
  out.reserve(48 + target.size() + message.size());
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ", static_cast<int>(ymd.year()),
                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                 hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
  if (colour) out += ansi;
  // Right-aligned to five, so INFO and WARN get a leading space; Level::off keeps "OFF" without
  // colour, though write never reaches it.
  fmt::format_to(std::back_inserter(out), "{:>5}", name);
  if (colour) out += "\x1b[0m";
  out += ' ';
  out += target;
  out += ": ";
  out += message;
  return out;
}

void set_filter(Filter filter) {
  auto& s = state();
  std::unique_lock lock(s.mu);
  s.filter = std::move(filter);
}

void init_from_env(bool to_stderr) {
  auto filter = filter_from_env_value(std::getenv(kFilterVar));
  bool colour = colours_from_env_value(std::getenv("NO_COLOR"));

  std::shared_ptr<spdlog::sinks::sink> sink;
  if (to_stderr) {
    sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  } else {
    sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  }
  auto logger = std::make_shared<spdlog::logger>("harbolite", std::move(sink));
  // The line is formatted here; spdlog only serialises and flushes it.
  logger->set_pattern("%v");
  // spdlog lets every level through; Filter alone decides, and flush_on(trace) flushes after every
  // line.
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);

  auto& s = state();
  std::unique_lock lock(s.mu);
  // The logger is built before the lock; the check sits under the lock, so two concurrent calls
  // cannot both install.
  if (s.installed) {
    std::fputs("fatal: the process logger is already installed\n", stderr);
    std::abort();
  }
  s.installed = true;
  s.filter = std::move(filter);
  s.colour = colour;
  s.logger = std::move(logger);
}

TestSink::TestSink(Sink sink) {
  auto& s = state();
  std::unique_lock lock(s.sink_mu);
  s.sink = std::move(sink);
}

TestSink::~TestSink() {
  auto& s = state();
  std::unique_lock lock(s.sink_mu);
  // The unique lock waits until every write holding sink_mu shared has returned from the sink.
  s.sink = nullptr;
}

bool enabled(Level level, std::string_view target) {
  auto& s = state();
  std::shared_lock lock(s.mu);
  return s.filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  auto& s = state();
  std::shared_ptr<spdlog::logger> logger;
  bool colour;
  {
    // The logger pointer and colour are copied out so formatting and output run without holding
    // `mu`, and set_filter does not wait on output.
    std::shared_lock lock(s.mu);
    if (!s.filter.enabled(level, target)) return;
    logger = s.logger;
    colour = s.colour;
  }
  if (logger) {
    auto line = format_line(std::chrono::system_clock::now(), level, target, message, colour);
    logger->log(to_spdlog(level), spdlog::string_view_t(line.data(), line.size()));
  }
  std::shared_lock lock(s.sink_mu);
  // The sink gets the bare message, not the formatted line, and runs whether or not a logger is
  // installed.
  if (s.sink) s.sink(level, target, message);
}

}  // namespace harbolite::log
