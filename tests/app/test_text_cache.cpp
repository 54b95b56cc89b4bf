// The budgeted cache of texts: what stays, in which order the rest goes, and what a replaced or
// oversized text does to the count of bytes.
#include "base/text_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ulvo;

namespace {

std::vector<std::string> kept(const TextCache& c, const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys)
    if (c.contains(k)) out.push_back(k);
  return out;
}

TEST(TextCache, TheLeastRecentlyUsedGoFirstAndTheBudgetHolds) {
  TextCache c(30);  // each entry below is 1 + 9 bytes: three fit
  c.put("a", std::string(9, 'a'));
  c.put("b", std::string(9, 'b'));
  c.put("c", std::string(9, 'c'));
  EXPECT_EQ(c.bytes(), 30u);
  EXPECT_EQ(c.get("a"), std::string(9, 'a'));  // a is now the most recent
  c.put("d", std::string(9, 'd'));
  EXPECT_EQ(kept(c, {"a", "b", "c", "d"}), (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(c.get("b"), std::nullopt);
  // A text that needs the room of two pushes out the two oldest.
  c.put("e", std::string(19, 'e'));
  EXPECT_EQ(kept(c, {"a", "c", "d", "e"}), (std::vector<std::string>{"d", "e"}));
  EXPECT_EQ(c.bytes(), 30u);
  EXPECT_EQ(c.size(), 2u);
}

TEST(TextCache, AReplacedTextCountsOnceAndOneOverTheBudgetIsNotKept) {
  TextCache c(20);
  c.put("k", "12345");
  c.put("k", "123456789");
  EXPECT_EQ(c.get("k"), "123456789");
  EXPECT_EQ(c.bytes(), 10u);
  EXPECT_EQ(c.size(), 1u);
  c.put("big", std::string(18, 'x'));  // 21 bytes: more than the whole budget
  EXPECT_FALSE(c.contains("big"));
  EXPECT_TRUE(c.contains("k")) << "nothing was pushed out for a text that is not kept";
  c.put("k", std::string(30, 'y'));  // too big now: the old text goes, the new one is not kept
  EXPECT_FALSE(c.contains("k"));
  EXPECT_EQ(c.bytes(), 0u);
  c.put("m", "x");
  c.clear();
  EXPECT_EQ(c.size(), 0u);
  EXPECT_EQ(c.bytes(), 0u);
}

}  // namespace
