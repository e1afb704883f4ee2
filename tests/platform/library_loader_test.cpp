#include "platform/library_loader.h"

#include <gtest/gtest.h>

#include "support/temp_folder.h"
#include "support/test_files.h"

namespace halvo::platform {
namespace {

TEST(LibraryLoaderTest, LoadsByFullPathAndFindsExportedEntryPoints) {
  auto library = LoadedLibrary::Load(HALVO_WINGET_STANDIN_PATH);
  ASSERT_TRUE(library) << library.error().detail;
  EXPECT_TRUE(library->IsLoaded());
  EXPECT_TRUE(library->Find("KeltoWingetInvoke"));
  EXPECT_TRUE(library->Find("KeltoWingetFree"));

  auto missing = library->Find("NoSuchEntryPoint");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, kErrorProcNotFound);

  library->Unload();
  EXPECT_FALSE(library->IsLoaded());
  EXPECT_FALSE(library->Find("KeltoWingetInvoke"));
}

TEST(LibraryLoaderTest, FailuresCarryTheWindowsErrorNumber) {
  test::TempFolder temp;
  const auto notALibrary = temp.Path() / "broken.dll";
  test::WriteText(notALibrary, "MZ this is no ELF file");
  struct Case {
    std::filesystem::path path;
    int expected;
    const char* why;
  };
  const Case cases[] = {
      {temp.Path() / "absent.dll", kErrorModNotFound, "no such file"},
      {notALibrary, kErrorBadExeFormat, "a file that is no library"},
      {"WindowsPackageManager.dll", kErrorInvalidParameter, "a bare name would go through a search order"},
      {"lib/WindowsPackageManager.dll", kErrorInvalidParameter, "a relative path too"},
      {"", kErrorInvalidParameter, "no path at all"},
  };
  for (const auto& c : cases) {
    auto library = LoadedLibrary::Load(c.path);
    ASSERT_FALSE(library) << c.why;
    EXPECT_EQ(library.error().code, c.expected) << c.why;
  }
}

TEST(LibraryLoaderTest, MovedLibraryStaysLoadedOnce) {
  auto library = LoadedLibrary::Load(HALVO_WINGET_STANDIN_PATH);
  ASSERT_TRUE(library);
  LoadedLibrary moved = std::move(*library);
  EXPECT_FALSE(library->IsLoaded());
  EXPECT_TRUE(moved.IsLoaded());
  using FreeFunction = void(char*);
  auto entry = FindEntryPoint<FreeFunction>(moved, "KeltoWingetFree");
  ASSERT_TRUE(entry);
  EXPECT_NE(*entry, nullptr);
}

}  // namespace
}  // namespace halvo::platform
