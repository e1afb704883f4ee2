/*
 * Tests the KeltoWPM patcher adaptor. It builds the tool's command lines, stores the uids to
 * install under a run token, starts the tool through a process executer and turns the JSON report
 * the tool leaves at its output path into results. A fake executer stands in for the tool: its
 * hook writes the report the tool would, at the output path read from the command line. A fake
 * storage and fake settings record calls and can be made to fail. Each test builds a fresh adaptor
 * with a fixed clock, so the run token and the --mon-time value are known in advance.
 */
#include "patchers/keltowpm/keltowpm_patcher_adaptor.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "cli/halvo_paths.h"
#include "common/monitoring/parent_watchdog.h"
#include "common/utility/fileutils.h"
#include "common/utility/json_utils.h"
#include "common/utility/string_utils.h"
#include "fakes/fake_keltowpm_storage.h"
#include "fakes/fake_patch_services.h"
#include "fakes/fake_process_executer.h"
#include "support/agent_alive_guard.h"
#include "support/deep_json.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace halvo::keltowpm {
namespace {

using nlohmann::json;
using test::AgentAliveGuard;

// The clock value every adaptor here reads. It appears as the --mon-time argument, and cast to
// int32 it is the first run token the adaptor tries.
constexpr std::int64_t kNow = 1'700'000'000;

// Runs a hook in place of the tool, so that a test writes the report the tool would.
class ToolExecuter : public test::FakeProcessExecuter {
 public:
  // The hook runs before the call is handed to the base fake, so a file the hook writes is in
  // place before the adaptor reads the output path.
  int Execute(const std::vector<std::wstring>& arguments, std::string& out, std::string& err) override {
    if (onRun) onRun(arguments);
    return FakeProcessExecuter::Execute(arguments, out, err);
  }
  std::function<void(const std::vector<std::wstring>&)> onRun;
};

// A minimal entry to apply: only the uid and a title derived from it are set.
PatchReportEntry Entry(const std::string& uid) {
  PatchReportEntry entry;
  entry.patch.id = uid;
  entry.patch.title = "Title " + uid;
  return entry;
}

class KeltoWpmAdaptorTest : public testing::Test {
 protected:
  KeltoWpmAdaptorTest() {
    halvoPaths_ = temp_.MakePaths();
    paths_ = std::make_shared<Paths>(halvoPaths_);
  }
  // Builds a new adaptor from the fixture members as they are now. A test that replaces executer_,
  // storage_ or paths_ must call Make afterwards. The lambda fixes the clock at kNow.
  std::unique_ptr<PatcherAdaptor> Make() {
    return std::make_unique<PatcherAdaptor>(std::make_shared<File>(), settings_, paths_, executer_, storage_,
                                            [] { return kNow; });
  }
  // Converts a wide path from the command line to UTF-8 for the filesystem calls the hooks make.
  std::filesystem::path Narrow(const std::wstring& path) { return string_utils::WideToUtf8(path); }
  // The tool writes this document at its output path when it runs.
  void ToolWrites(const std::string& document) {
    // Index 5 is the value after --output-file in both layouts (exe, mode switch, --storage-file,
    // db, --output-file, path). The document therefore lands where the adaptor will read it, for
    // scan and apply alike.
    executer_->onRun = [this, document](const std::vector<std::wstring>& arguments) {
      test::WriteText(Narrow(arguments[5]), document);
    };
  }

  test::TempFolder temp_;
  std::shared_ptr<HalvoPaths> halvoPaths_;
  std::shared_ptr<Paths> paths_;
  // These fakes are shared with every adaptor Make builds, so a test sets them up before Make and
  // reads their recorded calls after.
  std::shared_ptr<test::FakeSettings> settings_ = std::make_shared<test::FakeSettings>();
  std::shared_ptr<ToolExecuter> executer_ = std::make_shared<ToolExecuter>();
  std::shared_ptr<test::FakeKeltoWpmStorage> storage_ = std::make_shared<test::FakeKeltoWpmStorage>();
  AgentAliveGuard aliveGuard_;
};

TEST_F(KeltoWpmAdaptorTest, CommandLinesHoldTheSwitchesInOrder) {
  const std::wstring root = halvoPaths_->ProgramDataPath();
  const std::wstring exe = halvoPaths_->AgentInstallPath() + L"/KeltoWPM/KeltoWPM.exe";
  const std::wstring db = root + L"/storage/keltormm_patching.db3";
  const std::wstring out = root + L"/jsonoutput";
  const std::wstring logs = root + L"/KeltoWPM/logs";
  const std::wstring scanOut = root + L"/jsonoutput/KeltoWPM-output-ms.json";
  const std::wstring applyOut = root + L"/jsonoutput/KeltoWPM-apply-output-ms.json";
  // Runs once without and once with the internal-environment setting. The setting adds --qa after
  // the log folder in the apply command and after the output file in the scan command.
  for (bool qa : {false, true}) {
    settings_->internalEnvironment = qa;
    auto engine = Make();
    std::vector<std::wstring> apply = {exe, L"-a", L"--storage-file", db, L"--output-file", applyOut, L"-l", logs};
    if (qa) apply.emplace_back(L"--qa");
    // Only apply carries --run_token, with the token passed in (-42 here). Both commands end with
    // --mon-time and the clock value.
    apply.insert(apply.end(), {L"--error-file-location", out, L"--ms", L"--run_token", L"-42", L"--mon-time",
                               L"1700000000"});
    std::vector<std::wstring> scan = {exe, L"-s", L"--storage-file", db, L"--output-file", scanOut};
    if (qa) scan.emplace_back(L"--qa");
    scan.insert(scan.end(), {L"--error-file-location", out, L"-l", logs, L"--ms", L"--mon-time", L"1700000000"});
    EXPECT_EQ(engine->BuildApplyCommand(-42), apply);
    EXPECT_EQ(engine->BuildScanCommand(), scan);
    // Apply has 8 leading and 7 trailing items, 15 in all, or 16 with --qa. Scan has 6 plus 7, so
    // 13 or 14.
    EXPECT_EQ(apply.size(), qa ? 16u : 15u);
    EXPECT_EQ(scan.size(), qa ? 14u : 13u);
  }
}

TEST_F(KeltoWpmAdaptorTest, ApplyStoresTheUidsUnderTheTokenItPassesToTheTool) {
  // Seeds the fake store with a run already saved under token kNow before the adaptor starts.
  storage_->store->runs[static_cast<std::int32_t>(kNow)]["install_guids"] = {"install_guids", "earlier", "KeltoWPM.exe"};
  ToolWrites(R"({"patch_apply_report": {"patch_list": [
      {"identifier": "a", "status": "installed"}, {"identifier": "b", "status": "failed"}]}})");
  // Entry a is given twice. The stored list keeps the repeat (a;b;a), while the payload holds one
  // result per distinct uid.
  const auto result = Make()->Apply({Entry("a"), Entry("b"), Entry("a")});
  EXPECT_EQ(result.code, 0) << result.message;
  EXPECT_EQ(result.payload.size(), 2u);
  // The adaptor opens storage, takes the run-parameter store and saves exactly once, before the
  // tool is started.
  EXPECT_EQ(storage_->calls, (std::vector<std::string>{"Open", "GetRunParametersStorage", "Save"}));
  const auto token = static_cast<std::int32_t>(kNow) + 1;  // this second's token was taken already
  EXPECT_EQ(storage_->store->runs.at(token).at("install_guids"), (RunParameter{"install_guids", "a;b;a", "KeltoWPM.exe"}));
  ASSERT_EQ(executer_->calls.size(), 1u);
  const auto& command = executer_->calls[0];
  // Positions 11 and 12 hold --run_token and its value, which is where they sit in the layout
  // without --qa.
  EXPECT_EQ(command[11], L"--run_token");
  EXPECT_EQ(command[12], std::to_wstring(token));
}

TEST_F(KeltoWpmAdaptorTest, ApplyFailsWithoutRunningTheToolWhenItsPatchListCannotBeStored) {
  struct Case {
    std::function<void(test::FakeKeltoWpmStorage&)> breakIt;
    std::string message;
  };
  // The first four ways of breaking the storage give the same text. A throwing Save differs
  // because the exception text is wrapped in the adaptor's general apply-failure message.
  const Case cases[] = {
      {[](auto& s) { s.openResult = false; }, "Failed to save patch guids for installation to DB"},
      {[](auto& s) { s.store = nullptr; }, "Failed to save patch guids for installation to DB"},
      {[](auto& s) { s.store->loaded = false; }, "Failed to save patch guids for installation to DB"},
      {[](auto& s) { s.saveResult = false; }, "Failed to save patch guids for installation to DB"},
      {[](auto& s) { s.saveThrows = true; }, "Failed to apply, error: [Failed to lock WPM DB mutex]"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh fake and a fresh adaptor, so one case's broken state does not carry
    // into the next.
    storage_ = std::make_shared<test::FakeKeltoWpmStorage>();
    c.breakIt(*storage_);
    executer_->calls.clear();
    const auto result = Make()->Apply({Entry("a")});
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.message, c.message);
    EXPECT_TRUE(result.payload.empty());
    EXPECT_TRUE(executer_->calls.empty()) << c.message;
  }
}

TEST_F(KeltoWpmAdaptorTest, ApplyRefusesUidsThatWouldSplitTheList) {
  ToolWrites(R"({"patch_apply_report": {"patch_list": [{"identifier": "good", "status": "installed"}]}})");
  // A uid containing ';' would add an extra item to the semicolon-joined list stored for the tool.
  // It is therefore left out of the stored list and reported as failed (status 5) with
  // kRefusedUidCode, while the other uid is installed as usual.
  const auto result = Make()->Apply({Entry("good"), Entry("bad;id")});
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(storage_->store->runs.at(static_cast<std::int32_t>(kNow)).at("install_guids").paramValue, "good");
  ASSERT_EQ(result.payload.size(), 2u);
  EXPECT_EQ(result.payload.at("bad;id").status, 5);
  EXPECT_EQ(result.payload.at("bad;id").error.code, kRefusedUidCode);

  executer_->calls.clear();
  // When every uid is refused, the tool is not started at all, yet each refused uid still gets its
  // result.
  const auto onlyBad = Make()->Apply({Entry("x;y")});
  EXPECT_EQ(onlyBad.payload.size(), 1u);
  EXPECT_TRUE(executer_->calls.empty()) << "nothing left to install";
}

TEST_F(KeltoWpmAdaptorTest, ToolOutcomesBecomeResults) {
  const std::string report = R"({"patch_apply_report": {"patch_list": [
      {"identifier": "a", "status": "installed"}, {"identifier": "b", "status": "failed"}]}})";
  struct Case {
    int exitCode;
    bool timedOut;
    std::string document;  // empty: the tool writes no file
    std::int32_t code;
    std::string message;
    std::size_t results;
    const char* why;
    // Puts something other than a document at the output path instead.
    std::function<void(const std::filesystem::path&)> place = nullptr;
  };
  // The path the adaptor reads its apply report from. It is used in narrow form to build the
  // expected messages.
  const auto applyOut = string_utils::WideToUtf8(paths_->GetApplyOutputPath());
  const auto unreadable = "Failed to apply, error: [Failed to open file [" + applyOut + "]]";
  // A valid report up to an open downloadSize value, into which a document nested deeper than the
  // reader allows is spliced.
  const std::string deepPrefix =
      R"({"patch_apply_report": {"patch_list": [{"identifier": "a", "status": "installed", "downloadSize": )";
  // Four levels are open when the nested value begins.
  const auto tooDeep = fmt::format("Failed to apply, error: [The document is nested deeper than {} levels (at byte {})]",
                                   json_utils::kMaxDocumentNesting,
                                   deepPrefix.size() + json_utils::kMaxDocumentNesting - 4);
  // Both 0 and -1000 count as success. A timeout gives code 1 and no results even when a good
  // report is present. Table codes and unknown codes pass through as the result code, with their
  // lookup text. '{}' and '[]' fail to parse, while a report object without a patch list succeeds
  // with nothing in it.
  const Case cases[] = {
      {0, false, report, 0, "", 2, "success"},
      {-1000, false, report, 0, "", 2, "success, reboot expected"},
      {0, true, report, 1, "Keltoone Engine Timed out", 0, "the executer had to stop the tool"},
      {-4007, false, report, -4007,
       "Windows Update service (wuauserv) is busy with another operation, please retry later.", 0, "table code"},
      {7, false, report, 7, "Unknown WPM error code", 0, "code outside the table"},
      {0, false, "{}", 1, "Failed to parse file [" + applyOut + "]", 0, "empty object"},
      {0, false, "[]", 1, "Failed to parse file [" + applyOut + "]", 0, "empty array"},
      {0, false, R"({"other": 1})", 1, "No [patch_apply_report] in file [" + applyOut + "]", 0, "no report key"},
      {0, false, R"({"patch_apply_report": null})", 1, "No [patch_apply_report] in file [" + applyOut + "]", 0,
       "null report"},
      {0, false, R"({"patch_apply_report": {}})", 0, "", 0, "a report without a patch list"},
      {0, false, "", 1, "Failed to apply, error: [Failed to open file [" + applyOut + "]]", 0, "no file"},
      {0, false, "{not json", 1, "", 0, "not JSON"},
      {0, false, deepPrefix + test::DeeplyNested() + "}]}}", 1, tooDeep, 0, "nested too deep"},
      {0, false, "", 1, unreadable, 0, "a FIFO, which would block the read for ever",
       [](const std::filesystem::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {0, false, "", 1, unreadable, 0, "a link to an endless device",
       [](const std::filesystem::path& path) { std::filesystem::create_symlink("/dev/zero", path); }},
      {0, false, "", 1, unreadable, 0, "larger than the read limit",
       [](const std::filesystem::path& path) {
         // Creates the file empty, then grows it to one byte past the read limit.
         std::ofstream(path).close();
         std::filesystem::resize_file(path, fileutils::kMaxReadFileSize + 1);  // sparse: no disk used
       }},
  };
  for (const auto& c : cases) {
    // A report of an earlier run lies there: it must never count for this run.
    test::WriteText(applyOut, report);
    // A fresh executer per row drops the previous row's hook and queued answer.
    executer_ = std::make_shared<ToolExecuter>();
    // The answer gives the exit code, empty output and error text, and whether the executer timed
    // out.
    executer_->AddAnswer({c.exitCode, "", "", c.timedOut});
    // A row with an empty document leaves the hook unset, so only the stale report lies at the
    // path when the adaptor reads it.
    if (!c.document.empty()) ToolWrites(c.document);
    if (c.place) {
      // Capturing c by reference holds because the hook runs only inside this row's Apply.
      executer_->onRun = [this, &c](const std::vector<std::wstring>& arguments) { c.place(Narrow(arguments[5])); };
    }
    test::LogCapture log;
    const auto result = Make()->Apply({Entry("a"), Entry("b")});
    // Writing the next row's stale report into a FIFO would wait for a reader.
    if (c.place) std::filesystem::remove(applyOut);
    EXPECT_EQ(result.code, c.code) << c.why;
    // Rows with an empty expected message skip the text check. For the not-JSON row, the parser's
    // text is not pinned, so only the wrapped error is looked for in the log.
    if (!c.message.empty()) {
      EXPECT_EQ(result.message, c.message) << c.why;
    }
    EXPECT_EQ(result.payload.size(), c.results) << c.why;
    if (std::string_view(c.why) == "not JSON") {
      EXPECT_TRUE(log.Contains("Failed to apply, error: [")) << c.why;
    }
    // With -1000, an installed patch waits for a reboot and a failed one does not. With any other
    // exit code, no result waits for one.
    if (c.exitCode == -1000) {
      EXPECT_TRUE(result.payload.at("a").rebootRequired) << "installed and waiting for the reboot";
      EXPECT_FALSE(result.payload.at("b").rebootRequired) << "a failed patch does not wait for a reboot";
    } else if (c.results > 0) {
      EXPECT_FALSE(result.payload.at("a").rebootRequired) << c.why;
    }
  }
}

TEST_F(KeltoWpmAdaptorTest, ScanRunsTheToolAndMatchesItsFindings) {
  // One policy patch titled Firefox ESR. The report's 'firefox' product matches it and Chrome
  // matches nothing, hence one result on success.
  const PolicyPatchMap policy = {{"p1", Patch{.id = "p1", .productId = "FF", .title = "Firefox ESR"}}};
  const std::string report = R"({"patch_scan_report": {"patch_list": [
      {"identifier": "KB1", "product": "firefox", "name": "FF 128", "status": "approved"},
      {"identifier": "KB2", "product": "Chrome", "status": "approved"}]}})";
  const auto scanOut = string_utils::WideToUtf8(paths_->GetScanOutputPath());
  struct Case {
    int exitCode;
    std::string document;
    std::int32_t code;
    std::size_t results;
    const char* why;
  };
  // For a scan, -1000 is success like 0, and a tool code such as -2013 is passed through. A null
  // document, the apply report's key, no file, or a product of the wrong type each give code 1.
  const Case cases[] = {
      {0, report, 0, 1, "success"},
      {-1000, report, 0, 1, "reboot expected is success for a scan"},
      {-2013, report, -2013, 0, "tool failure"},
      {0, "null", 1, 0, "null document"},
      {0, R"({"patch_apply_report": {}})", 1, 0, "the other report's key"},
      {0, "", 1, 0, "no file written"},
      {0, R"({"patch_scan_report": {"patch_list": [{"identifier": "x", "product": 5, "status": "a"}]}})", 1, 0,
       "a product of the wrong type"},
  };
  for (const auto& c : cases) {
    // A stale scan report is written before every row. The 'no file written' row shows that a
    // stale report is not taken for this run's output.
    test::WriteText(scanOut, report);
    executer_ = std::make_shared<ToolExecuter>();
    executer_->AddAnswer({c.exitCode, "", "", false});
    if (!c.document.empty()) ToolWrites(c.document);
    const auto result = Make()->Scan(policy);
    EXPECT_EQ(result.code, c.code) << c.why << ": " << result.message;
    EXPECT_EQ(result.payload.size(), c.results) << c.why;
    ASSERT_EQ(executer_->calls.size(), 1u);
    EXPECT_EQ(executer_->calls[0][1], L"-s");
  }
  EXPECT_TRUE(storage_->calls.empty()) << "a scan does not touch the database";
}

TEST_F(KeltoWpmAdaptorTest, NothingRunsForAnEmptyApplyOrWhenTheAgentIsGone) {
  // An empty apply succeeds with no results.
  const auto empty = Make()->Apply({});
  EXPECT_EQ(empty.code, 0);
  EXPECT_TRUE(empty.payload.empty());
  // With agentAlive false, both Apply and Scan return code 1 and the abort text before touching
  // the executer or the storage.
  agentAlive = false;
  const auto apply = Make()->Apply({Entry("a")});
  const auto scan = Make()->Scan({});
  for (const auto* result : {&apply.message, &scan.message}) EXPECT_EQ(*result, "Halvo execution was aborted");
  EXPECT_EQ(apply.code, 1);
  EXPECT_EQ(scan.code, 1);
  EXPECT_TRUE(executer_->calls.empty());
  EXPECT_TRUE(storage_->calls.empty());

  agentAlive = true;
  // The operations this engine does not carry out give empty or default results.
  auto engine = Make();
  EXPECT_EQ(engine->List().code, 0);
  EXPECT_TRUE(engine->List().payload.empty());
  EXPECT_EQ(engine->Upgrade(true).code, 0);
  EXPECT_EQ(engine->Download({Entry("a")}), DownloadResult{});
  EXPECT_TRUE(engine->ReservedScan({}).payload.empty());
}

TEST_F(KeltoWpmAdaptorTest, TheToolIsNeverStartedByARelativePath) {
  struct Case {
    std::wstring installFolder;
    std::string toolPath;
    const char* why;
  };
  const Case cases[] = {
      {L"", "KeltoWPM/KeltoWPM.exe", "install folder not known: the path would resolve against the current folder"},
      {L"install", "KeltoWPM/KeltoWPM.exe", "a relative install folder names no folder"},
  };
  const auto programData = temp_.Path() / "ProgramData";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    paths_ = std::make_shared<Paths>(
        std::make_shared<HalvoPaths>((programData / "halvo").wstring(), c.installFolder, programData.wstring()));
    executer_ = std::make_shared<ToolExecuter>();
    storage_ = std::make_shared<test::FakeKeltoWpmStorage>();
    // Both cases leave the same relative tool path, and the message names it.
    const std::string message = "KeltoWPM not started: the agent install folder is not known, tool path [" +
                                c.toolPath + "] is not absolute";
    const auto scan = Make()->Scan({{"p1", Patch{.id = "p1", .title = "Firefox ESR"}}});
    // Scan and Apply both return 87 before any storage call or tool start, so no run token is
    // stored for a tool that is never started.
    EXPECT_EQ(scan.code, 87);
    EXPECT_EQ(scan.message, message);
    const auto apply = Make()->Apply({Entry("a")});
    EXPECT_EQ(apply.code, 87);
    EXPECT_EQ(apply.message, message);
    EXPECT_TRUE(apply.payload.empty());
    EXPECT_TRUE(executer_->calls.empty());
    EXPECT_TRUE(storage_->calls.empty()) << "no run is stored for a tool that does not start";
  }
}

TEST_F(KeltoWpmAdaptorTest, PathsAreFixedAtFirstUse) {
  test::LogCapture log;
  auto engine = Make();
  // Constructing the adaptor logs its construction and both output paths.
  EXPECT_TRUE(log.Contains("The [keltowpm] patcher was constructed"));
  EXPECT_TRUE(log.Contains("[keltowpm] output scan file [" + string_utils::WideToUtf8(paths_->GetScanOutputPath()) + "]"));
  EXPECT_TRUE(log.Contains("[keltowpm] output apply file ["));
  const auto first = paths_->GetDatabasePath();
  // The same address from two calls shows that the path is kept and a reference to it returned,
  // rather than being built anew each time.
  EXPECT_EQ(&paths_->GetDatabasePath(), &paths_->GetDatabasePath());
  EXPECT_EQ(first, halvoPaths_->ProgramDataPath() + L"/storage/keltormm_patching.db3");
}

}  // namespace
}  // namespace halvo::keltowpm
