// SPDX-License-Identifier: MIT
// KORLIN.dll loaded for real, as an application loads it: every export is
// found by name and by its ordinal, and the library loads, unloads and loads
// again within one process, each load with a power window of its own.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <thread>

#include "korlin.h"
#include "sim/simulator.h"
#include "tests/support/win32/process_windows.h"

namespace {

using korlin::test::win32::ClassRegistered;
using korlin::test::win32::FindOwnWindow;
using korlin::test::win32::PumpMessagesUntil;

constexpr char kPowerClass[] = "PowerHelperWnd";

// In ordinal order, from 1.
constexpr const char* kExports[] = {
    "VCI_OpenDevice",    "VCI_CloseDevice",   "VCI_InitCAN",      "VCI_ReadBoardInfo",
    "VCI_ReadErrInfo",   "VCI_ReadCANStatus", "VCI_GetReference", "VCI_SetReference",
    "VCI_GetReceiveNum", "VCI_ClearBuffer",   "VCI_StartCAN",     "VCI_ResetCAN",
    "VCI_Transmit",      "VCI_Receive",
};

// Suspend and resume are handled (1) only by the library's own procedure:
// Wine's DefWindowProcA answers 0.
void ExpectPowerWindowAnswers(HWND window) {
  EXPECT_EQ(SendMessageA(window, WM_POWERBROADCAST, PBT_APMSUSPEND, 0), 1);
  EXPECT_EQ(SendMessageA(window, WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, 0), 1);
}

TEST(KorlinDllTest, EveryExportIsFoundByNameAndByItsOrdinal) {
  HMODULE dll = LoadLibraryA("KORLIN.dll");
  ASSERT_NE(dll, nullptr) << GetLastError();
  for (WORD ordinal = 1; ordinal <= std::size(kExports); ++ordinal) {
    const char* name = kExports[ordinal - 1];
    SCOPED_TRACE(name);
    FARPROC byName = GetProcAddress(dll, name);
    EXPECT_NE(byName, nullptr);
    EXPECT_EQ(byName, GetProcAddress(dll, MAKEINTRESOURCEA(ordinal)));
  }
  EXPECT_EQ(GetProcAddress(dll, MAKEINTRESOURCEA(std::size(kExports) + 1)), nullptr);
  EXPECT_TRUE(FreeLibrary(dll));
}

TEST(KorlinDllTest, EachLoadHasItsOwnPowerWindow) {
  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE(load);
    HMODULE dll = LoadLibraryA("KORLIN.dll");
    ASSERT_NE(dll, nullptr);
    HWND window = FindOwnWindow(kPowerClass);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(GetWindowThreadProcessId(window, nullptr), GetCurrentThreadId());
    ExpectPowerWindowAnswers(window);
    ASSERT_TRUE(FreeLibrary(dll));
    EXPECT_EQ(GetModuleHandleA("KORLIN.dll"), nullptr);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_FALSE(ClassRegistered(kPowerClass));
  }
}

// The loading thread keeps the window; an unload from another thread must
// leave nothing that calls into the unmapped library when the loading
// thread next retrieves its messages. The class outlives that unload, so the
// next load, placed elsewhere, must not create its window with the old
// procedure.
TEST(KorlinDllTest, UnloadFromAnotherThreadThenLoadAtAnotherAddress) {
  HMODULE dll = LoadLibraryA("KORLIN.dll");
  ASSERT_NE(dll, nullptr);
  HWND window = FindOwnWindow(kPowerClass);
  ASSERT_NE(window, nullptr);
  auto* image = reinterpret_cast<const unsigned char*>(dll);
  auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(
      image + reinterpret_cast<const IMAGE_DOS_HEADER*>(image)->e_lfanew);
  SIZE_T imageSize = headers->OptionalHeader.SizeOfImage;

  BOOL freed = FALSE;
  std::thread unloader([&] { freed = FreeLibrary(dll); });
  unloader.join();
  ASSERT_TRUE(freed);
  EXPECT_EQ(GetModuleHandleA("KORLIN.dll"), nullptr);
  if (IsWindow(window)) {
    EXPECT_EQ(SendMessageA(window, WM_POWERBROADCAST, PBT_APMSUSPEND, 0), 0);
  }
  EXPECT_TRUE(PumpMessagesUntil([&] { return !IsWindow(window); }));

  void* taken = VirtualAlloc(dll, imageSize, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_EQ(taken, static_cast<void*>(dll));
  HMODULE again = LoadLibraryA("KORLIN.dll");
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, dll);
  HWND newWindow = FindOwnWindow(kPowerClass);
  ASSERT_NE(newWindow, nullptr);
  ExpectPowerWindowAnswers(newWindow);
  EXPECT_TRUE(FreeLibrary(again));
  VirtualFree(taken, 0, MEM_RELEASE);
}

template <typename Function>
Function Export(HMODULE dll, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

// A FreeLibrary while a device is open must not unmap the code its threads
// run: the library stays loaded, the device keeps working and closes.
TEST(KorlinDllTest, UnloadWithADeviceOpenKeepsTheLibraryMapped) {
  auto simulator = korlin::sim::Simulator::Private();
  ASSERT_NE(simulator, nullptr);
  ASSERT_NE(simulator->AddAdapter(), nullptr);
  HMODULE dll = LoadLibraryA("KORLIN.dll");
  ASSERT_NE(dll, nullptr);
  auto* open = Export<decltype(&VCI_OpenDevice)>(dll, "VCI_OpenDevice");
  auto* start = Export<decltype(&VCI_StartCAN)>(dll, "VCI_StartCAN");
  auto* close = Export<decltype(&VCI_CloseDevice)>(dll, "VCI_CloseDevice");
  ASSERT_EQ(open(0, 0, 0), 1u);
  ASSERT_TRUE(FreeLibrary(dll));
  EXPECT_EQ(GetModuleHandleA("KORLIN.dll"), dll);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // its threads go on
  EXPECT_EQ(start(0, 0, 0), 1u);
  EXPECT_EQ(close(0, 0), 1u);
}

}  // namespace
