// kill -9 of the server in the middle of text posts and uploads, then a
// restart on the same data and upload folders: what was acknowledged is
// there and whole, and the database is sound.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/json/parse.hpp>

#include "fault/fault_support.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

using namespace harbolite::fault;
using harbolite::testing::http_request;
using harbolite::testing::HttpConnection;
using harbolite::testing::TempDir;

namespace {

// Eight threads, each with its own connection, load the server at the same time.
constexpr int kClients = 8;
// Chunked uploads are 2*kChunk+1 bytes or more, so each one takes three chunks; for seq 0 the size
// is 524,289 bytes and the last chunk holds 1 byte.
constexpr std::uint64_t kChunk = 262'144;
// How long the clients run before the hard kill.
constexpr auto kLoadTime = std::chrono::seconds(2);

// The seed and size are enough to regenerate the expected bytes with pattern_bytes after the
// restart.
struct AckedFile {
  std::string name;
  std::uint64_t seed = 0;
  std::size_t size = 0;
};

// What the clients were told before the kill, and what went wrong while the
// server was still alive.
struct Ledger {
  // Guards texts, files and problems, which all client threads write at once.
  std::mutex mu;
  std::map<std::string, std::string> texts;  // id -> content
  std::map<std::string, AckedFile> files;    // id -> how its bytes were made
  // problem() keeps at most 20 entries, so a cascade of failures stays readable.
  std::vector<std::string> problems;

  void problem(std::string what) {
    std::lock_guard l(mu);
    if (problems.size() < 20) problems.push_back(std::move(what));
  }
};

// Reads uploaded[0].id from a multipart answer; any other shape gives an empty string, which the
// caller treats as a failure.
std::string first_uploaded_id(const std::string& body) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return {};
  auto* up = v.as_object().if_contains("uploaded");
  if (!up || !up->is_array() || up->as_array().empty() || !up->as_array()[0].is_object()) return {};
  auto* id = up->as_array()[0].as_object().if_contains("id");
  return id && id->is_string() ? std::string(id->as_string()) : std::string();
}

// One client: texts, chunked uploads and now and then a one-shot upload, on a
// kept-alive connection, until told to stop.
void run_client(int t, std::uint16_t port, Ledger& ledger, const std::atomic<bool>& killing,
                const std::atomic<bool>& stop) {
  // seq survives reconnects, so every item a thread makes gets a new seed and name, even across
  // broken connections.
  std::uint64_t seq = 0;
  while (!stop) {
    try {
      HttpConnection conn(port);
      Send send = connection_sender(conn);
      for (; !stop; ++seq) {
        // The thread index fills the high 32 bits and seq the low ones, so seeds never collide
        // between threads; t=3, seq=5 gives 0x0000000300000005.
        const std::uint64_t seed = (static_cast<std::uint64_t>(t) << 32) | seq;
        // Residues 0 and 2 post text, 1 and 3 do a chunked upload, and 4 does a multipart upload.
        // Offsetting by t makes threads at the same seq do different kinds; t=1, seq=3 gives 4, a
        // multipart upload.
        switch ((seq + static_cast<std::uint64_t>(t)) % 5) {
          case 0:
          case 2: {
            std::string content = "crash t" + std::to_string(t) + " s" + std::to_string(seq) + " " +
                                  std::string(static_cast<std::size_t>(seq % 300), 'x');
            auto res = post_text(send, content);
            // Once killing is set, failures are the kill's doing and are not recorded; the item
            // simply stays out of the ledger.
            if (res.status != 200) {
              if (!killing) ledger.problem("text: " + std::to_string(res.status) + " " + res.body);
              break;
            }
            boost::system::error_code ec;
            auto v = boost::json::parse(res.body, ec);
            if (ec || !v.is_object() || !v.as_object().contains("id")) {
              ledger.problem("text answer: " + res.body);
              break;
            }
            // An item goes into the ledger only after a 200 answer that carries an id, so the
            // ledger holds only acknowledged items.
            std::lock_guard l(ledger.mu);
            ledger.texts[std::string(v.at("id").as_string())] = content;
            break;
          }
          case 1:
          case 3: {
            // The size runs from 524,289 to 529,288 bytes, so the last chunk's length changes from
            // item to item.
            const std::size_t size = static_cast<std::size_t>(2 * kChunk + 1 + (seq * 7919) % 5000);
            std::string name = "c-" + std::to_string(t) + "-" + std::to_string(seq) + ".bin";
            auto out = chunked_upload(send, name, pattern_bytes(seed, size), kChunk);
            // Only "done" means complete answered with a file id; any other stage names the step
            // that failed.
            if (out.stage != "done") {
              if (!killing)
                ledger.problem("chunked " + out.stage + ": " + std::to_string(out.res.status) + " " + out.res.body);
              break;
            }
            std::lock_guard l(ledger.mu);
            ledger.files[out.file_id] = {name, seed, size};
            break;
          }
          default: {
            // A single request of 65,536 to 85,535 bytes.
            const std::size_t size = static_cast<std::size_t>(65'536 + (seq * 104'729) % 20'000);
            std::string name = "m-" + std::to_string(t) + "-" + std::to_string(seq) + ".bin";
            auto res = post_multipart(send, {{name, "application/octet-stream", pattern_bytes(seed, size)}});
            std::string id = res.status == 200 ? first_uploaded_id(res.body) : std::string();
            if (id.empty()) {
              if (!killing) ledger.problem("multipart: " + std::to_string(res.status) + " " + res.body);
              break;
            }
            std::lock_guard l(ledger.mu);
            ledger.files[id] = {name, seed, size};
            break;
          }
        }
      }
    } catch (const std::exception& e) {
      // Broken connections are what the kill does; before it they are faults.
      if (!killing) ledger.problem(std::string("client ") + std::to_string(t) + ": " + e.what());
      // Moves to a fresh seq so that the next item does not reuse the name and seed that were in
      // flight when the connection broke.
      ++seq;
    }
  }
}

}  // namespace

TEST(FaultCrash, KillNineDuringPostsAndUploadsKeepsEveryAcknowledgedItemWhole) {
  // The data and upload folders outlive both server runs, which is what lets the second run
  // recover the first one's state.
  TempDir data("harbolite-fault-data");
  TempDir uploads("harbolite-fault-uploads");
  const std::string cfg = app_config(uploads.path());
  const auto db = registry_db(data.path());
  Ledger ledger;

  {
    // The first server lives only in this scope; all the load and the hard kill happen inside it.
    HeadlessProcess host(data.path());
    auto started = host.start_server(cfg);
    ASSERT_TRUE(started) << started.error();
    std::atomic<bool> killing{false}, stop{false};
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t)
      clients.emplace_back(run_client, t, started->port, std::ref(ledger), std::cref(killing), std::cref(stop));
    std::this_thread::sleep_for(kLoadTime);
    // killing is set before the kill so that the failures it causes are not recorded. stop is set
    // after the kill so the clients leave their loops, and they are joined before anyone reads the
    // ledger.
    killing = true;
    host.kill_hard();
    stop = true;
    for (auto& c : clients) c.join();
  }

  // Every client has joined, so the ledger is read here without its mutex.
  for (const auto& p : ledger.problems) ADD_FAILURE() << "before the kill: " << p;
  ASSERT_FALSE(ledger.texts.empty()) << "no text was acknowledged before the kill";
  ASSERT_FALSE(ledger.files.empty()) << "no upload was acknowledged before the kill";
  // The database as the crash left it (WAL and all), before anything repairs it.
  EXPECT_EQ(integrity_check(db), "ok");

  // A second start on the same folders must come up on whatever the crash left behind.
  HeadlessProcess host(data.path());
  auto started = host.start_server(cfg);
  ASSERT_TRUE(started) << started.error();
  auto listing = parse_listing(http_request(started->port, "GET", "/api/list"));
  ASSERT_TRUE(listing) << listing.error();

  // Each acknowledged text must be listed with exactly the content that was posted.
  for (const auto& [id, content] : ledger.texts) {
    const ListedText* t = listing->text(id);
    if (!t) {
      ADD_FAILURE() << "acknowledged text " << id << " is not listed after the restart";
    } else {
      EXPECT_EQ(t->content, content) << id;
    }
  }
  int downloads = 0;
  for (const auto& [id, f] : ledger.files) {
    const ListedFile* l = listing->file(id);
    if (!l) {
      ADD_FAILURE() << "acknowledged file " << id << " (" << f.name << ") is not listed after the restart";
      continue;
    }
    EXPECT_EQ(l->name, f.name);
    EXPECT_EQ(l->size, f.size) << f.name;
    // The file stored at uploads/id/name must hold exactly the pattern for its seed and size.
    EXPECT_TRUE(file_holds_pattern(uploads / id / f.name, f.seed, f.size)) << f.name << ": bytes on disk differ";
    // Only the first ten files are also downloaded through the API; the rest are checked on disk
    // only.
    if (downloads++ < 10) {
      auto got = http_request(started->port, "GET", "/api/file/" + id);
      EXPECT_EQ(got.status, 200) << f.name;
      EXPECT_TRUE(got.body == pattern_bytes(f.seed, f.size)) << f.name << ": downloaded bytes differ";
    }
  }
  // Uploads the kill caught after their registration may be listed too; no
  // listed item, acknowledged or not, may be broken.
  for (const auto& b : broken_files(*listing, uploads.path())) ADD_FAILURE() << b;

  // The server must exit with 0 after the recovery run, and the database is checked again as that
  // clean exit left it.
  EXPECT_EQ(host.finish(), 0) << host.log_text();
  EXPECT_EQ(integrity_check(db), "ok");
  auto rows = stored_file_paths(db);
  ASSERT_TRUE(rows) << rows.error();
  // The listing and the files table must match both ways: each listed file has a row whose path is
  // uploads/id/name, and each row is listed.
  std::set<std::string> listed_ids;
  for (const auto& f : listing->files) {
    listed_ids.insert(f.id);
    auto it = rows->find(f.id);
    if (it == rows->end()) {
      ADD_FAILURE() << "listed file " << f.id << " has no row";
    } else {
      EXPECT_EQ(it->second, (uploads / f.id / f.name).string());
    }
  }
  for (const auto& [id, path] : *rows)
    EXPECT_TRUE(listed_ids.count(id)) << "row " << id << " (" << path << ") is not listed";
  std::cout << "[ fault    ] acknowledged before the kill: " << ledger.texts.size() << " texts, " << ledger.files.size()
            << " files; listed after the restart: " << listing->texts.size() << " texts, " << listing->files.size()
            << " files\n";
}
