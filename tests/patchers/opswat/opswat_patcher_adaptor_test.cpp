// The OPSWAT engine over a scripted SDK bridge: initialisation, scan decisions, apply outcomes
// and the pre-download counters.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "cli/halvo_paths.h"
#include "common/data/patch_types.h"
#include "common/monitoring/parent_watchdog.h"
#include "common/utility/ruler.h"
#include "common/utility/work_names.h"
#include "fakes/fake_office365_patcher.h"
#include "fakes/fake_opswat_sdk.h"
#include "fakes/fake_patch_services.h"
#include "patchers/opswat/opswat_paths.h"
#include "patchers/opswat/opswat_patcher_adaptor.h"
#include "patchers/opswat/opswat_sdk_world.h"
#include "support/log_capture.h"
#include "support/test_drive.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using test::DistressSnapshot;
using test::FakeOpswatSdk;
using test::LogCapture;

// A pre-download cache that answers from a set of (sha256, patch id) rows and records calls.
class RecordingOpswatCache : public test::FakePreDownloadCache {
 public:
  // Contains answers from these (sha256, patch id) pairs, and AddFile inserts into them only while
  // addAnswer is true.
  std::set<std::pair<std::string, std::string>> rows;
  std::string fileToHandOut;  // GetFile writes this path, when set
  std::string copyContent;    // else, when set, GetFile copies this into the folder as setup.exe
  bool addAnswer = true;
  // The count that RemoveFiles reports on every call, whatever the id.
  std::uint32_t removedPerCall = 0;
  // Each call is logged as "Method:id" so that tests can count calls per patch.
  std::vector<std::string> journal;

  bool Contains(const std::string& sha, const std::string& id) override {
    journal.push_back("Contains:" + id);
    return rows.contains({sha, id});
  }
  // Fails only when neither fileToHandOut nor copyContent is set. A set fileToHandOut wins.
  // Otherwise a fresh setup.exe is written into the caller's folder, so each caller gets a copy of
  // its own. The sha argument is ignored.
  bool GetFile(const std::string&, const std::string& id, const std::string& folder, std::string& out) override {
    journal.push_back("GetFile:" + id);
    if (fileToHandOut.empty() && copyContent.empty()) return false;
    out = fileToHandOut;
    if (out.empty()) {
      out = (fs::path(folder) / "setup.exe").string();
      test::SdkWorld::Write(out, copyContent);
    }
    return true;
  }
  bool AddFile(const std::string& sha, const std::string& id, const fs::path&) override {
    journal.push_back("AddFile:" + id);
    if (addAnswer) rows.insert({sha, id});
    return addAnswer;
  }
  // Always succeeds and reports removedPerCall as the number of removed entries.
  bool RemoveFiles(const std::string& id, std::uint32_t& removed) override {
    journal.push_back("RemoveFiles:" + id);
    removed = removedPerCall;
    return true;
  }
};

// By default a patch gets one signature, {100, false}, and a fixed release date that the scan and
// apply tests expect to be echoed back.
Patch MakeOpswatPatch(const std::string& id, const std::string& lib, PatchType type = PatchType::Patch,
                      std::vector<PatchSignature> signatures = {{100, false}}) {
  Patch patch;
  patch.id = id;
  patch.title = "Title " + id;
  patch.libraryPatchId = lib;
  patch.type = static_cast<int>(type);
  patch.availableVersion = "2.0";
  patch.releaseDate = "2024-05-01";
  patch.signatures = std::move(signatures);
  return patch;
}

// Builds a report entry with library 1 and Approved status unless the caller says otherwise. A
// null data pointer stands for a patch without a signature.
PatchReportEntry OpswatEntry(const Patch& patch, std::shared_ptr<IProviderData> data,
                             ApprovalStatus status = ApprovalStatus::Approved) {
  PatchReportEntry entry;
  entry.patch = patch;
  entry.status = static_cast<int>(status);
  entry.library = 1;
  entry.providerData = std::move(data);
  return entry;
}

std::shared_ptr<OpswatData> Data(std::int32_t signature, bool background = false) {
  return std::make_shared<OpswatData>(signature, background);
}

class OpswatAdaptorTest : public ::testing::Test {
 protected:
  // ResetCache drops path lookups cached by an earlier test so that paths resolve against this
  // test's drive. agentAlive starts true, and the destructor sets it back, because some tests
  // switch it off.
  OpswatAdaptorTest() {
    opswat_paths::testing::ResetCache();
    agentRoot_ = drive_.AgentDataRoot();
    paths_ = std::make_shared<HalvoPaths>((agentRoot_ / "halvo").wstring(), L"/install", agentRoot_.wstring());
    patchesFolder_ = agentRoot_ / "components/app-patching-ops/content/patches";
    fs::create_directories(patchesFolder_);
    agentAlive.store(true);
  }
  ~OpswatAdaptorTest() override { agentAlive.store(true); }

  // Each call builds a new adaptor from the current sdk_. Tests that replace sdk_ must therefore
  // call Engine after the replacement.
  OpswatPatcherAdaptor& Engine(bool installAsUser = false) {
    engine_ = std::make_unique<OpswatPatcherAdaptor>(ruler_, settings_, sdk_, paths_, installAsUser, cache_, office_);
    return *engine_;
  }

  test::TestDrive drive_;
  fs::path agentRoot_, patchesFolder_;
  std::shared_ptr<HalvoPaths> paths_;
  std::shared_ptr<test::FakeSettings> settings_ = std::make_shared<test::FakeSettings>();
  std::shared_ptr<FakeOpswatSdk> sdk_ = std::make_shared<FakeOpswatSdk>();
  std::shared_ptr<RecordingOpswatCache> cache_ = std::make_shared<RecordingOpswatCache>();
  std::shared_ptr<test::FakeOffice365Patcher> office_ = std::make_shared<test::FakeOffice365Patcher>();
  std::shared_ptr<IRuler> ruler_ = ruler::MakeRuler();
  std::unique_ptr<OpswatPatcherAdaptor> engine_;
};

// Even with an SDK that would fail to initialise, List, Upgrade and the reserved operation all
// succeed without a single Initialize call.
TEST_F(OpswatAdaptorTest, ListUpgradeAndTheUnusedOperationNeverTouchTheSdk) {
  sdk_->initializes = false;
  auto& engine = Engine();
  EXPECT_EQ(engine.List().code, 0);
  EXPECT_EQ(engine.Upgrade(false).code, 0);
  EXPECT_TRUE(engine.ReservedScan({}).payload.empty());
  EXPECT_EQ(sdk_->Count("Initialize"), 0);
}

TEST_F(OpswatAdaptorTest, QaFailFileStopsInitialisationOnlyInAnInternalEnvironment) {
  // The marker is created as a directory; the test shows that its presence alone is what counts.
  fs::create_directories(agentRoot_ / "opswat/opswat.fail");
  // Only in an internal environment does the marker fail the scan, with code 1 and no Initialize.
  // Elsewhere it is ignored. ClearDumpPending runs once in both passes.
  for (const bool internal : {false, true}) {
    settings_->internalEnvironment = internal;
    // The journal is cleared so that counts are per pass.
    sdk_->journal.clear();
    auto result = Engine().Scan({{"u", MakeOpswatPatch("u", "1")}});
    EXPECT_EQ(result.code, internal ? 1 : 0);
    EXPECT_EQ(sdk_->Count("Initialize"), internal ? 0 : 1);
    if (internal) {
      EXPECT_EQ(result.message, "Failed to initialize KeltoOne patch engine");
    }
    EXPECT_EQ(sdk_->Count("ClearDumpPending"), 1);
  }
}

// The failed scan and the failed apply each save a dump, giving two identical pairs. ApplyFinished
// is never reached. A thrown exception still fails with code 1, and its text is logged.
TEST_F(OpswatAdaptorTest, FailedInitialisationSavesAnInitDumpAndFailsScanAndApply) {
  sdk_->initializes = false;
  auto& engine = Engine();
  EXPECT_EQ(engine.Scan({{"u", MakeOpswatPatch("u", "1")}}).message, "Failed to initialize KeltoOne patch engine");
  EXPECT_EQ(engine.Apply({}).code, 1);
  EXPECT_EQ(sdk_->savedDumps, (std::vector<std::pair<int, int>>{{0, 1}, {0, 1}}));
  EXPECT_TRUE(sdk_->applyFinished.empty());
  sdk_->throwOnInitialize = true;
  LogCapture log;
  EXPECT_EQ(engine.Apply({}).code, 1);
  EXPECT_TRUE(log.Contains("Failed to initialize opswat, error: [sdk exploded]"));
}

// States come from the ruler. The installed version is empty for an absent product. When the patch
// level is unknown (latest unset) the patch is dropped from the payload. Scan data carries the
// signature's background flag and serialises to null.
TEST_F(OpswatAdaptorTest, ScanDecidesStatesThroughTheRuler) {
  struct Case {
    const char* why;
    PatchType type;
    bool installed;
    std::optional<bool> latest;
    std::optional<int> state;  // empty: no entry
    std::string version;
  };
  const std::vector<Case> cases = {
      {"patched", PatchType::Patch, true, true, 1, "1.0"},
      {"missing patch", PatchType::Patch, true, false, 2, "1.0"},
      {"installer for an installed product", PatchType::Installer, true, true, 3, "1.0"},
      {"patch for an absent product", PatchType::Patch, false, std::nullopt, 3, ""},
      {"installer for an absent product", PatchType::Installer, false, std::nullopt, 2, ""},
      {"patch level unknown", PatchType::Patch, true, std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh fake for every case, so that product answers never leak from one case into the next.
    sdk_ = std::make_shared<FakeOpswatSdk>();
    auto& product = sdk_->For(4021);
    product.installed = c.installed;
    product.latest = c.latest;
    const auto patch = MakeOpswatPatch("u1", "4021", c.type, {{100, true}});
    const auto result = Engine().Scan({{"u1", patch}});
    EXPECT_EQ(result.code, 0);
    if (!c.state) {
      EXPECT_TRUE(result.payload.empty());
      continue;
    }
    ASSERT_EQ(result.payload.size(), 1u);
    const auto& finding = result.payload.at("u1");
    EXPECT_EQ(finding.state, *c.state);
    EXPECT_EQ(finding.installedVersion, c.version);
    EXPECT_EQ(finding.releaseDate, "2024-05-01");
    auto data = std::dynamic_pointer_cast<OpswatData>(finding.providerData);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->signatureId, 100);
    EXPECT_TRUE(data->backgroundPatching);
    EXPECT_TRUE(data->ToJson().is_null());
  }
}

// "4021abc" parses as 4021, since stoi stops at the first non-digit, so that patch is kept. "abc"
// and "" both throw invalid stoi argument, which is logged twice. An unavailable product is never
// asked whether it is installed. The retitled patch is left out although its id is numeric.
TEST_F(OpswatAdaptorTest, ScanLeavesOutBadPatchesAndKeepsTheRest) {
  sdk_->For(5).available = false;
  sdk_->For(7).throwOnVersion = true;
  office_->waitingForReboot = false;
  LogCapture log;
  const PolicyPatchMap patches = {
      {"good", MakeOpswatPatch("good", "4021abc")}, {"letters", MakeOpswatPatch("letters", "abc")},
      {"empty", MakeOpswatPatch("empty", "")},      {"unavailable", MakeOpswatPatch("unavailable", "5")},
      {"throws", MakeOpswatPatch("throws", "7")},   {"webex", MakeOpswatPatch("webex", "344")},
  };
  // Copying the map means the title change affects only the map that is passed to Scan.
  auto webex = patches;
  webex["webex"].title = "Cisco Webex";
  const auto result = Engine().Scan(webex);
  EXPECT_EQ(result.code, 0);
  ASSERT_EQ(result.payload.size(), 1u);
  EXPECT_TRUE(result.payload.contains("good"));
  EXPECT_TRUE(result.payload.contains("webex") == false);
  EXPECT_TRUE(result.payload.contains("unavailable") == false);
  EXPECT_EQ(sdk_->Count("IsProductInstalled:4021"), 1);
  EXPECT_EQ(log.Count("Exception thrown during scan [invalid stoi argument] for patch."), 2);
  EXPECT_TRUE(log.Contains("Exception thrown during scan [bad version answer] for patch."));
  EXPECT_EQ(sdk_->Count("IsProductInstalled:5"), 0);
}

// A patch that waits for a reboot is skipped before its availability is even asked. A gone agent
// turns the whole scan into code 1 with the abort message.
TEST_F(OpswatAdaptorTest, ScanSkipsPatchesWaitingForARebootAndStopsWhenTheAgentGoes) {
  office_->waitingForReboot = true;
  auto result = Engine().Scan({{"u", MakeOpswatPatch("u", "1")}});
  EXPECT_TRUE(result.payload.empty());
  EXPECT_EQ(sdk_->Count("ProductIsAvailable:1"), 0);
  office_->waitingForReboot = false;
  agentAlive.store(false);
  result = Engine().Scan({{"u", MakeOpswatPatch("u", "1")}});
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(result.message, "Halvo execution was aborted");
}

// Per-patch failures stay inside the payload while the top-level code stays 0. ApplyFinished
// receives one flag per run, true exactly when the patch ended in state 5. A nonzero failure
// status shows up in the provider data as the string "-1030"; otherwise that data is null.
TEST_F(OpswatAdaptorTest, ApplyOutcomesTable) {
  struct Case {
    const char* why;
    PatchType type;
    bool withData;
    FakeOpswatSdk::Product product;
    int code;
    std::string message;
    int state;
    bool reboot;
  };
  FakeOpswatSdk::Product installs;
  FakeOpswatSdk::Product restarts;
  restarts.restart = true;
  FakeOpswatSdk::Product fails;
  fails.installs = false;
  fails.failureStatus = -1030;
  // Copies the failing product and adds cannotTerminate. This turns the code from 1 into
  // kUnableToCloseProduct and the message into the closing one.
  FakeOpswatSdk::Product cannotClose = fails;
  cannotClose.cannotTerminate = true;
  FakeOpswatSdk::Product noDownload;
  noDownload.downloads = false;
  noDownload.installs = false;
  FakeOpswatSdk::Product throws;
  throws.installs = false;
  throws.throwOnInstall = true;
  const std::vector<Case> cases = {
      {"installed", PatchType::Patch, true, installs, 0, "", 4, false},
      {"restart needed reaches the entry", PatchType::Patch, true, restarts, 0, "", 4, true},
      {"failed", PatchType::Patch, true, fails, 1, "Failed to install patch", 5, false},
      {"could not close", PatchType::Patch, true, cannotClose, patch_error::kUnableToCloseProduct,
       "Unable to close the product", 5, false},
      {"download failed", PatchType::Patch, true, noDownload, 1, "Failed to install patch", 5, false},
      {"install threw", PatchType::Patch, true, throws, 1, "install exploded", 5, false},
      {"patch without signature", PatchType::Patch, false, installs, 1, "No signature for patch", 5, false},
      {"installer without signature", PatchType::Installer, false, installs, 0, "", 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    sdk_ = std::make_shared<FakeOpswatSdk>();
    sdk_->For(4021) = c.product;
    const auto patch = MakeOpswatPatch("u1", "4021", c.type);
    // Without data, an installer still installs, while a patch fails with "No signature for
    // patch".
    const auto result = Engine().Apply({OpswatEntry(patch, c.withData ? Data(100) : nullptr)});
    EXPECT_EQ(result.code, 0);
    ASSERT_EQ(result.payload.size(), 1u);
    const auto& outcome = result.payload.at("u1");
    EXPECT_EQ(outcome.error.code, c.code);
    EXPECT_EQ(outcome.error.message, c.message);
    EXPECT_EQ(outcome.status, c.state);
    EXPECT_EQ(outcome.rebootRequired, c.reboot);
    EXPECT_EQ(outcome.releaseDate, "2024-05-01");
    EXPECT_EQ(sdk_->applyFinished, std::vector<bool>{c.state == 5});
    const auto json = outcome.providerData->ToJson();
    if (c.product.failureStatus != 0) {
      EXPECT_EQ(json["errorCodes"][0]["code"], "-1030");
    } else {
      EXPECT_TRUE(json.is_null());
    }
  }
}

// Library id "x1" throws during parsing, yet "c" still installs: one bad patch does not stop the
// run. The failure status of patch "a" does not appear in "c"'s data, and the run reports a single
// true to ApplyFinished.
TEST_F(OpswatAdaptorTest, OneBadPatchFailsAloneAndErrorDataIsPerPatch) {
  auto& failing = sdk_->For(1);
  failing.installs = false;
  failing.failureStatus = -77;
  const auto result = Engine().Apply({OpswatEntry(MakeOpswatPatch("a", "1"), Data(100)),
                                      OpswatEntry(MakeOpswatPatch("bad", "x1"), Data(100)),
                                      OpswatEntry(MakeOpswatPatch("c", "3"), Data(100))});
  ASSERT_EQ(result.payload.size(), 3u);
  EXPECT_EQ(result.payload.at("a").status, 5);
  EXPECT_EQ(result.payload.at("bad").status, 5);
  EXPECT_EQ(result.payload.at("bad").error.message, "invalid stoi argument");
  EXPECT_EQ(result.payload.at("c").status, 4);
  EXPECT_TRUE(result.payload.at("c").providerData->ToJson().is_null());
  EXPECT_EQ(sdk_->applyFinished, std::vector<bool>{true});
}

// The abort check comes before the first patch, so the payload stays empty and ApplyFinished is
// never called.
TEST_F(OpswatAdaptorTest, ApplyStopsBetweenPatchesWhenTheAgentGoes) {
  agentAlive.store(false);
  const auto result = Engine().Apply({OpswatEntry(MakeOpswatPatch("a", "1"), Data(100))});
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(result.message, "Halvo execution was aborted");
  EXPECT_TRUE(result.payload.empty());
  EXPECT_TRUE(sdk_->applyFinished.empty());
}

// A cached copy is installed through InstallFromFiles rather than downloaded. Every cache entry of
// the patch is then removed once, and the handed-out file in the installer folder is deleted.
TEST_F(OpswatAdaptorTest, CachedInstallerIsUsedFirstAndEveryEntryOfThePatchRemoved) {
  const auto copy = patchesFolder_ / "cached.exe";
  test::SdkWorld::Write(copy, "installer");
  cache_->rows.insert({"cafe", "u1"});
  cache_->fileToHandOut = copy.string();
  auto result = Engine().Apply({OpswatEntry(MakeOpswatPatch("u1", "4021"), Data(100))});
  EXPECT_EQ(result.payload.at("u1").status, 4);
  EXPECT_EQ(sdk_->Count("InstallFromFiles:4021"), 1);
  EXPECT_EQ(sdk_->Count("InstallPatchOrProduct:4021"), 0);
  EXPECT_EQ(std::count(cache_->journal.begin(), cache_->journal.end(), "RemoveFiles:u1"), 1);
  EXPECT_FALSE(fs::exists(copy));

  // A cached copy that does not install is removed, then the SDK downloads afresh.
  test::SdkWorld::Write(copy, "installer");
  cache_->journal.clear();
  sdk_->journal.clear();
  // The cached install now fails. The copy is still removed and the cache is still cleared once,
  // and then the SDK's own download-and-install runs.
  sdk_->For(4021).installs = false;
  result = Engine().Apply({OpswatEntry(MakeOpswatPatch("u1", "4021"), Data(100))});
  EXPECT_EQ(sdk_->Count("InstallPatchOrProduct:4021"), 1);
  EXPECT_EQ(std::count(cache_->journal.begin(), cache_->journal.end(), "RemoveFiles:u1"), 1);
  EXPECT_FALSE(fs::exists(copy));
}

// A file outside the installer folder survives both when the cache hands it out and when the SDK
// names it as its installer, in apply as well as in download.
TEST_F(OpswatAdaptorTest, FilesOutsideTheInstallerFolderAreNeverDeleted) {
  const auto outside = agentRoot_ / "elsewhere.exe";
  test::SdkWorld::Write(outside, "keep me");
  cache_->rows.insert({"cafe", "u1"});
  cache_->fileToHandOut = outside.string();
  sdk_->For(4021).installerPath = outside.string();
  Engine().Apply({OpswatEntry(MakeOpswatPatch("u1", "4021"), Data(100))});
  EXPECT_TRUE(fs::exists(outside));
  // Clearing the rows sends download through the SDK rather than the cache.
  cache_->rows.clear();
  Engine().Download({OpswatEntry(MakeOpswatPatch("u1", "4021"), Data(100))});
  EXPECT_TRUE(fs::exists(outside));
}

// The failed list holds "123". Install-as-user retries only an exact id: "12" is part of "123" but
// is skipped, and "456" is not on the list.
TEST_F(OpswatAdaptorTest, InstallAsUserRetriesOnlyWholeIdsOfTheFailedList) {
  test::SdkWorld::Write(fs::path(paths_->FailedPatchIdsPath()), R"(["123"])");
  const auto result = Engine(true).Apply({OpswatEntry(MakeOpswatPatch("12", "1"), Data(100)),
                                          OpswatEntry(MakeOpswatPatch("123", "2"), Data(100)),
                                          OpswatEntry(MakeOpswatPatch("456", "3"), Data(100))});
  EXPECT_EQ(result.code, 0);
  ASSERT_EQ(result.payload.size(), 1u);
  EXPECT_TRUE(result.payload.contains("123"));
}

// Mode 0 uses only the custom patcher, whose result and reboot flag go straight into the outcome,
// and the SDK installs nothing. In mode 2 a failed custom attempt falls back to one SDK install,
// which succeeds.
TEST_F(OpswatAdaptorTest, Office365PatchesFollowTheHandlingMode) {
  struct Case {
    const char* why;
    int mode;
    bool c2rResult;
    bool c2rReboot;
    int state;
    bool reboot;
    int sdkInstalls;
  };
  const std::vector<Case> cases = {
      {"custom succeeds with reboot", 0, true, true, 4, true, 0},
      {"custom fails", 0, false, false, 5, false, 0},
      {"custom then engine", 2, false, false, 4, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    sdk_ = std::make_shared<FakeOpswatSdk>();
    office_->office365Patch = true;
    office_->handlingMode = c.mode;
    office_->applyResult = c.c2rResult;
    office_->applySetsReboot = c.c2rReboot;
    const auto result = Engine().Apply({OpswatEntry(MakeOpswatPatch("o", "9"), Data(100))});
    const auto& outcome = result.payload.at("o");
    EXPECT_EQ(outcome.status, c.state);
    EXPECT_EQ(outcome.rebootRequired, c.reboot);
    EXPECT_EQ(sdk_->Count("InstallPatchOrProduct:9"), c.sdkInstalls);
    if (c.mode == 0 && !c.c2rResult) {
      EXPECT_EQ(outcome.error.message, "Custom patcher for O365 failed");
    }
  }
}

// "ok" is stored, and its installer in the installer folder is deleted afterwards. "nohash",
// "nodownload" and "nosig" fail, giving 3. The row for "cached" lets that entry be found in the
// cache. Manual entries are not touched at all. "deleted" sums RemoveFiles counts, at 2 per call.
// Any failure makes the code 1.
TEST_F(OpswatAdaptorTest, PreDownloadCountsStoredFailedAndDeletedEntries) {
  sdk_->For(2).hashAnswered = false;
  sdk_->For(3).downloads = false;
  cache_->removedPerCall = 2;
  cache_->rows.insert({"cafe", "cached"});
  DistressSnapshot snapshot;
  const auto installer = patchesFolder_ / "setup.exe";
  test::SdkWorld::Write(installer, "x");
  sdk_->For(1).installerPath = installer.string();
  const auto result = Engine().Download({
      OpswatEntry(MakeOpswatPatch("ok", "1"), Data(100)),
      OpswatEntry(MakeOpswatPatch("nohash", "2"), Data(100)),
      OpswatEntry(MakeOpswatPatch("nodownload", "3"), Data(100)),
      OpswatEntry(MakeOpswatPatch("cached", "4"), Data(100)),
      OpswatEntry(MakeOpswatPatch("nosig", "55"), nullptr),
      OpswatEntry(MakeOpswatPatch("manual", "6"), Data(100), ApprovalStatus::Manual),
  });
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(result.succeeded, 1u);
  EXPECT_EQ(result.failed, 3u);
  EXPECT_EQ(result.deleted, 4u);
  EXPECT_EQ(result.message, "Failed to get patch [Download|nosig|Title nosig] active signature.");
  EXPECT_FALSE(fs::exists(installer));
  std::vector<std::string> codes;
  // Only the failed download and the missing signature raise distress events, in that order; the
  // missing hash raises none.
  for (const auto& s : snapshot.Since(kDistressError)) codes.push_back(s.code);
  EXPECT_EQ(codes, (std::vector<std::string>{"KELTOPM_PRE_DOWNLOAD_FAILED_ON_DOWNLOAD_100_3",
                                             "KELTOPM_DOWNLOAD_FAILED_SIGNATURE_55"}));
  EXPECT_EQ(sdk_->Count("GetInstallerHash:6"), 0);
}

// The bridge's lines name the patch of the step under way: a download or an install after a
// scan of two patches never speaks of the patch scanned last, and each step gives the context back.
TEST_F(OpswatAdaptorTest, DownloadAndInstallLinesNameTheirOwnPatch) {
  // Both rules answer with an expected digest of 64 'a' characters that the written file cannot
  // have. This forces a hash-mismatch line from the download and another from the install.
  const std::string wrongDigest(64, 'a');
  const nlohmann::json digests = {{"expected_sha256", nlohmann::json::array({wrongDigest})}};
  test::SdkWorld world;
  world.Rules(nlohmann::json::array({
      {{"match", {{"method", 50300}, {"download", 2}}},
       {"patch_id_from_signature", true},
       {"answer", {{"result", digests}}}},
      {{"match", {{"method", 50300}, {"download", 1}}},
       {"write_file", {{"name", "setup.exe"}, {"content", "tampered"}}},
       {"answer", {{"result", digests}}}},
  }));
  std::shared_ptr<OpswatSdk> sdk = world.MakeSdk();
  OpswatPatcherAdaptor engine(ruler_, settings_, sdk, world.paths, false, cache_, office_);
  const auto first = MakeOpswatPatch("first", "100", PatchType::Patch, {{100, false}});
  const auto second = MakeOpswatPatch("second", "200", PatchType::Patch, {{200, false}});
  // Scanning both patches leaves "second" as the last one scanned, which the later log check must
  // never see.
  ASSERT_EQ(engine.Scan({{"first", first}, {"second", second}}).payload.size(), 2u);

  LogCapture log;
  EXPECT_EQ(engine.Download({OpswatEntry(first, Data(100))}).failed, 1u);
  EXPECT_EQ(engine.Apply({OpswatEntry(first, Data(100))}).payload.at("first").status, 5);
  EXPECT_TRUE(log.Contains("[Download|first|Title first, prod:100] File hash mismatch")) << log.Text();
  EXPECT_TRUE(log.Contains("[Install|first|Title first, PATCH, lib:100, prod:100] File hash mismatch")) << log.Text();
  EXPECT_FALSE(log.Contains("|second|")) << log.Text();
  // After the steps the bridge's call context is back to an empty one.
  EXPECT_EQ(sdk->CallContext().ToString(), PatchLogContext{}.ToString());
}

// apply looks the cache up by the installer's digest: an installer without one is not cached,
// not counted, and apply fetches it through the SDK.
TEST_F(OpswatAdaptorTest, PreDownloadKeepsNoInstallerWithoutADigest) {
  // An empty digest means nothing is added to the cache and the entry counts neither as succeeded
  // nor as failed. The installer is still deleted, and the constant's message is logged.
  const auto installer = patchesFolder_ / "setup.exe";
  test::SdkWorld::Write(installer, "x");
  sdk_->For(7).hash = "";
  sdk_->For(7).installerPath = installer.string();
  LogCapture log;
  const auto result = Engine().Download({OpswatEntry(MakeOpswatPatch("nodigest", "7"), Data(100))});
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.succeeded, 0u);
  EXPECT_EQ(result.failed, 0u);
  EXPECT_EQ(std::count(cache_->journal.begin(), cache_->journal.end(), "AddFile:nodigest"), 0);
  EXPECT_FALSE(fs::exists(installer));
  EXPECT_TRUE(log.Contains(std::string(opswat_patcher_adaptor::kNoDigestNotCached))) << log.Text();
}

// A scripted SDK that runs a step of the test while it installs from files.
class InstallingSdk : public FakeOpswatSdk {
 public:
  // The step runs at most once: exchange empties it before it is called, so a re-entrant install
  // does not run it again.
  std::function<void(const std::string&)> whileInstalling;  // run once, given the installer path
  std::vector<std::string> installers;

  bool InstallFromFiles(std::int32_t patchId, const std::string& name, std::int32_t signature, bool forceClose,
                        const std::string& installerPath, bool* restartRequired, bool* cannotTerminate, bool isPatch,
                        bool backgroundPatching) override {
    installers.push_back(installerPath);
    if (auto step = std::exchange(whileInstalling, nullptr)) step(installerPath);
    return FakeOpswatSdk::InstallFromFiles(patchId, name, signature, forceClose, installerPath, restartRequired,
                                           cannotTerminate, isPatch, backgroundPatching);
  }
};

// While one run installs its copy from the pre-download cache, a second run takes the same patch
// from the cache, installs it and finishes: each had a copy of its own, and the second run's
// clean-up leaves the first run's copy.
TEST_F(OpswatAdaptorTest, RunsSideBySideNeverShareOrRemoveACachedCopy) {
  // With copyContent set, each GetFile call writes its own setup.exe into the folder its caller
  // names.
  cache_->rows.insert({"cafe", "u1"});
  cache_->copyContent = "installer";
  const auto entry = OpswatEntry(MakeOpswatPatch("u1", "4021"), Data(100));
  auto firstSdk = std::make_shared<InstallingSdk>();
  auto secondSdk = std::make_shared<InstallingSdk>();
  OpswatPatcherAdaptor first(ruler_, settings_, firstSdk, paths_, false, cache_, office_);
  OpswatPatcherAdaptor second(ruler_, settings_, secondSdk, paths_, false, cache_, office_);
  // The whole second run happens inside the first run's install, so its clean-up runs while the
  // first copy is still in use.
  firstSdk->whileInstalling = [&](const std::string& installer) {
    EXPECT_EQ(second.Apply({entry}).payload.at("u1").status, 4);
    EXPECT_TRUE(fs::exists(installer)) << "the other run's clean-up leaves this run's copy";
  };
  EXPECT_EQ(first.Apply({entry}).payload.at("u1").status, 4);
  ASSERT_EQ(firstSdk->installers.size(), 1u);
  ASSERT_EQ(secondSdk->installers.size(), 1u);
  // Each copy sits in a working folder of its own directly under the installer folder, and that
  // folder's name records this process as its owner. Both runs share the process yet get different
  // folders.
  for (const auto& installer : {firstSdk->installers[0], secondSdk->installers[0]}) {
    const fs::path path(installer);
    EXPECT_EQ(path.filename(), "setup.exe") << "the copy keeps the installer's name";
    EXPECT_EQ(path.parent_path().parent_path(), patchesFolder_);
    EXPECT_EQ(work_names::WorkNameOwner(path.parent_path().filename().string()),
              static_cast<std::uint32_t>(::getpid()));
  }
  EXPECT_NE(firstSdk->installers[0], secondSdk->installers[0]);
  // Once both runs finish, nothing is left in the installer folder.
  EXPECT_TRUE(fs::is_empty(patchesFolder_)) << "each run's copy goes with its folder";
}

// Download and apply first remove what killed runs left under working names in the installer
// folder (a cut-off transfer, a copy), never what a running run or the SDK has there.
TEST_F(OpswatAdaptorTest, EachStageClearsLeftoversOfKilledRunsOnly) {
  // A working name made by hand, whose owner the stages treat as a killed run. The live name comes
  // from MakeWorkName and so belongs to this process.
  const auto dead = std::string(work_names::kWorkNamePrefix) + "4194305-0123456789abcdef";
  const auto live = work_names::MakeWorkName();
  // The leftovers are a partial file inside the dead folder and a file whose name only begins with
  // the dead name. What must be kept is a file in the live folder and an SDK file without the
  // prefix.
  const std::vector<fs::path> leftovers{patchesFolder_ / dead / "setup.exe.tmp", patchesFolder_ / (dead + "-a.msi")};
  const std::vector<fs::path> kept{patchesFolder_ / live / "setup.exe.tmp", patchesFolder_ / "sdk-setup.exe"};
  const std::vector<std::pair<const char*, std::function<void(OpswatPatcherAdaptor&)>>> stages{
      {"download", [](OpswatPatcherAdaptor& a) { a.Download({OpswatEntry(MakeOpswatPatch("u1", "1"), Data(100))}); }},
      {"apply", [](OpswatPatcherAdaptor& a) { a.Apply({OpswatEntry(MakeOpswatPatch("u1", "1"), Data(100))}); }},
  };
  // Downloads fail, yet the leftovers are still gone afterwards, which shows that the clean-up
  // comes before the work of each stage.
  sdk_->For(1).downloads = false;
  for (const auto& [name, run] : stages) {
    for (const auto& path : leftovers) test::SdkWorld::Write(path, "x");
    for (const auto& path : kept) test::SdkWorld::Write(path, "x");
    run(Engine());
    for (const auto& path : leftovers) EXPECT_FALSE(fs::exists(path)) << name << " " << path;
    EXPECT_FALSE(fs::exists(patchesFolder_ / dead)) << name;
    for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << name << " " << path;
  }
}

}  // namespace
}  // namespace halvo
