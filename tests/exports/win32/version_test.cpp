// SPDX-License-Identifier: MIT
// KORLIN.dll's version resource, read as Explorer and installers read it:
// file and product version are the project's version, and the strings say
// what the DLL is.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "korlin_version.h"

namespace {

// Reads the whole version block into data_ before each test, so the tests only look values up in
// it. The size has to be asked for first, as the second call fills a buffer of that size. A failed
// assertion here keeps the test body from running on an empty block.
class VersionResource : public ::testing::Test {
 protected:
  void SetUp() override {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA("KORLIN.dll", &ignored);
    ASSERT_NE(size, 0u) << GetLastError();
    data_.resize(size);
    ASSERT_TRUE(GetFileVersionInfoA("KORLIN.dll", 0, size, data_.data())) << GetLastError();
  }

  // Searches the 040904B0 table only, so a string stored under another language and code page
  // comes back as "(missing)" and fails the comparison with that text.
  std::string String(const char* name) {
    const std::string key = std::string("\\StringFileInfo\\040904B0\\") + name;
    char* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(data_.data(), key.c_str(), reinterpret_cast<void**>(&value), &length)) {
      return "(missing)";
    }
    // A length of 0 is kept apart because 0 - 1 would wrap round, the length being unsigned.
    return std::string(value, length > 0 ? length - 1 : 0);  // the length counts the NUL
  }

  // VerQueryValueA hands out pointers into this buffer, so it must not be resized while one is in
  // use.
  std::vector<char> data_;
};

TEST_F(VersionResource, FileAndProductVersionAreTheProjectVersion) {
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(data_.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // MAKELONG takes the low word first: a version 1.2.3 gives 0x00010002 here and 0x00030000 below.
  const DWORD high = MAKELONG(KORLIN_VERSION_MINOR, KORLIN_VERSION_MAJOR);
  const DWORD low = MAKELONG(0, KORLIN_VERSION_PATCH);
  EXPECT_EQ(fixed->dwFileVersionMS, high);
  EXPECT_EQ(fixed->dwFileVersionLS, low);
  EXPECT_EQ(fixed->dwProductVersionMS, high);
  EXPECT_EQ(fixed->dwProductVersionLS, low);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
}

TEST_F(VersionResource, StringsNameTheLibraryAndItsVersion) {
  EXPECT_EQ(String("FileVersion"), KORLIN_VERSION);
  EXPECT_EQ(String("ProductVersion"), KORLIN_VERSION);
  EXPECT_EQ(String("FileDescription"), "Korlin USB-to-CAN adapter library");
  EXPECT_EQ(String("OriginalFilename"), "KORLIN.dll");
  EXPECT_EQ(String("ProductName"), "Korlin");
}

}  // namespace
