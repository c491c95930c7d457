// SPDX-License-Identifier: MIT
// Handle values of the POSIX binding (thread priorities follow the shared
// contract, platform_test.cpp).
#include <gtest/gtest.h>

#include <set>

#include "dll/platform/platform.h"

namespace korlin::platform {
namespace {

// A stale copy of a closed handle must never reach the object that took its
// place in the table.
TEST(HandleValueTest, ClosedHandleValueIsNeverHandedOutAgain) {
  const Handle stale = NewEvent(true);
  ASSERT_TRUE(CloseHandle(stale));
  std::set<Handle> seen;
  for (int i = 0; i < 1000; ++i) {
    const Handle event = NewEvent(true);
    ASSERT_TRUE(IsValid(event));
    EXPECT_NE(event, stale);
    EXPECT_TRUE(seen.insert(event).second);
    EXPECT_FALSE(SetEvent(stale));
    CloseHandle(event);
  }
}

}  // namespace
}  // namespace korlin::platform
