// The DLL as the Java VM meets it: it loads, and its one export resolves by name and by
// ordinal 1 to the same function.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "block_writer.h"
#include "player_process.h"

namespace {

std::wstring libraryPath() {
  const auto units =
      melvarin::tools::utf16FromUtf8(melvarin::testing::programDirectory() + "\\LibMelvarin.dll");
  return std::wstring(units->begin(), units->end());
}

TEST(LibMelvarinDll, LoadsAndResolvesItsExportByNameAndByOrdinal) {
  HMODULE library = LoadLibraryW(libraryPath().c_str());
  ASSERT_NE(library, nullptr) << "LoadLibraryW failed with error " << GetLastError();

  const FARPROC byName = GetProcAddress(library, "Java_melvarin_AIMP_currentTrack");
  const FARPROC byOrdinal = GetProcAddress(library, MAKEINTRESOURCEA(1));
  EXPECT_NE(byName, nullptr);
  EXPECT_EQ(byOrdinal, byName);
  EXPECT_EQ(GetProcAddress(library, MAKEINTRESOURCEA(2)), nullptr);
  EXPECT_EQ(GetProcAddress(library, "DllMain"), nullptr);

  EXPECT_TRUE(FreeLibrary(library));
}

// Loading and unloading again, from a thread of its own too, does nothing that fails.
TEST(LibMelvarinDll, LoadsAgainAfterUnloading) {
  for (int i = 0; i < 3; ++i) {
    HMODULE library = LoadLibraryW(libraryPath().c_str());
    ASSERT_NE(library, nullptr);
    HANDLE thread = CreateThread(
        nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    EXPECT_TRUE(FreeLibrary(library));
  }
}

}  // namespace
