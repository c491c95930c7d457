// SPDX-License-Identifier: MIT
// Loads the statically linked core once for the whole test program, as the
// shared library's load hook does.
#include <gtest/gtest.h>

#include "dll/lifecycle/library.h"

namespace {

class LibraryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { korlin::LoadLibraryState(); }
  void TearDown() override { korlin::UnloadLibraryState(/*closeOpenDevices=*/true); }
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);

}  // namespace
