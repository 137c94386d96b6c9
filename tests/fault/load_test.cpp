// A minute of mixed load on kept-alive connections: listings, downloads
// (whole and ranged) of a few shared files, text posts and deletions, one
// live-sync client that reads and one that never does. Every answer must be
// right, none a 5xx, and the server's memory must stay flat.
//
// HARBOLITE_FAULT_LOAD_SECONDS sets the length (default 60; ctest allows the
// case 300 s in all).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <boost/json/parse.hpp>

#include "fault/fault_support.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

using namespace harbolite::fault;
using harbolite::testing::HttpConnection;
using harbolite::testing::TempDir;
using harbolite::testing::WsClient;

namespace {

// Thread counts for each client kind; the text-count bounds that the listers check, and the final
// check after the load, both scale with kPosters.
constexpr int kListers = 2;
constexpr int kDownloaders = 2;
constexpr int kPosters = 2;
constexpr std::size_t kKeptTexts = 8;  // per poster; older ones are deleted
constexpr std::uint64_t kMiB = 1024 * 1024;
#ifdef HARBOLITE_SANITIZED
// ASan's shadow memory and quarantine hold several times what the host uses.
constexpr std::uint64_t kRssCap = 512 * kMiB;
constexpr std::uint64_t kRssSlack = 32 * kMiB;
#else
// Without sanitizers, the server's peak RSS must stay under 128 MiB, and the second half's peak
// may exceed the first half's by at most 8 MiB.
constexpr std::uint64_t kRssCap = 128 * kMiB;
constexpr std::uint64_t kRssSlack = 8 * kMiB;
#endif

// An unset or empty variable, trailing characters ("90s" leaves end on 's') or a value outside
// 1..3600 (such as "0") all fall back to 60.
int load_seconds() {
  const char* v = std::getenv("HARBOLITE_FAULT_LOAD_SECONDS");
  if (!v || !*v) return 60;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return (*end == '\0' && n >= 1 && n <= 3600) ? static_cast<int>(n) : 60;
}

// One of the files uploaded before the load; bytes is the exact content that whole and ranged
// downloads are compared against, and id is what the server assigned.
struct SharedFile {
  std::string id, name, bytes;
};

// Shared by every client thread: the counters are atomics, and mu guards faults and fault_count.
struct Tally {
  std::atomic<std::uint64_t> lists{0}, downloads{0}, ranges{0}, posts{0}, deletes{0}, events{0}, server_errors{0};
  std::mutex mu;
  std::vector<std::string> faults;
  std::uint64_t fault_count = 0;

  // Only the first 20 messages are kept, so the report stays short; fault_count still counts every
  // fault.
  void fault(std::string what) {
    std::lock_guard l(mu);
    ++fault_count;
    if (faults.size() < 20) faults.push_back(std::move(what));
  }
  // A 5xx is a fault of its own kind: the load must never cause one.
  bool answer_ok(const HttpResponse& res, int want, std::string_view what) {
    // Counted before the status comparison; no caller wants a 5xx, so a 5xx is also recorded as a
    // fault.
    if (res.status >= 500) ++server_errors;
    if (res.status == want) return true;
    fault(std::string(what) + ": status " + std::to_string(res.status) + " " + res.body.substr(0, 200));
    return false;
  }
};

// Runs one kind of client on a kept-alive connection until stop; a broken
// connection is a fault, then the client reconnects and goes on.
template <class Step>
void keep_running(const char* kind, std::uint16_t port, const std::atomic<bool>& stop, Tally& tally, Step step) {
  // The outer loop opens a new connection after any exception. A step that returns early just goes
  // on to its next request on the same connection. Exceptions raised once stop is set are not
  // counted.
  while (!stop) {
    try {
      HttpConnection conn(port);
      while (!stop) step(conn);
    } catch (const std::exception& e) {
      if (!stop) tally.fault(std::string(kind) + ": " + e.what());
    }
  }
}

}  // namespace

TEST(FaultLoad, MixedLoadAnswersRightWithoutServerErrorsInBoundedMemory) {
  const int seconds = load_seconds();
  TempDir data("harbolite-fault-data");
  TempDir uploads("harbolite-fault-uploads");
  HeadlessProcess host(data.path());
  auto started = host.start_server(app_config(uploads.path()));
  ASSERT_TRUE(started) << started.error();
  const std::uint16_t port = started->port;
  // The bearer value is used only to authorise text deletions.
  const std::string bearer = started->bearer();

  std::vector<SharedFile> shared;
  // The first argument of pattern_bytes is the file's position plus one (1, 2, 3), so each call
  // gets a different argument.
  for (auto [name, size] : {std::pair<const char*, std::size_t>{"small.txt", 1027},
                            {"medium.bin", 300 * 1024},
                            {"large.bin", 2 * kMiB + 5}}) {
    SharedFile f{"", name, pattern_bytes(shared.size() + 1, size)};
    auto res = post_multipart(streaming_sender(port), {{f.name, "application/octet-stream", f.bytes}});
    ASSERT_EQ(res.status, 200) << res.body;
    // The new id is read from uploaded[0].id in the JSON answer; a malformed body makes parse
    // throw and ends the test.
    f.id = std::string(boost::json::parse(res.body).at("uploaded").at(0).at("id").as_string());
    shared.push_back(std::move(f));
  }

  Tally tally;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;

  // A listing must show exactly the shared files, compared position by position with upload order,
  // by id and size: the load adds and removes no files.
  for (int t = 0; t < kListers; ++t) {
    threads.emplace_back([&] {
      keep_running("list", port, stop, tally, [&](HttpConnection& c) {
        auto res = c.request("GET", "/api/list");
        ++tally.lists;
        if (!tally.answer_ok(res, 200, "list")) return;
        auto l = parse_listing(res);
        if (!l) return tally.fault(l.error());
        if (l->files.size() != shared.size())
          return tally.fault("list has " + std::to_string(l->files.size()) + " files");
        for (std::size_t i = 0; i < shared.size(); ++i)
          if (l->files[i].id != shared[i].id || l->files[i].size != shared[i].bytes.size())
            return tally.fault("list file " + std::to_string(i) + " is " + l->files[i].id);
        // This allows one text more per poster than it keeps (2 × 9 = 18), because a listing can
        // land between a post and the deletion of that poster's oldest text.
        if (l->texts.size() > kPosters * (kKeptTexts + 1))
          tally.fault("list has " + std::to_string(l->texts.size()) + " texts");
      });
    });
  }

  for (int t = 0; t < kDownloaders; ++t) {
    // t is captured by value, so the two downloaders seed 17 and 18 and follow different,
    // repeatable sequences.
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(static_cast<std::uint64_t>(t) + 17);
      keep_running("download", port, stop, tally, [&](HttpConnection& c) {
        const SharedFile& f = shared[rng() % shared.size()];
        const std::size_t len = f.bytes.size();
        // About one request in three asks for a range.
        if (rng() % 3 == 0) {
          // The range is inclusive and clamped to the file. For small.txt (len 1027), begin 1000
          // plus an offset of 50 gives end = min(1026, 1050) = 1026. That sends "bytes=1000-1026",
          // expects "bytes 1000-1026/1027" and a 27-byte body.
          std::size_t begin = rng() % len;
          std::size_t end = std::min(len - 1, begin + rng() % 100'000);
          std::string range = std::to_string(begin) + "-" + std::to_string(end);
          auto res = c.request("GET", "/api/file/" + f.id, {{"Range", "bytes=" + range}});
          ++tally.ranges;
          if (!tally.answer_ok(res, 206, "range")) return;
          if (res.header("content-range") != "bytes " + range + "/" + std::to_string(len))
            return tally.fault("range " + range + " of " + f.name + ": " +
                               res.header("content-range").value_or("none"));
          // The length is end - begin + 1 because both ends are inclusive.
          if (res.body != std::string_view(f.bytes).substr(begin, end - begin + 1))
            tally.fault("range " + range + " of " + f.name + ": wrong bytes");
        } else {
          auto res = c.request("GET", "/api/file/" + f.id);
          ++tally.downloads;
          if (!tally.answer_ok(res, 200, "download")) return;
          if (res.body != f.bytes) tally.fault("download of " + f.name + ": wrong bytes");
        }
      });
    });
  }

  for (int t = 0; t < kPosters; ++t) {
    threads.emplace_back([&, t] {
      // kept holds this poster's text ids, oldest first. n makes each content unique per poster
      // and post, and its n % 500 'y's vary the length: t=1, n=502 gives "load 1 502 yy".
      std::deque<std::string> kept;
      std::uint64_t n = 0;
      keep_running("text", port, stop, tally, [&](HttpConnection& c) {
        std::string content = "load " + std::to_string(t) + " " + std::to_string(n) + " " +
                              std::string(static_cast<std::size_t>(n % 500), 'y');
        // n advances before the post, so a failed post does not repeat its content.
        ++n;
        auto res = post_text(connection_sender(c), content);
        ++tally.posts;
        if (!tally.answer_ok(res, 200, "post text")) return;
        boost::system::error_code ec;
        auto v = boost::json::parse(res.body, ec);
        // The answer must echo the posted content exactly and carry a string id of 12 characters.
        if (ec || !v.is_object() || !v.as_object().contains("id") || !v.as_object().contains("content") ||
            !v.at("content").is_string() || v.at("content").as_string() != content || !v.at("id").is_string() ||
            v.at("id").as_string().size() != 12)
          return tally.fault("post text answered " + res.body.substr(0, 200));
        kept.emplace_back(v.at("id").as_string());
        // The oldest texts are deleted once more than kKeptTexts are held. Each id is popped
        // whatever the delete answered, so a failed delete is never retried.
        while (kept.size() > kKeptTexts) {
          auto del = c.request("DELETE", "/api/text/" + kept.front(), {{"Authorization", bearer}});
          ++tally.deletes;
          tally.answer_ok(del, 204, "delete text");
          kept.pop_front();
        }
      });
    });
  }

  // A live-sync client that keeps up: hello first, then well-formed events.
  std::unique_ptr<WsClient> stalled;
  threads.emplace_back([&] {
    try {
      WsClient ws(port, "/api/sync");
      auto hello = ws.read_text();
      // rfind at position 0 is a prefix test: the first message must begin with the hello object's
      // opening.
      if (!hello || hello->rfind(R"({"type":"hello","startedAt":)", 0) != 0)
        return tally.fault("sync: first message " + hello.value_or("(none)"));
      while (!stop) {
        // The 500 ms timeout lets the loop notice stop within about half a second; timeouts and
        // pings are skipped.
        auto m = ws.read(std::chrono::milliseconds(500));
        if (m.kind == WsClient::Message::timeout || m.kind == WsClient::Message::ping) continue;
        // Any other kind of message ends this client with a fault.
        if (m.kind != WsClient::Message::text) return tally.fault("sync: the connection ended");
        boost::system::error_code ec;
        auto v = boost::json::parse(m.data, ec);
        static const std::set<std::string> kTypes = {"textAdded", "textRemoved", "resync"};
        if (ec || !v.is_object() || !v.as_object().contains("type") || !v.at("type").is_string() ||
            !kTypes.count(std::string(v.at("type").as_string())))
          return tally.fault("sync: unexpected message " + m.data.substr(0, 200));
        ++tally.events;
      }
      ws.close();
    } catch (const std::exception& e) {
      tally.fault(std::string("sync: ") + e.what());
    }
  });
  // And one that never reads: the server must not buffer for it without bound.
  stalled = std::make_unique<WsClient>(port, "/api/sync");

  // One RSS sample per second, taken by the main thread while the clients run.
  std::vector<std::uint64_t> rss;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto r = rss_bytes(host.pid());
    // If the sample fails, the server process is gone, and sampling stops early.
    if (!r) {
      ADD_FAILURE() << "the server is gone\n" << host.log_text();
      break;
    }
    rss.push_back(*r);
  }
  // stalled is released only after the joins, so its unread connection stays open through the
  // whole load.
  stop = true;
  for (auto& t : threads) t.join();
  stalled.reset();

  std::cout << "[ fault    ] " << seconds << " s: " << tally.lists << " lists, " << tally.downloads << " downloads, "
            << tally.ranges << " ranges, " << tally.posts << " posts, " << tally.deletes << " deletes, " << tally.events
            << " sync events\n";
  EXPECT_EQ(tally.server_errors, 0u);
  EXPECT_EQ(tally.fault_count, 0u);
  for (const auto& f : tally.faults) ADD_FAILURE() << f;
  EXPECT_GT(tally.lists, 0u);
  EXPECT_GT(tally.downloads, 0u);
  EXPECT_GT(tally.ranges, 0u);
  // A delete happens only after a poster has had kKeptTexts + 1 successful posts, so this also
  // shows that posting worked.
  EXPECT_GT(tally.deletes, 0u);
  EXPECT_GT(tally.events, 0u);

  // Two samples are the least that gives both halves an element.
  ASSERT_GE(rss.size(), 2u);
  // The split is at size / 2: with 5 samples, the first half holds 2 and the second holds 3.
  const auto half = rss.begin() + static_cast<std::ptrdiff_t>(rss.size() / 2);
  const std::uint64_t first = *std::max_element(rss.begin(), half);
  const std::uint64_t second = *std::max_element(half, rss.end());
  std::cout << "[ fault    ] server RSS: max " << first / 1024 << " KiB in the first half, " << second / 1024
            << " KiB in the second\n";
  EXPECT_LT(std::max(first, second), kRssCap);
  // The second half's peak may not exceed the first half's peak by more than the slack; steady
  // load must not keep growing memory.
  EXPECT_LE(second, first + kRssSlack) << "the server's memory grows under steady load";

  // Still serving, and the catalogue is as the load left it.
  auto listing = parse_listing(harbolite::testing::http_request(port, "GET", "/api/list"));
  // This is a fresh connection after every client has stopped.
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listing->files.size(), shared.size());
  // No poster is mid-cycle now, so each holds at most kKeptTexts texts (2 × 8 = 16).
  EXPECT_LE(listing->texts.size(), kPosters * kKeptTexts);
  EXPECT_TRUE(broken_files(*listing, uploads.path()).empty());
  // finish must report exit status 0; on failure, the server's log is shown.
  EXPECT_EQ(host.finish(), 0) << host.log_text();
}
