#include "server/client_limits.h"

#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace hostprobe::server {
namespace {

TEST(ClientLimits, EachClientHasItsOwnCapAndGetsItsPlacesBack) {
  ClientLimits limits(2);
  std::vector<ClientLimits::Slot> a;
  for (int i = 0; i < 2; ++i) {
    auto slot = limits.TryAcquire("10.0.0.1");
    ASSERT_TRUE(slot.has_value()) << i;
    a.push_back(std::move(*slot));
  }
  EXPECT_FALSE(limits.TryAcquire("10.0.0.1").has_value());
  auto b = limits.TryAcquire("10.0.0.2");
  EXPECT_TRUE(b.has_value());
  EXPECT_EQ(limits.Open("10.0.0.1"), 2u);

  // A moved slot is given back once, by its last holder.
  ClientLimits::Slot moved = std::move(a.back());
  a.pop_back();
  EXPECT_EQ(limits.Open("10.0.0.1"), 2u);
  moved = std::move(a.back());
  a.pop_back();
  EXPECT_EQ(limits.Open("10.0.0.1"), 1u);
  EXPECT_TRUE(limits.TryAcquire("10.0.0.1").has_value());

  b.reset();
  { ClientLimits::Slot last = std::move(moved); }
  EXPECT_EQ(limits.Open("10.0.0.1"), 0u);
  EXPECT_EQ(limits.Clients(), 0u) << "a client without connections is forgotten";
}

}  // namespace
}  // namespace hostprobe::server
