/*
 * Tests the registry kept as a JSON file: an object whose members are key paths, each holding
 * named values. OpenRegistryKey finds a key by path, and Query turns each stored form into a typed
 * value with `type`, `text`, `number`, `texts` and `bytes`. WriteRegistryValue,
 * DeleteRegistryValue and DeleteRegistryKey change that file. ResolveRegistryPath decides which
 * key a 32-bit view really reads. Further tests cover files that cannot be read, reuse of a file
 * that has not changed, and writers in several processes racing on one file. Each test gets its
 * own file through TestDrive.
 */
#include "platform/registry_file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "support/log_capture.h"
#include "support/test_drive.h"

namespace halvo::platform {
namespace {

TEST(RegistryFile, ReadsEveryValueForm) {
  test::TestDrive drive;
  // A bare string is REG_SZ and a bare integer in the unsigned 32-bit range is a DWORD, with -1
  // stored as 0xFFFFFFFF. An integer above that range, a boolean, bad hex or an unknown type name
  // is still a value, but of type kRegNone.
  drive.WriteRegistry(R"({
    "Software\\Test": {
      "Text": "hello",
      "Empty": "",
      "One": 1,
      "Minus": -1,
      "High": 4294967295,
      "TooBig": 4294967296,
      "Expand": {"type": "REG_EXPAND_SZ", "data": "%TEMP%\\x"},
      "Multi": {"type": "REG_MULTI_SZ", "data": ["a", "b"]},
      "Quad": {"type": "REG_QWORD", "data": 8589934592},
      "Bin": {"type": "REG_BINARY", "data": "00ff10"},
      "BadBin": {"type": "REG_BINARY", "data": "0g"},
      "Dw": {"type": "REG_DWORD", "data": 7},
      "Unknown": {"type": "REG_LINK", "data": "x"},
      "Flag": true
    }
  })");
  const auto key = OpenRegistryKey(L"Software\\Test", RegistryView::kAsWritten);
  ASSERT_TRUE(key.has_value());
  // Every row compares both `text` and `number`, so types that carry neither expect an empty text
  // and 0.
  struct Row {
    const wchar_t* name;
    std::uint32_t type;
    std::wstring text;
    std::uint64_t number;
  } rows[] = {
      {L"Text", kRegSz, L"hello", 0},
      {L"Empty", kRegSz, L"", 0},
      {L"One", kRegDword, L"", 1},
      {L"Minus", kRegDword, L"", 0xFFFFFFFFu},
      {L"High", kRegDword, L"", 0xFFFFFFFFu},
      {L"TooBig", kRegNone, L"", 0},
      {L"Expand", kRegExpandSz, L"%TEMP%\\x", 0},
      {L"Multi", kRegMultiSz, L"", 0},
      {L"Quad", kRegQword, L"", 8589934592ull},
      {L"Bin", kRegBinary, L"", 0},
      {L"BadBin", kRegNone, L"", 0},
      {L"Dw", kRegDword, L"", 7},
      {L"Unknown", kRegNone, L"", 0},
      {L"Flag", kRegNone, L"", 0},
  };
  for (const auto& row : rows) {
    const auto value = key->Query(row.name);
    // Even values with unusable data are found, as kRegNone values rather than as errors.
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->type, row.type);
    EXPECT_EQ(value->text, row.text);
    EXPECT_EQ(value->number, row.number);
  }
  // The table cannot hold lists, so the multi-string and binary contents are checked here on their
  // own.
  EXPECT_EQ(key->Query(L"Multi")->texts, (std::vector<std::wstring>{L"a", L"b"}));
  // The data "00ff10" is read as hex pairs, giving three bytes, while "0g" above is not hex and so
  // came out as kRegNone.
  EXPECT_EQ(key->Query(L"Bin")->bytes, (std::vector<std::uint8_t>{0x00, 0xff, 0x10}));
}

TEST(RegistryFile, MatchesKeysAndValuesWithoutRegardToCase) {
  test::TestDrive drive;
  drive.WriteRegistry(R"({"Software\\KeltoRMM LLC\\KeltoRMMAgent\\Server": {"DivisionUID": "d-1"}})");
  // A lowercased path and a path with outer backslashes both reach the key, and the value name
  // matches in any case.
  for (const auto* path : {L"software\\keltormm llc\\keltormmagent\\server", L"\\SOFTWARE\\KeltoRMM LLC\\KeltoRMMAgent\\Server\\"}) {
    const auto key = OpenRegistryKey(path, RegistryView::kAsWritten);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->Query(L"divisionuid")->text, L"d-1");
  }
}

TEST(RegistryFile, MissingFileKeyAndValue) {
  test::TestDrive drive;
  EXPECT_FALSE(OpenRegistryKey(L"Software\\Test", RegistryView::kAsWritten).has_value());
  drive.WriteRegistry(R"({"Software\\Test": {"A": "1"}})");
  EXPECT_FALSE(OpenRegistryKey(L"Software\\Other", RegistryView::kAsWritten).has_value());
  const auto key = OpenRegistryKey(L"Software\\Test", RegistryView::kAsWritten);
  ASSERT_TRUE(key.has_value());
  // Once the key exists, a missing value is reported as kRegistryValueNotFound, not as a kRegNone
  // value.
  EXPECT_EQ(key->Query(L"B").error(), kRegistryValueNotFound);
  drive.WriteRegistry("not json");
  // A file that is not JSON makes every open fail, just as when there is no file.
  EXPECT_FALSE(OpenRegistryKey(L"Software\\Test", RegistryView::kAsWritten).has_value());
  // A writer does not replace a file it cannot understand.
  EXPECT_FALSE(WriteRegistryValue(L"Software\\Test", L"A", RegistryValue::Dword(1)));
}

TEST(RegistryFile, ThirtyTwoBitViewReadsBelowWow6432Node) {
  struct Row {
    const wchar_t* path;
    RegistryView view;
    const wchar_t* resolved;
  } rows[] = {
      {L"Software\\X", RegistryView::kWow6432, L"Software\\WOW6432Node\\X"},
      {L"SOFTWARE\\X\\Y", RegistryView::kWow6432, L"SOFTWARE\\WOW6432Node\\X\\Y"},
      {L"Software", RegistryView::kWow6432, L"Software\\WOW6432Node"},
      {L"Software\\wow6432node\\X", RegistryView::kWow6432, L"Software\\wow6432node\\X"},
      {L"SoftwareX\\Y", RegistryView::kWow6432, L"SoftwareX\\Y"},
      {L"System\\X", RegistryView::kWow6432, L"System\\X"},
      {L"Software\\X", RegistryView::kAsWritten, L"Software\\X"},
  };
  // The 32-bit view puts WOW6432Node after a leading Software component, matched in any case. It
  // leaves the path alone when WOW6432Node is already there, when Software is only a prefix
  // (SoftwareX), or when the root is another key (System). So "Software" alone becomes
  // "Software\WOW6432Node", and kAsWritten never changes a path.
  for (const auto& row : rows) EXPECT_EQ(ResolveRegistryPath(row.path, row.view), row.resolved) << row.path;

  test::TestDrive drive;
  drive.WriteRegistry(R"({"Software\\WOW6432Node\\X": {"V": "32"}, "Software\\X": {"V": "64"}})");
  // Both keys live in one file, so the view alone picks which V is read.
  EXPECT_EQ(OpenRegistryKey(L"Software\\X", RegistryView::kWow6432)->Query(L"V")->text, L"32");
  EXPECT_EQ(OpenRegistryKey(L"Software\\X", RegistryView::kAsWritten)->Query(L"V")->text, L"64");
}

TEST(RegistryFile, WritersRoundTripEveryType) {
  test::TestDrive drive;
  const std::wstring key = L"Software\\Written";
  // A character outside the 16-bit range and an accented letter must survive the round trip
  // through the file.
  ASSERT_TRUE(WriteRegistryValue(key, L"Sz", RegistryValue::String(L"caf\u00e9 \U0001F600")));
  ASSERT_TRUE(WriteRegistryValue(key, L"Exp", RegistryValue::String(L"%X%", kRegExpandSz)));
  ASSERT_TRUE(WriteRegistryValue(key, L"Dw", RegistryValue::Dword(0x80000000u)));
  ASSERT_TRUE(WriteRegistryValue(key, L"Qw", RegistryValue::Qword(1ull << 40)));
  ASSERT_TRUE(WriteRegistryValue(key, L"Multi", RegistryValue::MultiString({L"x", L"y"})));
  ASSERT_TRUE(WriteRegistryValue(key, L"Bin", RegistryValue::Binary({1, 2, 254})));
  // Same value under another case replaces it rather than adding a twin.
  ASSERT_TRUE(WriteRegistryValue(L"software\\written", L"SZ", RegistryValue::String(L"again")));
  const auto opened = OpenRegistryKey(key, RegistryView::kAsWritten);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->Query(L"Sz")->text, L"again");
  EXPECT_EQ(opened->Query(L"Exp")->type, kRegExpandSz);
  EXPECT_EQ(opened->Query(L"Dw")->number, 0x80000000u);
  EXPECT_EQ(opened->Query(L"Qw")->number, 1ull << 40);
  EXPECT_EQ(opened->Query(L"Multi")->texts, (std::vector<std::wstring>{L"x", L"y"}));
  EXPECT_EQ(opened->Query(L"Bin")->bytes, (std::vector<std::uint8_t>{1, 2, 254}));

  // Writing through the 32-bit view lands under WOW6432Node, where an as-written open finds it.
  ASSERT_TRUE(WriteRegistryValue(L"Software\\Other", L"Sz", RegistryValue::String(L"\u00e9"), RegistryView::kWow6432));
  EXPECT_EQ(OpenRegistryKey(L"Software\\WOW6432Node\\Other", RegistryView::kAsWritten)->Query(L"Sz")->text, L"\u00e9");

  ASSERT_TRUE(DeleteRegistryValue(key, L"Dw"));
  EXPECT_FALSE(OpenRegistryKey(key, RegistryView::kAsWritten)->Query(L"Dw").has_value());
  // Deleting the key takes it out entirely, so opening it afterwards fails.
  ASSERT_TRUE(DeleteRegistryKey(key));
  EXPECT_FALSE(OpenRegistryKey(key, RegistryView::kAsWritten).has_value());
}

// A registry file that cannot be read is an empty registry: every open finds nothing, at once,
// and the log says so once whatever the number of keys opened.
TEST(RegistryFile, AFileThatCannotBeReadIsEmptyWithOneErrorLine) {
  // `place` creates something at the registry file's path, and `logged` is a format string whose
  // `{}` takes that path.
  struct Row {
    const char* what;
    std::function<void(const std::filesystem::path&)> place;
    std::string logged;
  };
  // A FIFO and a link to a device give one error number, a folder gives another, and an oversize
  // file a third. Invalid JSON logs a different line.
  const Row rows[] = {
      {"FIFO", [](const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "Failed to read registry file <{}>, error: 22; it is not a regular file; every value in it is taken as missing"},
      {"link to /dev/zero", [](const auto& path) { std::filesystem::create_symlink("/dev/zero", path); },
       "Failed to read registry file <{}>, error: 22; it is not a regular file; every value in it is taken as missing"},
      {"folder", [](const auto& path) { std::filesystem::create_directory(path); },
       "Failed to read registry file <{}>, error: 21; it is not a regular file; every value in it is taken as missing"},
      {"over the limit",
       [](const auto& path) {
         std::ofstream(path).close();
         // Growing the file by resize makes it sparse, so the size alone trips the limit without
         // writing that many bytes.
         std::filesystem::resize_file(path, kMaxRegistryFileBytes + 1);  // sparse
       },
       fmt::format("Failed to read registry file <{{}}>, error: 27; it is larger than the limit of {} bytes; every "
                   "value in it is taken as missing",
                   kMaxRegistryFileBytes)},
      {"not JSON", [](const auto& path) { std::ofstream(path) << "not json"; }, "Registry file is not a JSON object: {}"},
  };
  for (const auto& row : rows) {
    test::TestDrive drive;
    // The default file is removed first, because mkfifo, create_directory and create_symlink all
    // need the path free.
    drive.RemoveRegistryFile();
    row.place(drive.RegistryFile());
    test::LogCapture log;
    // Three keys, one repeated, are each opened in both views: six opens in all, yet the log line
    // must appear only once.
    for (const auto* key : {L"Software\\Test", L"Software\\Other", L"Software\\Test"}) {
      EXPECT_FALSE(OpenRegistryKey(key, RegistryView::kAsWritten).has_value()) << row.what;
      EXPECT_FALSE(OpenRegistryKey(key, RegistryView::kWow6432).has_value()) << row.what;
    }
    // fmt::runtime is needed because `row.logged` is chosen at run time. In the oversize row,
    // `{{}}` was already reduced to `{}` when the row was built.
    EXPECT_EQ(log.Count(fmt::format(fmt::runtime(row.logged), drive.RegistryFile().string())), 1)
        << row.what << "\n" << log.Text();
  }
  test::TestDrive drive;
  drive.RemoveRegistryFile();
  test::LogCapture log;
  EXPECT_FALSE(OpenRegistryKey(L"Software\\Test", RegistryView::kAsWritten).has_value());
  // A missing file logs nothing at all.
  EXPECT_EQ(log.Text(), "") << "no file is an empty registry, as it always was";
}

// Bytes this process has read so far.
std::uint64_t BytesReadByThisProcess() {
  // /proc/self/io is read as name and value pairs until the `rchar:` line, the count of bytes this
  // process has read. If that line is never found, the result is 0.
  std::ifstream io("/proc/self/io");
  std::string name;
  std::uint64_t value = 0;
  while (io >> name >> value) {
    if (name == "rchar:") return value;
  }
  return 0;
}

// A run opens many keys: a file that has settled is read once, and read again only once it has
// been changed or replaced.
TEST(RegistryFile, ASettledFileIsReadOnceAndAgainWhenItChanges) {
  test::TestDrive drive;
  // The 1 MiB padding makes a re-read visible in `rchar`. Twenty re-reads would add about 20 MiB,
  // while the check allows less than one file's worth.
  const std::string padding(1024 * 1024, 'p');
  const auto document = [&](std::string_view version) {
    return fmt::format(R"({{"Software\\Test": {{"Version": "{}", "Padding": "{}"}}}})", version, padding);
  };
  drive.WriteRegistry(document("1"));
  // Waiting past kRegistryChangeSettleTime lets the file count as settled, so later opens may
  // reuse what was read.
  std::this_thread::sleep_for(kRegistryChangeSettleTime + std::chrono::milliseconds(200));
  ASSERT_EQ(OpenRegistryKey(L"Software\\Test", RegistryView::kAsWritten)->Query(L"Version")->text, L"1");
  const auto before = BytesReadByThisProcess();
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(OpenRegistryKey(L"Software\\Test", RegistryView::kAsWritten)->Query(L"Version")->text, L"1");
  }
  EXPECT_LT(BytesReadByThisProcess() - before, padding.size()) << "the settled file was read again";

  // Rewritten in place, same size: the change time tells.
  drive.WriteRegistry(document("2"));
  // Version 2 is seen even though the file keeps the same size as before.
  EXPECT_EQ(OpenRegistryKey(L"Software\\Test", RegistryView::kAsWritten)->Query(L"Version")->text, L"2");
  // Again at once, within the same tick of the file's clock: a young file is read at every open.
  drive.WriteRegistry(document("3"));
  EXPECT_EQ(OpenRegistryKey(L"Software\\Test", RegistryView::kAsWritten)->Query(L"Version")->text, L"3");
  // A writer of this process reads back what it wrote.
  ASSERT_TRUE(WriteRegistryValue(L"Software\\Test", L"Version", RegistryValue::String(L"4")));
  EXPECT_EQ(OpenRegistryKey(L"Software\\Test", RegistryView::kAsWritten)->Query(L"Version")->text, L"4");
  // Taken away: no key any more.
  drive.RemoveRegistryFile();
  // The removal is noticed at the very next open, whatever was read before.
  EXPECT_FALSE(OpenRegistryKey(L"Software\\Test", RegistryView::kAsWritten).has_value());
}

// Writers in several processes at once: each takes the lock on the file that is current, so no
// update is lost to a rename that happened while it waited.
TEST(RegistryFile, ConcurrentWritersLoseNoUpdate) {
  test::TestDrive drive;
  // Four writers with 25 values each make 100 distinct names, every one of which must be present
  // at the end.
  constexpr int kWriters = 4;
  constexpr int kValuesEach = 25;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // In the child, results are folded into the exit code and the child ends with `_exit`, so
    // gtest assertions never run in the forked copy.
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < kValuesEach; ++i) {
        // Putting the call before `&& ok` makes every write happen even after an earlier failure,
        // which short-circuiting would otherwise skip.
        ok = WriteRegistryValue(L"Software\\Race", L"w" + std::to_wstring(w) + L"_" + std::to_wstring(i),
                                RegistryValue::Dword(static_cast<std::uint32_t>(i))) && ok;
        // Readers must always see a whole file.
        ok = OpenRegistryKey(L"Software\\Race", RegistryView::kAsWritten).has_value() && ok;
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (const auto pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child exits with 0 only if every one of its writes and opens succeeded.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto key = OpenRegistryKey(L"Software\\Race", RegistryView::kAsWritten);
  ASSERT_TRUE(key.has_value());
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kValuesEach; ++i) {
      // Every name is checked after all the children are done, so a write lost to another writer's
      // replacement of the file shows up here.
      EXPECT_TRUE(key->Query(L"w" + std::to_wstring(w) + L"_" + std::to_wstring(i)).has_value()) << w << " " << i;
    }
  }
}

}  // namespace
}  // namespace halvo::platform
