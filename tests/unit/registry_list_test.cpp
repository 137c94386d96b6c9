// The registry's cached listing: shared while nothing changes, rebuilt after
// any change, never left stale by a change that races a build.
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/registry.hpp"
#include "server/records.hpp"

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

}  // namespace
}  // namespace harbolite
