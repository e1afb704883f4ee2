/*
 * Tests working names, which mark temporary files and folders with the id of the process that made
 * them, and the cleanup that removes only names whose owning process has gone. Own and Dead build
 * such names for this process and for a process id that cannot be running, so both cases can be
 * set up side by side in one folder.
 */
#include "common/utility/work_names.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/log_capture.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace halvo {
namespace {

using test::TempFolder;
using work_names::kWorkNamePrefix;

// Above the kernel's largest process id, so never a running process.
constexpr std::uint32_t kDeadPid = 4'194'305;

// Builds prefix, pid, a dash and 16 lowercase hex digits, the exact form WorkNameOwner accepts; a
// longer rest after another dash, such as "-setup.exe", is also accepted.
std::string Own(std::string_view rest = "-0123456789abcdef") {
  return std::string(kWorkNamePrefix) + std::to_string(::getpid()) + std::string(rest);
}
std::string Dead(std::string_view rest = "-0123456789abcdef") {
  return std::string(kWorkNamePrefix) + std::to_string(kDeadPid) + std::string(rest);
}

// An owner is read only from the prefix, a positive decimal pid that fits in 32 bits, a dash,
// exactly 16 lowercase hex digits and an optional dash-led suffix; a short, uppercase or directly
// extended id, a zero, negative or overflowing pid, or anything before the prefix gives no owner.
TEST(WorkNamesTest, OnlyNamesOfTheExactFormCarryAnOwner) {
  struct Row {
    std::string name;
    std::optional<std::uint32_t> owner;
  };
  const Row rows[] = {
      {"halvo-tmp-42-0123456789abcdef", 42u},
      {"halvo-tmp-42-0123456789abcdef-setup.exe", 42u},
      {work_names::MakeWorkName(), static_cast<std::uint32_t>(::getpid())},
      {work_names::MakeWorkName("a.msi"), static_cast<std::uint32_t>(::getpid())},
      {"setup.exe", std::nullopt},
      {"halvo-tmp-", std::nullopt},
      {"halvo-tmp-42", std::nullopt},
      {"halvo-tmp-42-0123", std::nullopt},
      {"halvo-tmp-42-0123456789ABCDEF", std::nullopt},
      {"halvo-tmp-42-0123456789abcdefx", std::nullopt},
      {"halvo-tmp-0-0123456789abcdef", std::nullopt},
      {"halvo-tmp--1-0123456789abcdef", std::nullopt},
      {"halvo-tmp-99999999999-0123456789abcdef", std::nullopt},
      {"x-halvo-tmp-42-0123456789abcdef", std::nullopt},
      {"0123-4567-89ab-cdef", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(work_names::WorkNameOwner(row.name), row.owner) << row.name;
  EXPECT_NE(work_names::MakeWorkName(), work_names::MakeWorkName());
  EXPECT_TRUE(work_names::MakeWorkName("setup.exe").ends_with("-setup.exe"));
}

// Leftovers go whether they are files or folders with content, and each removal is logged with its
// path; names of a live process, or of any other form, stay.
TEST(WorkNamesTest, RemovesOnlyLeftoversOfProcessesThatAreGone) {
  TempFolder folder;
  test::WriteText(folder / Dead(), "partial download");
  test::WriteText(folder / Dead("-fedcba9876543210") / "setup.exe", "working copy");
  test::WriteText(folder / Own(), "a transfer of a run still going");
  test::WriteText(folder / "setup.exe", "not a working name");
  test::WriteText(folder / ("x" + Dead()), "not a working name either");
  test::LogCapture log;
  work_names::RemoveLeftovers(folder.Path());
  EXPECT_FALSE(std::filesystem::exists(folder / Dead()));
  EXPECT_FALSE(std::filesystem::exists(folder / Dead("-fedcba9876543210")));
  EXPECT_TRUE(log.Contains("Removed the leftover of an earlier run [" + (folder / Dead()).string() + "]"));
  EXPECT_TRUE(std::filesystem::exists(folder / Own()));
  EXPECT_TRUE(std::filesystem::exists(folder / "setup.exe"));
  EXPECT_TRUE(std::filesystem::exists(folder / ("x" + Dead())));
  work_names::RemoveLeftovers(folder / "missing");  // nothing to do, no throw
}

// RunFolder makes a folder owned by this process inside the given folder, creating that parent
// when missing, and removes it with its content at scope end while the parent stays.
TEST(WorkNamesTest, ARunFolderIsPrivateAndGoesWithItsContent) {
  TempFolder folder;
  std::filesystem::path made;
  {
    work_names::RunFolder run(folder / "work");
    made = run.Path();
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(made.parent_path(), folder / "work");
    EXPECT_EQ(work_names::WorkNameOwner(made.filename().string()), static_cast<std::uint32_t>(::getpid()));
    // owner_all alone means read, write and execute for the owner and nothing for group or others.
    EXPECT_EQ(std::filesystem::status(made).permissions(), std::filesystem::perms::owner_all);
    test::WriteText(made / "setup.exe", "installer");
  }
  EXPECT_FALSE(std::filesystem::exists(made));
  EXPECT_TRUE(std::filesystem::is_directory(folder / "work"));
}

}  // namespace
}  // namespace halvo
