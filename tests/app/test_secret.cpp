// The wiping buffer: every block it gives back is zero over its whole size, whatever made it
// give the block back (growing, clearing, assigning, dropping), and a text it takes is wiped
// over its whole capacity.
#include "base/secret.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace ulvo;

namespace {

// Hands out heap blocks and keeps, for every block given back, its size and whether it held
// anything but zeros at that moment.
struct Watched {
  struct Block {
    std::size_t size;
    bool zero;
  };
  static inline std::vector<Block> released;
  static inline std::vector<std::size_t> allocated;
  static void* allocate(std::size_t n) {
    allocated.push_back(n);
    return std::calloc(n, 1);
  }
  static void release(void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    released.push_back({n, std::all_of(b, b + n, [](std::uint8_t x) { return x == 0; })});
    std::free(p);
  }
};
using WatchedSecret = BasicSecret<Watched>;

class SecretWiping : public ::testing::Test {
 protected:
  void SetUp() override {
    Watched::released.clear();
    Watched::allocated.clear();
  }
  // Every block given back was zero over the whole size it was allocated with.
  static void expect_all_wiped() {
    ASSERT_FALSE(Watched::released.empty());
    std::vector<std::size_t> sizes;
    for (const auto& b : Watched::released) {
      EXPECT_TRUE(b.zero) << "a block of " << b.size << " bytes went back with data in it";
      sizes.push_back(b.size);
    }
    std::vector<std::size_t> expected(Watched::allocated.begin(), Watched::allocated.begin() + sizes.size());
    EXPECT_EQ(sizes, expected) << "each block goes back with the whole size it had";
  }
};

TEST_F(SecretWiping, GrowingWipesEachOldBlockWhole) {
  {
    WatchedSecret s;
    for (int i = 0; i < 40; ++i) s.append(std::string_view("correct horse battery staple "));
    EXPECT_EQ(s.size(), 40u * 29);
    EXPECT_GT(Watched::allocated.size(), 3u) << "the buffer grew several times";
    EXPECT_EQ(Watched::released.size(), Watched::allocated.size() - 1);
  }
  expect_all_wiped();
  EXPECT_EQ(Watched::released.size(), Watched::allocated.size());
}

TEST_F(SecretWiping, GrowingFromItsOwnBytesKeepsThem) {
  WatchedSecret s(std::string_view("0123456789"));
  for (int i = 0; i < 5; ++i) s.append(s.bytes());
  EXPECT_EQ(s.size(), 320u);
  for (std::size_t i = 0; i < s.size(); i += 10) EXPECT_EQ(s.view().substr(i, 10), "0123456789") << i;
}

TEST_F(SecretWiping, ShrinkingWipesTheCutBytesAtOnceAndTheBlockWhenDropped) {
  {
    WatchedSecret s(std::string_view("a prehash of thirty-two bytes!!!"));
    const std::size_t cap = s.capacity();
    s.resize(4);
    EXPECT_EQ(s.view(), "a pr");
    // The block is still the secret's; the bytes past the new end are zeros already.
    EXPECT_TRUE(std::all_of(s.data() + 4, s.data() + cap, [](std::uint8_t b) { return b == 0; }));
    s.resize(8);
    EXPECT_EQ(s.view(), std::string_view("a pr\0\0\0\0", 8)) << "grown again, the old bytes do not come back";
    EXPECT_TRUE(Watched::released.empty());
  }
  expect_all_wiped();
}

TEST_F(SecretWiping, ClearingAssigningAndMovingGiveBackWipedBlocks) {
  {
    WatchedSecret a(std::string_view("first secret"));
    WatchedSecret b(std::string_view("second secret, longer"));
    a = b;  // a's old block goes back
    EXPECT_EQ(a.view(), "second secret, longer");
    WatchedSecret c(std::move(b));
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.data(), nullptr) << "a moved-from secret holds no block";
    c.clear();
    EXPECT_TRUE(c.empty());
  }
  expect_all_wiped();
  EXPECT_EQ(Watched::released.size(), Watched::allocated.size());
}

TEST(Secret, TakeWipesTheTextsWholeBuffer) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t room;
  } cases[] = {
      {"held in the string itself", "hunter2", 0},
      {"on the heap", std::string(100, 'p'), 200},
  };
  for (auto& c : cases) {
    c.text.reserve(c.room);  // spare capacity with nothing in it
    c.text.append("tail");
    c.text.resize(c.text.size() - 2);  // and two bytes past the end that once held text
    const std::string expected = c.text;
    const char* buffer = c.text.data();
    const std::size_t capacity = c.text.capacity();
    Secret s = Secret::take(c.text);
    EXPECT_EQ(s.view(), expected) << c.name;
    EXPECT_TRUE(c.text.empty()) << c.name;
    EXPECT_EQ(c.text.data(), buffer) << c.name;
    EXPECT_TRUE(std::all_of(buffer, buffer + capacity, [](char ch) { return ch == 0; })) << c.name;
  }
}

TEST(Secret, EqualityIsByContent) {
  const Secret a(std::string_view("abc"));
  EXPECT_TRUE(a.equals(Secret(std::string_view("abc")).bytes()));
  EXPECT_FALSE(a.equals(Secret(std::string_view("abd")).bytes()));
  EXPECT_FALSE(a.equals(Secret(std::string_view("ab")).bytes()));
  EXPECT_TRUE(Secret().equals({}));
}

}  // namespace
