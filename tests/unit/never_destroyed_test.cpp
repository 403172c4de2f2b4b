#include "platform/never_destroyed.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

using orvelapi::runtime::platform::NeverDestroyed;

namespace {

// Counts its destructions; holds nothing on the heap, so a copy never
// destroyed leaves nothing behind.
struct Counted {
  explicit Counted(int* destroyed, int value = 0) : destroyed(destroyed), value(value) {}
  ~Counted() { ++*destroyed; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  Counted(Counted&&) = delete;
  Counted& operator=(Counted&&) = delete;

  int* destroyed;
  int value;
};

static_assert(!std::is_copy_constructible_v<NeverDestroyed<int>>);
static_assert(!std::is_move_constructible_v<NeverDestroyed<int>>);

}  // namespace

// Going out of scope leaves the object alive: its destructor never runs.
TEST(NeverDestroyed, NeverRunsTheObjectsDestructor) {
  int destroyed = 0;
  {
    NeverDestroyed<Counted> kept(&destroyed, 7);
    EXPECT_EQ(kept.get().value, 7);
  }
  EXPECT_EQ(destroyed, 0);

  { const Counted plain(&destroyed); }
  EXPECT_EQ(destroyed, 1) << "the counter itself must see a destruction";
}

// The object is built from the arguments given, or value-initialized.
TEST(NeverDestroyed, BuildsTheObjectFromItsArguments) {
  const NeverDestroyed<std::string> dashes(std::size_t{3}, '-');
  EXPECT_EQ(dashes.get(), "---");
  const NeverDestroyed<int> zero;
  EXPECT_EQ(zero.get(), 0);
}
