// The registry's cached listing: shared while nothing changes, rebuilt after
// any change, never left stale by a change that races a build.
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/file_io.hpp"
#include "server/list_file.hpp"
#include "server/records.hpp"
#include "server/registry.hpp"

namespace harbolite {
namespace {

FileRecord file(const std::string& id, const std::string& name) {
  FileRecord r;
  r.id = id;
  r.name = name;
  r.size = 7;
  r.mime = "text/plain";
  r.uploader_ip = "10.0.0.2";
  r.created_at = 1'700'000'000;
  r.path = "/nonexistent/" + name;
  return r;
}

TextItem text(const std::string& id, const std::string& content) { return TextItem{id, content, "10.0.0.3", 1}; }

std::string fresh(const Registry& r) { return list_response_json(r.files(), r.texts()); }

TEST(RegistryListJson, FollowsEveryChangeAndIsSharedInBetween) {
  auto reg = Registry::open(std::nullopt);
  EXPECT_EQ(*reg->list_json(), R"({"files":[],"texts":[]})");

  // Each step changes the listing; the cache must show it at once.
  const std::vector<std::function<void()>> steps = {
      [&] { reg->add_file(file("f1", "a.txt")); },
      [&] { reg->add_text(text("t1", "hello")); },
      [&] { reg->add_file(file("f2", "b.txt")); },
      [&] { reg->add_file(file("f1", "renamed.txt")); },  // replaced in place
      [&] { reg->remove_text("t1"); },
      [&] { reg->remove_file("f1"); },
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::string before = *reg->list_json();
    steps[i]();
    const auto after = reg->list_json();
    EXPECT_EQ(*after, fresh(*reg)) << "step " << i;
    EXPECT_NE(*after, before) << "step " << i;
    EXPECT_EQ(reg->list_json(), after) << "no change: the same shared body, step " << i;
  }

  // Removing an unknown id changes nothing and keeps the shared body.
  const auto kept = reg->list_json();
  EXPECT_EQ(reg->remove_file("nope").value(), nullptr);
  EXPECT_EQ(reg->remove_text("nope").value(), nullptr);
  EXPECT_EQ(reg->list_json(), kept);
}

TEST(RegistryListJson, ConcurrentChangesNeverLeaveItStale) {
  auto reg = Registry::open(std::nullopt);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) (void)reg->list_json();
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 300; ++i) {
        const std::string id = fmt::format("w{}-{}", w, i);
        reg->add_text(text(id, "x"));
        if (i % 3 == 0) reg->remove_text(id);
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(reg->texts().size(), 400u);
  EXPECT_EQ(*reg->list_json(), fresh(*reg));
}

// Old listings that answers still hold: a few JSON copies (which cannot be
// taken back), then files, of which only the newest few keep their bytes.
TEST(ListVersions, CopiesGiveWayToFilesAndFilesPastTheBoundAreEmptied) {
#ifdef _WIN32
  GTEST_SKIP() << "no in-memory files here: listings always go out as copies";
#else
  ListVersions versions;
  std::vector<ListBody> answers;  // what each stalled answer holds
  constexpr int kListings = 20;
  for (int i = 0; i < kListings; ++i) {
    ListBody current{std::make_shared<const std::string>(fmt::format("{:0>100000}", i)), nullptr};
    auto answer = versions.answer(current);
    if (!answer) {
      // The registry makes the file then, and every later answer shares it.
      current.file = list_file(*current.json);
      ASSERT_TRUE(current.file);
      answer = versions.answer(current);
      ASSERT_TRUE(answer && answer->file == current.file);
      answer->json.reset();  // as the route does: the answer holds the file alone
    }
    EXPECT_EQ(answer->file == nullptr, i < 4) << "listing " << i;
    answers.push_back(*answer);
    versions.retire(std::move(current));
  }
  // The four copies, and files for the newest eight.
  EXPECT_EQ(versions.held().versions, 12u);
  EXPECT_EQ(versions.held().bytes, 12u * 100000);
  for (int i = 4; i < kListings; ++i) {
    ASSERT_TRUE(answers[i].file) << "listing " << i << " went out as a copy";
    char c = 0;
    const bool kept = io::pread(answers[i].file->get(), &c, 1, 99999) == 1;
    EXPECT_EQ(kept, i >= kListings - 8) << "listing " << i;
    if (kept) {
      EXPECT_EQ(c, static_cast<char>('0' + i % 10));
    }
  }
  answers.clear();
  EXPECT_EQ(versions.held().versions, 0u);
#endif
}

}  // namespace
}  // namespace harbolite
