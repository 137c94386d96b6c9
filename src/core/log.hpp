#pragma once
// The process-wide logging facade: levels, module targets and one env filter.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace harbolite::log {

enum class Level { trace = 0, debug, info, warn, error, off };

namespace target {
inline constexpr std::string_view lib = "harbolite_lib";
inline constexpr std::string_view server = "harbolite_lib::server";
inline constexpr std::string_view files = "harbolite_lib::server::files";
inline constexpr std::string_view routes = "harbolite_lib::server::routes";
inline constexpr std::string_view state = "harbolite_lib::server::state";
inline constexpr std::string_view firewall = "harbolite_lib::server::firewall";
inline constexpr std::string_view net = "harbolite_lib::net";
inline constexpr std::string_view bin = "harbolite";
}  // namespace target

inline constexpr std::string_view kDefaultFilter = "info,harbolite=debug,harbolite_lib=debug";
inline constexpr const char* kFilterVar = "HARBOLITE_LOG";

// A parsed filter: `target=level` directives plus an optional bare level for
// everything else. A directive covers its target and the modules beneath it
// ("a" covers "a" and "a::b", not "ab"); the longest matching target wins.
struct Directive {
  std::string target;
  Level level = Level::off;
};
struct Filter {
  std::optional<Level> default_level;  // none: events no directive covers are dropped
  std::vector<Directive> directives;
  bool enabled(Level level, std::string_view target) const;
};

// Comma-separated directives, each `level` or `target=level` (levels trace,
// debug, info, warn, error, off, any case). Empty pieces are skipped; one bad
// piece rejects the whole value. "" is a valid filter that passes nothing.
std::optional<Filter> parse_filter(std::string_view spec);
// The filter for a value of HARBOLITE_LOG (nullptr = unset): the parsed value,
// or the default filter when it is unset, not UTF-8 or does not parse.
Filter filter_from_env_value(const char* value);
// Colours are on unless NO_COLOR holds a non-empty UTF-8 value.
bool colours_from_env_value(const char* no_color);
// One output line without its newline: RFC 3339 UTC time with microseconds,
// the level (ANSI-coloured when `colour`), the target, then the message.
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, bool colour);
// Replaces the active filter (tests; init_from_env sets it otherwise).
void set_filter(Filter filter);

// Installs the logger from the environment (HARBOLITE_LOG, NO_COLOR). Lines go
// to standard output unless `to_stderr` (the headless host keeps stdout for answers).
// Installing twice is a fatal error. Before installation nothing is printed,
// but the default filter and the test sink already apply.
void init_from_env(bool to_stderr = false);

// For tests: while a TestSink lives, every event that passes the filter also
// reaches its sink, from whichever thread logs it. One at a time. Its end
// waits for the calls under way, so the sink may hold the test's locals; a
// sink must not log itself.
using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;
class TestSink {
 public:
  explicit TestSink(Sink sink);
  ~TestSink();
  TestSink(const TestSink&) = delete;
  TestSink& operator=(const TestSink&) = delete;
};

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void emit(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void debug(std::string_view t, fmt::format_string<A...> f, A&&... a) {
  emit(Level::debug, t, f, std::forward<A>(a)...);
}
template <class... A>
void info(std::string_view t, fmt::format_string<A...> f, A&&... a) {
  emit(Level::info, t, f, std::forward<A>(a)...);
}
template <class... A>
void warn(std::string_view t, fmt::format_string<A...> f, A&&... a) {
  emit(Level::warn, t, f, std::forward<A>(a)...);
}
template <class... A>
void error(std::string_view t, fmt::format_string<A...> f, A&&... a) {
  emit(Level::error, t, f, std::forward<A>(a)...);
}

}  // namespace harbolite::log
