#include "text/scratch.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

using orvelapi::runtime::Block;
using orvelapi::runtime::BlockCache;

// A block's size goes wherever its bytes go: what is left behind is empty.
TEST(Block, MovingLeavesAnEmptyBlockOfSizeZero) {
  Block block = Block::allocate(10000);
  ASSERT_NE(block.data(), nullptr);
  EXPECT_EQ(block.size(), 10000U);
  std::memset(block.data(), 'x', block.size());
  const char* bytes = block.data();

  Block moved(std::move(block));
  EXPECT_EQ(moved.data(), bytes);
  EXPECT_EQ(moved.size(), 10000U);
  EXPECT_TRUE(block.empty());  // NOLINT(bugprone-use-after-move): the state left behind is what is tested
  EXPECT_EQ(block.data(), nullptr);
  EXPECT_EQ(block.size(), 0U);

  Block assigned = Block::allocate(5000);
  assigned = std::move(moved);
  EXPECT_EQ(assigned.data(), bytes);
  EXPECT_EQ(assigned.size(), 10000U);
  EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.size(), 0U);
  EXPECT_EQ(Block().size(), 0U);
}

// A call reuses the kept block when it needs at least half of it, and
// otherwise lets it go for one of its own size.
TEST(BlockCache, ReusesTheKeptBlockOnlyWhenItNeedsAtLeastHalfOfIt) {
  const struct {
    std::size_t kept;  // 0: none
    std::size_t wanted;
    std::size_t given;
  } cases[] = {
      {10000, 10000, 10000}, {10000, 5000, 10000}, {10000, 4999, 4999},
      {10000, 10001, 10001}, {0, 6000, 6000},      {3000000, 1000000, 1000000},
  };
  for (const auto& c : cases) {
    BlockCache cache;
    if (c.kept > 0) {
      cache.keep(Block::allocate(c.kept));
    }
    const Block block = cache.take(c.wanted);
    EXPECT_EQ(block.size(), c.given) << c.kept << " kept, " << c.wanted << " wanted";
  }
}

TEST(BlockCache, TakingOrLettingGoEmptiesIt) {
  BlockCache cache;
  cache.keep(Block::allocate(8000));
  EXPECT_EQ(cache.take(8000).size(), 8000U);
  EXPECT_EQ(cache.take(5000).size(), 5000U);  // the first took the kept one away

  cache.keep(Block::allocate(8000));
  cache.let_go();
  EXPECT_EQ(cache.take(5000).size(), 5000U);
}
