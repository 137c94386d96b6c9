/*
 * Tests for the logging module. They cover parsing a comma-separated filter of bare levels and
 * target=level directives, the fallback from an environment value to the default filter, the
 * NO_COLOR switch, the layout of a log line, and delivery of log calls. enabled(level, target)
 * uses the directive with the longest target that matches. set_filter replaces a process-wide
 * filter that later info, warn and debug calls consult. A TestSink receives the lines that pass
 * while it is in scope, and init_from_env installs the real stderr logger once per process.
 */
#include "core/log.hpp"

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

namespace harbolite::log {
namespace {

using L = Level;

// One row: the filter text, the level and target of a message, and whether the message should
// pass.
struct Case {
  const char* spec;
  L level;
  const char* target;
  bool shown;
};

// A target matches when it equals the directive's target or continues it after "::". So
// harbolite_lib::server falls under harbolite_lib=debug, while harbolite_libx only falls back to
// the bare info level and its debug message is dropped.
TEST(LogFilter, DirectivesSelectByMostSpecificTarget) {
  const Case cases[] = {
      // The default filter.
      {"info,harbolite=debug,harbolite_lib=debug", L::debug, "harbolite_lib::server", true},
      {"info,harbolite=debug,harbolite_lib=debug", L::debug, "harbolite", true},
      {"info,harbolite=debug,harbolite_lib=debug", L::trace, "harbolite_lib", false},
      {"info,harbolite=debug,harbolite_lib=debug", L::debug, "hyper::proto", false},
      {"info,harbolite=debug,harbolite_lib=debug", L::info, "hyper::proto", true},
      // A prefix of a name is not a parent module.
      {"info,harbolite=debug,harbolite_lib=debug", L::debug, "harbolite_libx", false},
      // A bare level covers every target, the program's own included.
      {"warn", L::info, "harbolite_lib::server", false},
      {"warn", L::warn, "harbolite_lib::server", true},
      {"warn", L::error, "other", true},
      // No directives, or only off: nothing at all.
      {"", L::error, "harbolite", false},
      {"off", L::error, "harbolite", false},
      // Without a bare level, uncovered targets are dropped.
      {"harbolite_lib=trace", L::trace, "harbolite_lib::net", true},
      {"harbolite_lib=trace", L::error, "other", false},
      // The longest matching target wins whatever the order.
      {"harbolite_lib::server=error,harbolite_lib=trace", L::debug, "harbolite_lib::server::files", false},
      {"harbolite_lib::server=error,harbolite_lib=trace", L::debug, "harbolite_lib::net", true},
      {"harbolite_lib=trace,harbolite_lib::server=off", L::error, "harbolite_lib::server", false},
      {"info,harbolite_lib::server=off", L::info, "harbolite_lib", true},
      // Case, spaces and empty pieces.
      {"WARN,,harbolite=Debug,", L::debug, "harbolite", true},
      {" warn , harbolite = trace ", L::trace, "harbolite::x", true},
      {",,", L::error, "harbolite", false},
      // A repeated target: the later one counts.
      {"a=error,a=debug", L::debug, "a", true},
  };
  for (const auto& c : cases) {
    auto f = parse_filter(c.spec);
    ASSERT_TRUE(f) << c.spec;
    EXPECT_EQ(f->enabled(c.level, c.target), c.shown) << '"' << c.spec << "\" " << c.target;
  }
}

// One bad piece rejects the whole value, so "info,verbose" fails even though "info" alone is
// valid. A bare word must be a level name, so "harbolite" and "warning" fail too.
TEST(LogFilter, BadDirectivesRejectTheWholeValue) {
  for (const char* spec : {"info,verbose", "harbolite", "=info", "harbolite=", "harbolite=loud", "a=b=c",
                           "a[span]=info", "a b=info", "warning"}) {
    EXPECT_FALSE(parse_filter(spec)) << spec;
  }
}

// An unset, invalid or non-UTF-8 value falls back to the whole default filter, never to the valid
// part of the value. An empty value is different: it parses to a filter that shows nothing.
TEST(LogFilter, EnvironmentValueFallsBackToDefault) {
  struct EnvCase {
    const char* value;
    L level;
    const char* target;
    bool shown;
  };
  const EnvCase cases[] = {
      {nullptr, L::debug, "harbolite_lib::server", true},
      {nullptr, L::debug, "other", false},
      {"warn", L::info, "harbolite", false},
      {"warn,harbolite=bogus", L::debug, "harbolite_lib::server", true},  // default, not "warn"
      {"debug\xff", L::debug, "other", false},                            // not UTF-8: default
      {"", L::error, "harbolite", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter_from_env_value(c.value).enabled(c.level, c.target), c.shown)
        << (c.value ? c.value : "(unset)") << ' ' << c.target;
  }
}

// Colours stay on unless NO_COLOR is non-empty valid UTF-8. Its content does not matter, so even
// "0" turns them off.
TEST(LogColour, NoColorTurnsColoursOffOnlyWhenNonEmptyUtf8) {
  EXPECT_TRUE(colours_from_env_value(nullptr));
  EXPECT_TRUE(colours_from_env_value(""));
  EXPECT_TRUE(colours_from_env_value("\xff\xfe"));
  EXPECT_FALSE(colours_from_env_value("0"));
  EXPECT_FALSE(colours_from_env_value("\xc3\xa9"));
}

TEST(LogLine, TimeLevelTargetMessage) {
  using namespace std::chrono;
  // The extra 999 ns must not round the microseconds up: the expected fraction is .012345.
  auto t = sys_days{year{2024} / 3 / 5} + hours{7} + minutes{8} + seconds{9} + microseconds{12345} + nanoseconds{999};
  // The level is right-aligned in five columns after one space, which gives two spaces before INFO
  // and one before ERROR. With colour on, the padded level is wrapped in the escape codes.
  EXPECT_EQ(format_line(t, L::info, "harbolite_lib::server", "HTTP server listening on 0.0.0.0:1", false),
            "2024-03-05T07:08:09.012345Z  INFO harbolite_lib::server: HTTP server listening on 0.0.0.0:1");
  EXPECT_EQ(format_line(t, L::error, "harbolite", "x", false), "2024-03-05T07:08:09.012345Z ERROR harbolite: x");
  EXPECT_EQ(format_line(t, L::warn, "harbolite", "x", true),
            "2024-03-05T07:08:09.012345Z \x1b[33m WARN\x1b[0m harbolite: x");
}

// The filter is swapped while the sink is live. Under "warn" the info call is dropped. Under the
// default filter, debug for target::net passes but debug for an uncovered target does not. The
// call after the sink is gone must not reach the vector.
TEST(LogSink, SeesOnlyWhatPassesTheFilterWhileItLives) {
  std::vector<std::string> seen;
  {
    TestSink sink([&](Level, std::string_view target, std::string_view message) {
      seen.push_back(std::string(target) + "|" + std::string(message));
    });
    set_filter(*parse_filter("warn"));
    info(target::files, "hidden {}", 1);
    warn(target::files, "shown {}", 2);
    set_filter(filter_from_env_value(nullptr));
    debug(target::net, "debug {}", 3);
    debug("other", "hidden {}", 4);
  }
  warn(target::files, "after");
  EXPECT_EQ(seen, (std::vector<std::string>{"harbolite_lib::server::files|shown 2", "harbolite_lib::net|debug 3"}));
}

// The installed logger, through the process's real output stream.
TEST(LogInstallDeathTest, WritesFilteredLinesToStderr) {
  // The threadsafe style runs the death-test child as a fresh execution of the test binary, so the
  // child sets up its own logger.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's stderr must be exactly one line. The filter variable hides the info call, and
  // NO_COLOR=1 keeps escape codes out of the line.
  EXPECT_EXIT(
      {
        ::setenv(kFilterVar, "warn", 1);
        ::setenv("NO_COLOR", "1", 1);
        init_from_env(true);
        info(target::server, "not shown");
        warn(target::server, "port {} busy", 8080);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z  WARN harbolite_lib::server: port 8080 "
      "busy\n$");
  // A second init_from_env in one process must abort with a message that contains "already
  // installed".
  EXPECT_DEATH(
      {
        init_from_env(true);
        init_from_env(true);
      },
      "already installed");
}

}  // namespace
}  // namespace harbolite::log
