/*
 * Checks that OrderedMap keeps entries in first-insertion order while values are replaced, erased
 * and added again. It also checks that lookups and erases keep working after the map is
 * move-constructed and then move-assigned. Values are held as shared pointers to const strings, so
 * the helpers wrap and unwrap them.
 */
#include "server/ordered_map.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace harbolite {
namespace {

using Map = OrderedMap<std::string>;

// Lists the values, not the keys, in the map's iteration order; the tests store each key as its
// own value, so the two match until a replace.
std::vector<std::string> keys_of(const Map& m) {
  std::vector<std::string> out;
  for (const auto& v : m.values()) out.push_back(*v);
  return out;
}

void put(Map& m, const std::string& key, const std::string& value) {
  m.insert(key, std::make_shared<const std::string>(value));
}

TEST(OrderedMap, KeepsInsertionOrderThroughReplaceAndErase) {
  Map m;
  for (auto k : {"a", "b", "c", "d"}) put(m, k, k);
  put(m, "b", "B");  // in place
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"a", "B", "c", "d"}));

  auto gone = m.erase("c");
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, "c");
  EXPECT_FALSE(m.erase("c"));
  EXPECT_FALSE(m.find("c"));
  EXPECT_TRUE(m.erase("a"));
  EXPECT_TRUE(m.erase("d"));
  put(m, "a", "a2");  // an erased key comes back at the end
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"B", "a2"}));
  EXPECT_EQ(*m.find("a"), "a2");
  EXPECT_EQ(m.size(), 2u);
}

TEST(OrderedMap, MovedMapStillFindsAndErases) {
  Map src;
  // Long keys live on the heap, so a stale view into the old nodes would show.
  for (int i = 0; i < 50; ++i) put(src, "a-rather-long-key-number-" + std::to_string(i), std::to_string(i));
  // A move construction followed by a move assignment, so the lookup index must follow the entries
  // through both.
  Map m = std::move(src);
  Map other;
  other = std::move(m);
  EXPECT_EQ(*other.find("a-rather-long-key-number-17"), "17");
  EXPECT_TRUE(other.erase("a-rather-long-key-number-17"));
  EXPECT_FALSE(other.find("a-rather-long-key-number-17"));
  EXPECT_EQ(other.size(), 49u);
  other.clear();
  EXPECT_TRUE(other.empty());
  EXPECT_FALSE(other.find("a-rather-long-key-number-3"));
}

}  // namespace
}  // namespace harbolite
