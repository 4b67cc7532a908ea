#include <gtest/gtest.h>

#include "allowlist/allowlist.h"

namespace durev::allowlist {
namespace {

TEST(Rules, EmptyListIsValid) {
  List l;
  EXPECT_TRUE(l.Empty());
  EXPECT_FALSE(l.Validate());
}

}  // namespace
}  // namespace durev::allowlist
