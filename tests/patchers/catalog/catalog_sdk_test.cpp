/*
 * Tests the catalog SDK: its exit-code texts and result mappings, archive-key checks, installer
 * URL answers, the encrypted script and manifest archives with their CSV index, and the PowerShell
 * command lines of each script run. Three fixtures build on one another. CatalogSdkTest gives each
 * test a temporary data root, a catalog::Paths over it and fake executer and system-info objects.
 * CatalogScriptRunTest initializes an SDK and records command lines through FakeProcessExecuter,
 * which hands out queued answers in order. CatalogRealScriptTest starts real processes from the
 * kStandins folder. The script tests need Initialize to succeed before Detect, Apply or
 * GetInstallerUrl, and they check that no working file is left behind.
 */
#include "patchers/catalog/catalog_sdk.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalog/catalog_fixture.h"
#include "common/logger/log_pieces.h"
#include "common/logger/logger.h"
#include "common/monitoring/distress_monitor.h"
#include "common/utility/process_executer.h"
#include "common/utility/work_names.h"
#include "fakes/fake_patch_services.h"
#include "fakes/fake_process_executer.h"
#include "fakes/fake_system_info_getter.h"
#include "patchers/catalog/catalog_paths.h"
#include "support/deep_json.h"
#include "support/file_size_limit.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace halvo {
namespace {

namespace fixture = test::catalog_fixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test::ReadText;

// Folder from the HALVO_CATALOG_STANDIN_DIR build definition; it holds the powershell.exe and
// kelto-catalog.ps1 that the real-process tests run.
const std::filesystem::path kStandins = HALVO_CATALOG_STANDIN_DIR;

// Builds a queued answer with only an exit code and a time-out flag set. Each script run takes the
// next queued answer, so in ArgumentsOfEachOperationInOrder the answers 5, 1, 9, 9, 6 reach
// Detect, GetInstallerUrl, Apply, Apply and Detect in that order.
test::FakeProcessExecuter::Answer Exit(int code, bool timedOut = false) {
  test::FakeProcessExecuter::Answer answer;
  answer.exitCode = code;
  answer.timedOut = timedOut;
  return answer;
}

// ---- exit codes ----

TEST(CatalogExitCodes, GeneralAndApplyTexts) {
  // Each code has a general text and an apply text. Codes outside the known set read "Undefined
  // error", for example 49, -1 and 999. The negative apply codes such as -2000 have only an apply
  // text and fall back to "Undefined error" in the general table.
  struct Row {
    std::int32_t code;
    std::string_view general;
    std::string_view apply;
  };
  const Row rows[] = {
      {0, "Success", "Success"},
      {3, "Undefined error", "Undefined error"},
      {13, "Package definition file not found", "Package definition file not found"},
      {22, "Application still running after force close attempt", "Application still running after force close attempt"},
      {48, "Compatible installer not found", "Compatible installer not found"},
      {49, "Undefined error", "Undefined error"},
      {-1, "Undefined error", "Undefined error"},
      {999, "Undefined error", "Undefined error"},
      {-2000, "Undefined error", "Error: download failed"},
      {-3003, "Undefined error", "Error installation: app running"},
      {-3004, "Undefined error", "Error installation: app running after force close"},
  };
  for (const auto& row : rows) {
    // The code is streamed after each check so a failing row names itself.
    EXPECT_EQ(catalog_sdk::ExitCodeMessage(row.code), row.general) << row.code;
    EXPECT_EQ(catalog_sdk::ApplyExitMessage(row.code), row.apply) << row.code;
  }
}

TEST(CatalogExitCodes, DetectAndApplyRules) {
  // Detect maps exit codes 5, 6 and 7 to outcomes 3, 2 and 1, and turns 8, 9 and 10 into failures
  // carrying that same code. Apply maps 1000, 1001 and 1002 to 3, 1 and 2, and also maps 8, 9 and
  // 10 to 3, 1 and 2. Detect's own codes 5, 6 and 7 give no apply result.
  struct Row {
    std::int32_t code;
    std::optional<std::int32_t> detect;  // outcome, or a failure with detectError
    std::int32_t detectError;
    std::optional<std::int32_t> apply;
  };
  const Row rows[] = {
      {5, 3, 0, std::nullopt},      {1000, 3, 0, 3},          {6, 2, 0, std::nullopt},  {1001, 2, 0, 1},
      {7, 1, 0, std::nullopt},      {1002, 1, 0, 2},          {8, std::nullopt, 8, 3},  {9, std::nullopt, 9, 1},
      {10, std::nullopt, 10, 2},    {13, std::nullopt, 13, std::nullopt},
      // A detect run that ends with 0 answered nothing: its own code, never 0 "Success".
      {0, std::nullopt, catalog_sdk::kDetectNoAnswerCode, std::nullopt},
  };
  for (const auto& row : rows) {
    const auto detect = catalog_sdk::DetectResultFromExitCode(row.code);
    if (row.detect) {
      ASSERT_TRUE(detect.has_value()) << row.code;
      EXPECT_EQ(*detect, *row.detect) << row.code;
    } else {
      ASSERT_FALSE(detect.has_value()) << row.code;
      EXPECT_EQ(detect.error().code, row.detectError) << row.code;
      // Even exit code 0, whose general text is "Success", must never surface as a failure reading
      // "Success".
      EXPECT_NE(detect.error().message, "Success");
    }
    const auto apply = catalog_sdk::ApplyResultFromExitCode(row.code);
    // Whether an apply result exists must match the row exactly; the value is compared only when
    // both sides hold one.
    EXPECT_EQ(apply.has_value(), row.apply.has_value()) << row.code;
    if (apply && row.apply) {
      EXPECT_EQ(*apply, *row.apply) << row.code;
    }
    if (!apply) {
      EXPECT_NE(apply.error().message, "Success") << row.code;
    }
  }
  // Neither does an apply run that ends with 0.
  EXPECT_EQ(catalog_sdk::ApplyResultFromExitCode(0).error(),
            PatchError(catalog_sdk::kApplyNoResultCode, std::string(catalog_sdk::kApplyNoResultMessage)));
  // Code -3004 fails with its apply text, not with its general text "Undefined error".
  const auto forceClose = catalog_sdk::ApplyResultFromExitCode(-3004);
  ASSERT_FALSE(forceClose.has_value());
  EXPECT_EQ(forceClose.error(), PatchError(-3004, "Error installation: app running after force close"));
}

TEST(CatalogSdk, CatalogScriptSwitchesAreHyphenatedWideNames) {
  // The map has eleven entries and four are checked by name. The values are wide strings because
  // they go straight into the wide command line.
  const auto& switches = catalog_sdk::ScriptArgumentNames();
  EXPECT_EQ(switches.size(), 11u);
  EXPECT_EQ(switches.at(catalog_sdk::ScriptArgument::File), L"-file");
  EXPECT_EQ(switches.at(catalog_sdk::ScriptArgument::Definition), L"-definition");
  EXPECT_EQ(switches.at(catalog_sdk::ScriptArgument::GetInstallerUrl), L"-getinstallerurl");
  EXPECT_EQ(switches.at(catalog_sdk::ScriptArgument::Debug), L"-debug");
}

TEST(CatalogArchiveKey, OnlyFortyFourCharactersOfBase64Pass) {
  EXPECT_TRUE(catalog_sdk::IsValidArchiveKey(fixture::kTestArchiveKey));
  const std::string valid = fixture::kTestArchiveKey;
  // The rejected keys are: empty, one character short, one too long, a first character outside
  // base64, 42 characters plus "==", and 44 'A's. The last one shows that length and alphabet
  // alone do not make a key valid.
  for (const std::string& bad : {std::string(), valid.substr(1), valid + "A", "!" + valid.substr(1),
                                 valid.substr(0, 42) + "==", std::string(44, 'A')}) {
    EXPECT_FALSE(catalog_sdk::IsValidArchiveKey(bad)) << bad;
  }
}

TEST(CatalogArchiveKey, IsReadThroughTheSettingsInterfaceAndAnEmptyValueIsNone) {
  const struct Row {
    std::optional<std::string> stored, read;
  } rows[] = {{std::nullopt, std::nullopt}, {"", std::nullopt}, {fixture::kTestArchiveKey, fixture::kTestArchiveKey}};
  for (const auto& row : rows) {
    test::FakeSettings settings;
    settings.catalogArchiveKey = row.stored;
    EXPECT_EQ(catalog_sdk::ReadArchiveKey(settings), row.read) << row.stored.value_or("(absent)");
  }
}

// ---- installer URL answer ----

TEST(CatalogInstallerUrl, ReadsTheAnswerAndRejectsIncompleteOnes) {
  struct Row {
    std::string json;
    bool valid;
    std::string hosted;
    // An empty distress fragment means the row must raise no signal.
    std::string distress;  // fragment of the distress message, empty for none
  };
  // hosted_url is optional, and a numeric value such as 5 is read as the text "5". An empty hash
  // makes the record invalid but still fills hosted_url. A missing field, a wrong field type or a
  // non-object each fail the conversion, and the message quotes the JSON in brackets.
  const Row rows[] = {
      {R"({"installer_url":"u","installer_sha256":"s","installer_name":"n"})", true, "", ""},
      {R"({"installer_url":"u","hosted_url":5,"installer_sha256":"s","installer_name":"n"})", true, "5", ""},
      {R"({"installer_url":"u","hosted_url":"h","installer_sha256":"","installer_name":"n"})", false, "h",
       "installer url, hash or filename is empty | ["},
      {R"({"installer_url":"u","installer_sha256":"s"})", false, "", "Failed to convert InstallerUrl from json: ["},
      {R"({"installer_url":1,"installer_sha256":"s","installer_name":"n"})", false, "",
       "Failed to convert InstallerUrl from json"},
      {R"([1,2])", false, "", "Failed to convert InstallerUrl from json: [[1,2]]"},
  };
  for (const auto& row : rows) {
    // DistressMonitor is a process-wide singleton, so each row compares the number of level-2
    // signals before and after the call instead of an absolute count.
    const auto before = DistressMonitor::Instance().List(2).size();
    InstallerUrl record;
    catalog_sdk::ReadInstallerUrl(nlohmann::json::parse(row.json), record);
    EXPECT_EQ(record.valid, row.valid) << row.json;
    EXPECT_EQ(record.hosted_url, row.hosted) << row.json;
    const auto& signals = DistressMonitor::Instance().List(2);
    if (row.distress.empty()) {
      EXPECT_EQ(signals.size(), before) << row.json;
    } else {
      ASSERT_EQ(signals.size(), before + 1) << row.json;
      EXPECT_EQ(signals.back().code, "KELTO_CATALOG_BAD_URL_JSON");
      EXPECT_THAT(signals.back().message, HasSubstr(row.distress));
    }
  }
}

// ---- archives, index and definitions ----

class CatalogSdkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Constructing Paths over the data root creates the working folder that later tests inspect.
    dataRoot_ = folder_.Path() / "ProgramData";
    paths_ = std::make_shared<catalog::Paths>(dataRoot_.wstring());
    // The fake runs only record this path as the first argument; the real runs start this
    // executable.
    systemInfo_->powerShellPath = (kStandins / "powershell.exe").wstring();
  }

  // Archives are encrypted with the fixture key, which Sdk() passes by default, so the two open
  // each other unless a test overrides the key.
  void WriteCatalog(const fixture::Catalog& catalog) { fixture::WriteCatalog(dataRoot_, catalog, fixture::kTestArchiveKey); }

  // Passing std::nullopt builds an SDK with no archive key, for the missing-key failure.
  std::unique_ptr<CatalogSDK> Sdk(std::optional<std::string> key = std::string(fixture::kTestArchiveKey)) {
    return std::make_unique<CatalogSDK>(executer_, systemInfo_, paths_, std::move(key));
  }
  // A runner that starts real processes (the PowerShell stand-in and the test catalog script).
  std::unique_ptr<CatalogSDK> RealSdk() {
    return std::make_unique<CatalogSDK>(process_executer::MakeProcessExecuter(), systemInfo_, paths_,
                                        std::string(fixture::kTestArchiveKey));
  }
  std::filesystem::path PatchesDirectory() const { return paths_->GetPatchesDirectory(); }
  // Files left in the working folder, the inspection folder aside.
  std::vector<std::string> LeftoverFiles() const {
    std::vector<std::string> names;
    // Walks the whole working folder recursively but skips files whose direct parent is named
    // "inspection", where verbose runs deliberately keep copies.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(PatchesDirectory())) {
      if (entry.is_regular_file() && entry.path().parent_path().filename() != "inspection") {
        names.push_back(entry.path().filename().string());
      }
    }
    return names;
  }

  test::TempFolder folder_;
  std::filesystem::path dataRoot_;
  std::shared_ptr<catalog::Paths> paths_;
  // Shared with the SDK so tests can read the recorded calls and queue answers after construction.
  std::shared_ptr<test::FakeProcessExecuter> executer_ = std::make_shared<test::FakeProcessExecuter>();
  std::shared_ptr<test::FakeSystemInfoGetter> systemInfo_ = std::make_shared<test::FakeSystemInfoGetter>();
};

TEST_F(CatalogSdkTest, WorkingFolderIsOwnerOnlyAndPathsLieBelowTheDataRoot) {
  const auto status = std::filesystem::status(PatchesDirectory());
  // Masking with perms::all ignores special bits; only owner read, write and execute may remain.
  EXPECT_EQ(status.permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::path(paths_->GetManifestArchivePath()),
            dataRoot_ / "components/app-patching-catalog/download_manifest/catalog_manifest.zip");
  EXPECT_EQ(std::filesystem::path(paths_->GetScriptArchivePath()),
            dataRoot_ / "components/app-patching-catalog/download_script/catalog_script.zip");
  // The URL answer file lies one subfolder below the working folder.
  EXPECT_EQ(std::filesystem::path(paths_->GetUrlOutputPath()).parent_path().parent_path(), PatchesDirectory());
  // A second construction over an existing folder keeps it and tightens it again.
  std::filesystem::permissions(PatchesDirectory(), std::filesystem::perms::all);
  catalog::Paths again(dataRoot_.wstring());
  EXPECT_EQ(std::filesystem::status(PatchesDirectory()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST_F(CatalogSdkTest, InitializeReadsTheScriptAndIndexOnce) {
  WriteCatalog({.script = "echo script", .definitions = {{"p1", "detect=5"}, {"lib-1", "detect=6"}}});
  auto sdk = Sdk();
  ASSERT_TRUE(sdk->Initialize().has_value());
  // The fixture stores each definition under "definitions/<id>.def" in the manifest archive, and
  // the index maps the id to that path.
  EXPECT_EQ(sdk->Index().at("p1"), "definitions/p1.def");
  EXPECT_EQ(sdk->GetPatchDefinition("lib-1"), "detect=6");
  // The PowerShell gate is not asked again.
  systemInfo_->powerShellVersion = std::nullopt;
  EXPECT_TRUE(sdk->Initialize().has_value());
}

TEST_F(CatalogSdkTest, InitializeFailures) {
  struct Row {
    std::string name;
    std::optional<PowerShellVersion> version;
    std::optional<std::string> key;
    bool writeCatalog;
    PatchError expected;
    std::string log;
  };
  const auto scriptArchive = std::filesystem::path(paths_->GetScriptArchivePath()).string();
  // The rows follow the order of the checks: PowerShell version, key present, key well-formed, key
  // opens the archive, archive exists. Every failure carries code 1. Versions below 5.1 fail,
  // while 5.1 and 7.2 pass this gate. Each row expects the script archive path in its message, so
  // the script archive is opened first.
  const Row rows[] = {
      {"no version", std::nullopt, fixture::kTestArchiveKey, true, {1, "Failed to determine PowerShell version"}, ""},
      {"old", PowerShellVersion{5, 0}, fixture::kTestArchiveKey, true, {1, "PowerShell 5.0 below minimum 5.1"}, ""},
      {"older", PowerShellVersion{4, 0}, fixture::kTestArchiveKey, true, {1, "PowerShell 4.0 below minimum 5.1"}, ""},
      {"no key", PowerShellVersion{7, 2}, std::nullopt, true, {1, std::string(catalog_sdk::kMissingKeyMessage)}, ""},
      {"bad key", PowerShellVersion{5, 1}, "short", true, {1, std::string(catalog_sdk::kInvalidKeyMessage)}, ""},
      // A well-formed key that does not open the archives says so and names the archive.
      {"other key", PowerShellVersion{5, 1}, "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=", true,
       {1, "Catalog archive key does not open the archive " + scriptArchive + ": Could not open ZIP in memory."},
       "CatalogSDK initialization failed: Could not open ZIP in memory."},
      {"no archives", PowerShellVersion{5, 1}, fixture::kTestArchiveKey, false,
       {1, "Failed to open file: " + scriptArchive + ": No such file or directory"},
       "CatalogSDK initialization failed: Failed to open file: "},
  };
  for (const auto& row : rows) {
    // Only the script archive folder is cleared between rows. That is enough for the "no archives"
    // row to fail on it, because it is opened before the manifest.
    std::filesystem::remove_all(dataRoot_ / "components/app-patching-catalog/download_script");
    if (row.writeCatalog) WriteCatalog({.script = "x", .definitions = {{"p1", "d"}}});
    systemInfo_->powerShellVersion = row.version;
    test::LogCapture log;
    auto sdk = Sdk(row.key);
    const auto result = sdk->Initialize();
    ASSERT_FALSE(result.has_value()) << row.name;
    EXPECT_EQ(result.error(), row.expected) << row.name;
    if (!row.log.empty()) {
      EXPECT_TRUE(log.Contains(row.log)) << row.name << "\n" << log.Text();
    }
  }
}

TEST_F(CatalogSdkTest, ScriptArchiveWithoutTheScriptEntryOrWithAnEmptyOne) {
  // An empty script entry counts as no script.
  fixture::WriteCatalog(dataRoot_, {.script = "", .definitions = {{"p1", "d"}}}, fixture::kTestArchiveKey);
  auto sdk = Sdk();
  EXPECT_EQ(sdk->Initialize().error(), PatchError(1, "Failed to read catalog script from archive"));
  // The archive opens with the right key but lacks scripts/kelto-catalog.ps1, the entry name the
  // SDK reads.
  fixture::WriteArchive(paths_->GetScriptArchivePath(), {{"scripts/other.ps1", "x"}}, fixture::kTestArchiveKey);
  test::LogCapture log;
  EXPECT_EQ(Sdk()->Initialize().error(), PatchError(1, "File not found in ZIP: scripts/kelto-catalog.ps1"));
  EXPECT_TRUE(log.Contains("CatalogSDK initialization failed: File not found in ZIP: scripts/kelto-catalog.ps1"));
}

// The failure names the archive the key does not open; a file too short to be an archive is
// told as it is.
TEST_F(CatalogSdkTest, AFailedOpeningNamesTheArchive) {
  const auto manifest = std::filesystem::path(paths_->GetManifestArchivePath());
  WriteCatalog({.script = "x", .definitions = {{"p1", "d"}}});
  // The script archive still opens with the fixture key, so this failure must name the manifest
  // archive: each archive is checked against the key on its own.
  fixture::WriteArchive(manifest, {{"index.csv", "id,path\n"}}, "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=");
  EXPECT_EQ(Sdk()->Initialize().error(),
            PatchError(1, "Catalog archive key does not open the archive " + manifest.string() +
                              ": Could not open ZIP in memory."));
  // 31 bytes is too short for the encrypted format, and that failure names no path.
  fixture::WriteBytes(manifest, std::vector<std::uint8_t>(31, 7));
  EXPECT_EQ(Sdk()->Initialize().error(), PatchError(1, "Encrypted data too small"));
}

TEST_F(CatalogSdkTest, ShortArchiveFileIsTooSmall) {
  fixture::WriteBytes(paths_->GetScriptArchivePath(), std::vector<std::uint8_t>(31, 7));
  // OpenArchive reports this case by throwing std::invalid_argument; Initialize turns the same
  // text into a PatchError, as the test above shows.
  EXPECT_THAT([&] { Sdk()->OpenArchive(std::filesystem::path(paths_->GetScriptArchivePath()).string()); },
              ::testing::ThrowsMessage<std::invalid_argument>(HasSubstr("Encrypted data too small")));
}

TEST_F(CatalogSdkTest, IndexRules) {
  struct Row {
    std::string name;
    std::string index;
    std::vector<std::pair<std::string, std::string>> expected;
    std::string log;
  };
  // A row with an empty field is skipped and parsing continues. A header with three columns yields
  // an empty index. A malformed row stops parsing but keeps the rows before it. A repeated id
  // keeps the later path. Quoted fields lose the blanks around them, keep embedded commas and turn
  // doubled quotes into one.
  const Row rows[] = {
      {"empty field", "id,path\na,defs/a.def\n,defs/b.def\nc,defs/c.def\n", {{"a", "defs/a.def"}, {"c", "defs/c.def"}},
       "CSV parse error: Empty field at line 3"},
      {"three header columns", "id,path,extra\na,defs/a.def\n", {}, "CSV parse error: "},
      {"malformed row keeps rows before", "id,path\na,defs/a.def\nb\nc,defs/c.def\n", {{"a", "defs/a.def"}},
       "CSV parse error: "},
      {"same id twice", "id,path\na,defs/old.def\na,defs/a.def\n", {{"a", "defs/a.def"}}, ""},
      {"quotes and blanks", "id,path\n \"q,1\" ,\t\"defs/q\"\"1.def\"\n", {{"q,1", "defs/q\"1.def"}}, ""},
  };
  for (const auto& row : rows) {
    fixture::WriteArchive(paths_->GetScriptArchivePath(), {{"scripts/kelto-catalog.ps1", "x"}}, fixture::kTestArchiveKey);
    fixture::WriteArchive(paths_->GetManifestArchivePath(), {{"index.csv", row.index}}, fixture::kTestArchiveKey);
    test::LogCapture log;
    auto sdk = Sdk();
    // Every index problem is only logged; Initialize still succeeds.
    ASSERT_TRUE(sdk->Initialize().has_value()) << row.name;
    std::vector<std::pair<std::string, std::string>> actual(sdk->Index().begin(), sdk->Index().end());
    // The index is compared after sorting, so its iteration order does not matter.
    std::sort(actual.begin(), actual.end());
    EXPECT_EQ(actual, row.expected) << row.name;
    if (!row.log.empty()) {
      EXPECT_TRUE(log.Contains(row.log)) << row.name << "\n" << log.Text();
    }
  }
}

TEST_F(CatalogSdkTest, DefinitionLookup) {
  fixture::WriteArchive(paths_->GetScriptArchivePath(), {{"scripts/kelto-catalog.ps1", "x"}}, fixture::kTestArchiveKey);
  // The index lists "missing" without its file and "empty" with an empty file. "defs/direct.def"
  // has a file but no index entry.
  fixture::WriteArchive(paths_->GetManifestArchivePath(),
                        {{"index.csv", "id,path\nknown,defs/known.def\nmissing,defs/missing.def\nempty,defs/empty.def\n"},
                         {"defs/known.def", "K"},
                         {"defs/empty.def", ""},
                         {"defs/direct.def", "D"}},
                        fixture::kTestArchiveKey);
  // This SDK is never initialized, so a lookup returns an empty string and only logs.
  auto uninitialised = Sdk();
  {
    test::LogCapture log;
    EXPECT_EQ(uninitialised->GetPatchDefinition("known"), "");
    EXPECT_TRUE(log.Contains("Catalog archive not initialized"));
  }
  auto sdk = Sdk();
  ASSERT_TRUE(sdk->Initialize().has_value());
  struct Row {
    std::string id;
    std::string definition;
    std::string log;
  };
  // An id that is itself an archive path is read directly. Lookup is case-sensitive, so "Known"
  // misses. A listed file absent from the archive logs the archive's error. A file with empty
  // content counts as not found.
  const Row rows[] = {
      {"known", "K", "Found patch definition at: [defs/known.def]"},
      {"defs/direct.def", "D", "Found patch definition at: [defs/direct.def]"},
      {"nothere", "", "Patch ID [nothere] not found in catalog definition map"},
      {"", "", "Empty library patch ID provided"},
      {"missing", "", "Failed to read patch definition for: [missing]. Error: [File not found in ZIP: defs/missing.def]"},
      {"empty", "", "Failed to find patch definition for: [empty]"},
      {"Known", "", "Patch ID [Known] not found"},
  };
  for (const auto& row : rows) {
    test::LogCapture log;
    EXPECT_EQ(sdk->GetPatchDefinition(row.id), row.definition) << row.id;
    EXPECT_TRUE(log.Contains(row.log)) << row.id << "\n" << log.Text();
  }
}

// ---- script runs (recording executer) ----

class CatalogScriptRunTest : public CatalogSdkTest {
 protected:
  void SetUp() override {
    CatalogSdkTest::SetUp();
    // Every script test starts from an initialized sdk_ whose script is "SCRIPT" and whose single
    // definition p1 is "DEF".
    WriteCatalog({.script = "SCRIPT", .definitions = {{"p1", "DEF"}}});
    sdk_ = Sdk();
    ASSERT_TRUE(sdk_->Initialize().has_value());
  }
  std::vector<std::wstring> Arguments(std::size_t call = 0) const {
    const auto& all = executer_->calls.at(call);
    // Positions 0 to 5 hold the PowerShell path, "-ExecutionPolicy", "Bypass", "-NonInteractive",
    // "-file" and the script copy; everything after them belongs to the script.
    return {all.begin() + 6, all.end()};  // after PowerShell, its options, -file and the script
  }
  // A working file of this process in the working folder, named after the unique name.
  ::testing::Matcher<std::wstring> WorkingCopy(const std::string& extension) const {
    // Matches a path that lies directly in the working folder, ends with the fixed suffix and
    // extension, and whose name work_names::WorkNameOwner attributes to this process id.
    return ::testing::Truly([folder = PatchesDirectory(), suffix = "-0000-0000-0000-0000" + extension](
                                const std::wstring& text) {
      const std::filesystem::path path(text);
      const auto name = path.filename().string();
      return path.parent_path() == folder && name.ends_with(suffix) &&
             work_names::WorkNameOwner(name) == static_cast<std::uint32_t>(::getpid());
    });
  }
  ::testing::Matcher<std::wstring> DefinitionCopy() const { return WorkingCopy(".def"); }

  std::unique_ptr<CatalogSDK> sdk_;
};

TEST_F(CatalogScriptRunTest, ArgumentsOfEachOperationInOrder) {
  executer_->AddAnswer(Exit(5));
  executer_->AddAnswer(Exit(1));
  executer_->AddAnswer(Exit(9));
  executer_->AddAnswer(Exit(9));
  executer_->AddAnswer(Exit(6));
  // Detect passes the definition copy but no target. Context 0 becomes "system", 1 "user" and 2 an
  // empty string. A URL run exiting 1 fails as "PowerShell error", and exit 9 on Apply yields 1.
  EXPECT_EQ(*sdk_->Detect("p1", "X64", 0), 3);
  EXPECT_EQ(sdk_->GetInstallerUrl("p1", "X86", 1).error(), PatchError(1, "PowerShell error"));
  EXPECT_EQ(*sdk_->Apply("p1", "X64", 0, false, L"/t/setup.exe"), 1);
  EXPECT_EQ(*sdk_->Apply("p1", "X64", 0, true, L"/t/setup.exe"), 1);
  EXPECT_EQ(*sdk_->Detect("p1", "Arm64", 2), 2);
  const auto& first = executer_->calls.at(0);
  EXPECT_EQ(first.at(0), systemInfo_->powerShellPath);
  EXPECT_EQ(std::vector<std::wstring>(first.begin() + 1, first.begin() + 5),
            (std::vector<std::wstring>{L"-ExecutionPolicy", L"Bypass", L"-NonInteractive", L"-file"}));
  EXPECT_THAT(first.at(5), WorkingCopy(".ps1"));
  EXPECT_THAT(Arguments(0), ElementsAre(L"-arch", L"X64", L"-context", L"system", L"-definition", DefinitionCopy()));
  EXPECT_THAT(Arguments(1), ElementsAre(L"-getinstallerurl", L"-arch", L"X86", L"-context", L"user", L"-definition",
                                        DefinitionCopy(), L"-target", ::testing::_));
  // The answer file is this run's own, beside where the fixed name would be.
  const std::filesystem::path answer(Arguments(1).back());
  // Each URL run gets its own answer file, in the folder of GetUrlOutputPath but with a
  // process-owned name, so concurrent runs do not share one file.
  EXPECT_EQ(answer.parent_path(), std::filesystem::path(paths_->GetUrlOutputPath()).parent_path());
  EXPECT_EQ(work_names::WorkNameOwner(answer.filename().string()), static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(answer.filename().string().ends_with("-catalog-url-output.json")) << answer;
  EXPECT_THAT(Arguments(2), ElementsAre(L"-arch", L"X64", L"-context", L"system", L"-definition", DefinitionCopy(),
                                        L"-target", L"/t/setup.exe", L"-apply"));
  EXPECT_THAT(Arguments(3), ElementsAre(L"-arch", L"X64", L"-context", L"system", L"-definition", DefinitionCopy(),
                                        L"-target", L"/t/setup.exe", L"-apply", L"-forceclose"));
  EXPECT_THAT(Arguments(4), ElementsAre(L"-arch", L"Arm64", L"-context", L"", L"-definition", DefinitionCopy()));
  // The copies of the script and definition are removed after every run, even when the fake
  // started nothing.
  EXPECT_TRUE(LeftoverFiles().empty());
}

TEST_F(CatalogScriptRunTest, VerboseRunsAddDebugAndKeepInspectionCopiesInTheWorkingFolder) {
  // Logger is a process-wide singleton, so verbose mode is switched off again straight after the
  // run, before any assertion can stop the test.
  Logger::Instance().SetVerbose(true);
  executer_->AddAnswer(Exit(7));
  EXPECT_EQ(*sdk_->Detect("p1", "X64", 0), 1);
  Logger::Instance().SetVerbose(false);
  EXPECT_EQ(Arguments().back(), L"-debug");
  // Verbose runs keep fixed-name copies in the inspection folder, which LeftoverFiles ignores, and
  // never in the system temp folder.
  EXPECT_EQ(ReadText(std::filesystem::path(paths_->GetInspectionDirectory()) / "catalog_catalog_script_copy.ps1"), "SCRIPT");
  EXPECT_EQ(ReadText(std::filesystem::path(paths_->GetInspectionDirectory()) / "catalog_patch_definition_copy.def"), "DEF");
  EXPECT_FALSE(std::filesystem::exists(systemInfo_->tempFolder / "catalog_catalog_script_copy.ps1"));
}

TEST_F(CatalogScriptRunTest, LongScriptOutputIsLoggedInPieces) {
  // Standard output of twice the record limit must be split: the header appears exactly once, and
  // no logged line runs much past the limit.
  const std::string output(2 * logger::kMaxLogRecordBytes, 'o');
  executer_->AddAnswer({5, output, "err"});
  test::LogCapture log;
  EXPECT_EQ(*sdk_->Detect("p1", "X64", 0), 3);
  EXPECT_EQ(log.Count("Detect script: exit code: [5] STDOUT: [ooo"), 1);
  EXPECT_TRUE(log.Contains("] STDERR: [err]"));
  EXPECT_LE(log.LongestLine(), logger::kMaxLogRecordBytes + 1000) << "no record much longer than the limit";
}

TEST_F(CatalogScriptRunTest, UnknownIdRunsNothingAndWritesNothing) {
  // An unknown id and an empty id both fail with code 13 before anything is written or started.
  for (const auto& id : {std::string("nothere"), std::string()}) {
    EXPECT_EQ(sdk_->Detect(id, "X64", 0).error(), PatchError(13, "Package definition file not found"));
    EXPECT_EQ(sdk_->Apply(id, "X64", 0, false, L"x").error().code, 13);
    EXPECT_EQ(sdk_->GetInstallerUrl(id, "X64", 0).error().code, 13);
  }
  EXPECT_TRUE(executer_->calls.empty());
  EXPECT_TRUE(LeftoverFiles().empty());
}

// A working file that cannot be written whole runs nothing: a script cut short would run its
// first lines only. The call fails with code 1, naming the file and the system's reason, and the
// log has the file-write routine's own line for the file or its folder as well.
TEST_F(CatalogScriptRunTest, AWorkingFileThatCannotBeWrittenWholeRunsNothing) {
  enum class Call { Detect, Url, Apply };
  // Under the 64 KiB limit set below, a 256 KiB script or definition cannot be written whole. In
  // the third row a plain file sits where the answer folder belongs, so creating the folder fails
  // with "File exists".
  const std::string large(256 * 1024, 'x');
  struct Row {
    const char* what;
    std::string script;
    std::string definition;
    bool answerFolderIsAFile;
    Call call;
    std::string fileEnd;  // of the file named
    std::string reason;
    bool folderFailed;  // the folder, not the file, could not be made
  };
  const Row rows[] = {
      {"script over the file-size limit", large, "DEF", false, Call::Detect, ".ps1", "File too large", false},
      {"definition over the file-size limit", "SCRIPT", large, false, Call::Apply, ".def", "File too large", false},
      {"answer file without its folder", "SCRIPT", "DEF", true, Call::Url, "-catalog-url-output.json", "File exists",
       true},
  };
  const std::filesystem::path answerFolder = std::filesystem::path(paths_->GetUrlOutputPath()).parent_path();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    WriteCatalog({.script = row.script, .definitions = {{"p1", row.definition}}});
    auto sdk = Sdk();
    ASSERT_TRUE(sdk->Initialize().has_value());
    // Clears the answer folder left by an earlier row; the third row then replaces it with a file.
    std::filesystem::remove_all(answerFolder);
    if (row.answerFolderIsAFile) test::WriteText(answerFolder, "not a folder");
    test::LogCapture log;
    std::optional<PatchError> error;
    {
      // The limit is scoped to the call alone, so the test's own cleanup and later writes are not
      // cut short.
      test::FileSizeLimit limit(64 * 1024);
      switch (row.call) {
        case Call::Detect: error = sdk->Detect("p1", "X64", 0).error(); break;
        case Call::Url: error = sdk->GetInstallerUrl("p1", "X64", 0).error(); break;
        case Call::Apply: error = sdk->Apply("p1", "X64", 0, false, L"x").error(); break;
      }
    }
    EXPECT_TRUE(executer_->calls.empty()) << "nothing ran";
    const std::string failed = "Failed to write catalog working file [";
    ASSERT_TRUE(error->message.starts_with(failed)) << error->message;
    // Takes the path between the opening bracket and the first closing bracket of the message.
    const auto file = error->message.substr(failed.size(), error->message.find(']') - failed.size());
    EXPECT_EQ(*error, PatchError(1, failed + file + "]: " + row.reason));
    EXPECT_TRUE(file.ends_with(row.fileEnd)) << file;
    const std::string folder = std::filesystem::path(file).parent_path().string();
    // A folder failure logs the directory-creation line; a file failure logs the file-write line,
    // which repeats the reason at its end.
    const std::string written =
        row.folderFailed
            ? "Failed to create directory <" + folder + ">, error: filesystem error: cannot create directory: " +
                  row.reason + " [" + folder + "]\n"
            : "Failed to write to file " + file + ", error: filesystem error: cannot write file: " + row.reason + " [" +
                  file + "] " + row.reason + "\n";
    EXPECT_TRUE(log.Contains(written)) << log.Text();
    // Removes the blocking file so the leftover walk and the next row start from a clean folder.
    std::filesystem::remove_all(answerFolder);
    EXPECT_TRUE(LeftoverFiles().empty()) << ::testing::PrintToString(LeftoverFiles());
    executer_->calls.clear();
  }
}

TEST_F(CatalogScriptRunTest, ApplyStoppedAtItsTimeOutIsCode19WhateverTheExitCode) {
  // Exit 9 would map to 1, but a run stopped at its time-out fails with code 19 instead.
  executer_->AddAnswer(Exit(9, true));
  EXPECT_EQ(sdk_->Apply("p1", "X64", 0, false, L"x").error(), PatchError(19));
  EXPECT_EQ(PatchError(19).message, "Timeout while applying patch or installed");
}

TEST_F(CatalogScriptRunTest, CodesBeyondEightBitsThroughTheRecordingExecuter) {
  struct Row {
    int exit;
    bool ok;
    std::int32_t value;
  };
  // The recording executer passes the full int, so codes above 255 and negative codes arrive
  // intact: 1000 gives 3 and 1002 gives 2, while -3003 and -2000 fail keeping their code.
  for (const Row& row : {Row{1000, true, 3}, Row{1002, true, 2}, Row{-3003, false, -3003}, Row{-2000, false, -2000}}) {
    executer_->AddAnswer(Exit(row.exit));
    const auto result = sdk_->Apply("p1", "X64", 0, false, L"x");
    EXPECT_EQ(result.has_value(), row.ok) << row.exit;
    EXPECT_EQ(result ? *result : result.error().code, row.value) << row.exit;
  }
  executer_->AddAnswer(Exit(1000));
  // A URL run does not use the apply mapping, so 1000 fails with the general "Undefined error".
  EXPECT_EQ(sdk_->GetInstallerUrl("p1", "X64", 0).error(), PatchError(1000, "Undefined error"));
}

// ---- script runs through the PowerShell stand-in and the test catalog script ----

class CatalogRealScriptTest : public CatalogSdkTest {
 protected:
  void Write(const std::vector<std::pair<std::string, std::string>>& definitions) {
    // The script is the real kelto-catalog.ps1 from kStandins. Each definition is key=value text,
    // and each test pairs it with the outcome it yields.
    WriteCatalog({.script = ReadText(kStandins / "kelto-catalog.ps1"), .definitions = definitions});
    sdk_ = RealSdk();
    ASSERT_TRUE(sdk_->Initialize().has_value());
  }
  std::unique_ptr<CatalogSDK> sdk_;
};

TEST_F(CatalogRealScriptTest, UrlAnswersThroughTheOutputFile) {
  const auto record = folder_.Path() / "record.txt";
  // The "record" line names a file into which the run's arguments land, checked below against the
  // expected switch order.
  Write({{"ok", "installer_url=http://127.0.0.1/a.exe\nhosted_url=http://127.0.0.1/h.exe\ninstaller_sha256=ab\n"
                "installer_name=a.exe\nrecord=" + record.string()},
         {"silent", "url_exit=0\nurl_json="},
         {"broken", "url_json={not json"},
         {"deep", "url_json=" + test::DeeplyNested()},
         {"long", "url_json={not json" + std::string(logger::kMaxLogRecordBytes + 1000, 'x')},
         {"nosha", "installer_url=u\ninstaller_name=n"},
         {"fails", "url_exit=17"}});
  const auto ok = sdk_->GetInstallerUrl("ok", "X64", 0);
  ASSERT_TRUE(ok.has_value());
  // All four fields are filled and valid is true.
  EXPECT_EQ(*ok, (InstallerUrl{"http://127.0.0.1/a.exe", "http://127.0.0.1/h.exe", "ab", "a.exe", true}));
  EXPECT_THAT(ReadText(record), HasSubstr("-getinstallerurl -arch X64 -context system -definition "));
  // Exit 0 without an answer (the file was emptied before the run), or with a bad one.
  {
    test::LogCapture log;
    EXPECT_EQ(sdk_->GetInstallerUrl("broken", "X64", 0).error().code, catalog_sdk::kBadUrlAnswerCode);
    EXPECT_TRUE(log.Contains("Failed to parse json from file: ["));
  }
  {
    test::LogCapture log;
    EXPECT_EQ(sdk_->GetInstallerUrl("deep", "X64", 0).error().code, catalog_sdk::kBadUrlAnswerCode);
    // A deeply nested answer fails with the parser's depth message rather than overflowing the
    // stack.
    EXPECT_TRUE(log.Contains("Failed to parse json from file: [The document is nested deeper than"));
  }
  {
    test::LogCapture log;
    EXPECT_EQ(sdk_->GetInstallerUrl("long", "X64", 0).error().code, catalog_sdk::kBadUrlAnswerCode);
    // An overlong bad answer is logged in a single parse-error record, still ending in its closing
    // bracket, and no line runs much past the limit.
    EXPECT_EQ(log.Count("Failed to parse json from file: ["), 1);
    EXPECT_TRUE(log.Contains("xxxx]"));
    EXPECT_LE(log.LongestLine(), logger::kMaxLogRecordBytes + 1000) << "no record much longer than the limit";
  }
  // An answer with no hash fails with the bad-answer code and message, not a parse error.
  EXPECT_EQ(sdk_->GetInstallerUrl("nosha", "X64", 0).error(),
            PatchError(catalog_sdk::kBadUrlAnswerCode, std::string(catalog_sdk::kBadUrlAnswerMessage)));
  // A URL run exiting 17 keeps that code and reads "Download failed".
  EXPECT_EQ(sdk_->GetInstallerUrl("fails", "X64", 0).error(), PatchError(17, "Download failed"));
  EXPECT_TRUE(LeftoverFiles().empty());
}

TEST_F(CatalogRealScriptTest, DetectAndApplyExitCodes) {
  const auto installer = folder_.Path() / "setup.exe";
  // The installer must exist for the successful Apply; the later row points at a missing file
  // instead.
  test::WriteText(installer, "MZ");
  Write({{"uptodate", "detect=5"}, {"zero", "detect=0"}, {"installs", "apply=10"}, {"running", "apply=21"}});
  EXPECT_EQ(*sdk_->Detect("uptodate", "X64", 0), 3);
  EXPECT_EQ(sdk_->Detect("zero", "X64", 0).error().code, catalog_sdk::kDetectNoAnswerCode);
  EXPECT_EQ(*sdk_->Apply("installs", "X64", 0, false, installer.wstring()), 2);
  EXPECT_EQ(sdk_->Apply("running", "X64", 0, true, installer.wstring()).error(), PatchError(21, "Application running"));
  // A missing installer fails with code 18.
  EXPECT_EQ(sdk_->Apply("installs", "X64", 0, false, (folder_.Path() / "absent.exe").wstring()).error().code, 18);
  EXPECT_TRUE(LeftoverFiles().empty());
}

TEST_F(CatalogRealScriptTest, PowerShellThatCannotStartIsMinusOne) {
  Write({{"p", "detect=5"}});
  // No executable exists at this path, so starting PowerShell fails; this becomes -1 "Undefined
  // error", and the working copies are still removed.
  systemInfo_->powerShellPath = (folder_.Path() / "no-powershell.exe").wstring();
  EXPECT_EQ(sdk_->Detect("p", "X64", 0).error(), PatchError(-1, "Undefined error"));
  EXPECT_TRUE(LeftoverFiles().empty());
}

}  // namespace
}  // namespace halvo
