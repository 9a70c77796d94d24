#include "exec/budget.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace hostprobe::exec {
namespace {

TEST(Budget, TakesWithinTheCapacityAndAloneBeyondIt) {
  struct Step {
    const char* what;
    std::size_t n;
    bool alone_may_exceed;
    bool taken;
    std::size_t used_after;
  };
  // One budget of 100, the steps in order.
  const Step steps[] = {
      {"fits", 60, false, true, 60},
      {"exactly to the capacity", 40, false, true, 100},
      {"one past a full budget", 1, false, false, 100},
      {"oversize while others hold some", 150, true, false, 100},
  };
  Budget budget(100);
  for (const Step& s : steps) {
    const bool taken = s.alone_may_exceed ? budget.TryTakeOrAlone(s.n) : budget.TryTake(s.n);
    EXPECT_EQ(taken, s.taken) << s.what;
    EXPECT_EQ(budget.Used(), s.used_after) << s.what;
  }
  budget.Give(100);
  EXPECT_FALSE(budget.TryTake(150)) << "oversize without the alone rule";
  EXPECT_TRUE(budget.TryTakeOrAlone(150)) << "oversize on an idle budget";
  EXPECT_EQ(budget.Used(), 150u);
  EXPECT_FALSE(budget.TryTakeOrAlone(1)) << "nothing more while the oversize user holds it";
  budget.Give(150);
  EXPECT_EQ(budget.Used(), 0u);
}

TEST(Budget, NoTakeWrapsAroundNearTheTopOfSizeT) {
  Budget budget(100);
  ASSERT_TRUE(budget.TryTake(50));
  EXPECT_FALSE(budget.TryTake(static_cast<std::size_t>(-1)));
  EXPECT_FALSE(budget.TryTake(static_cast<std::size_t>(-40)));
  EXPECT_EQ(budget.Used(), 50u);
}

TEST(Budget, ACapacityChangeHoldsForLaterTakesOnly) {
  Budget budget(100);
  ASSERT_TRUE(budget.TryTake(80));
  budget.SetCapacity(50);
  EXPECT_EQ(budget.Used(), 80u);
  EXPECT_FALSE(budget.TryTake(1));
  budget.Give(80);
  EXPECT_TRUE(budget.TryTake(50));
  EXPECT_FALSE(budget.TryTake(1));
}

TEST(BudgetShare, GivesBackOnceWhenItEndsUnlessKept) {
  Budget budget(100);
  {
    ASSERT_TRUE(budget.TryTake(30));
    BudgetShare share(budget, 30);
    ASSERT_TRUE(budget.TryTake(20));
    share.Add(20);
    BudgetShare moved = std::move(share);
    EXPECT_EQ(share.size(), 0u);
    EXPECT_EQ(moved.size(), 50u);
    std::optional<BudgetShare> held(std::move(moved));
    EXPECT_EQ(budget.Used(), 50u);
    held.reset();
    EXPECT_EQ(budget.Used(), 0u);
  }
  EXPECT_EQ(budget.Used(), 0u) << "a moved-from share gives back nothing";

  ASSERT_TRUE(budget.TryTake(25));
  {
    BudgetShare kept(budget, 25);
    kept.Keep();
  }
  EXPECT_EQ(budget.Used(), 25u);
}

}  // namespace
}  // namespace hostprobe::exec
