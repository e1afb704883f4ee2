#include "patchers/winget/winget_patcher_adaptor.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/data/patch_types.h"
#include "common/logger/log_pieces.h"
#include "common/monitoring/parent_watchdog.h"
#include "fakes/fake_winget_sdk.h"
#include "support/agent_alive_guard.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace halvo::winget {
namespace {

using nlohmann::json;
using test::FakeWingetSdk;
using test::AgentAliveGuard;

constexpr std::int32_t kRebootCode = static_cast<std::int32_t>(0x8A15010Au);

json Product(const std::string& id, const std::string& installed, const std::string& available,
             const std::string& arch = "x64") {
  return json{{"id", id}, {"installedVersion", installed}, {"availableVersion", available}, {"arch", arch},
              {"scope", "machine"}};
}

WingetResponse ListAnswer(const std::vector<json>& products, std::string logPath = "") {
  return WingetResponse{0, "", json{{"products", products}}.dump(), std::move(logPath)};
}

Patch WingetPatch(const std::string& uid, const std::string& packageId, const std::string& version,
                  PatchType type = PatchType::Patch, Architecture arch = Architecture::X64) {
  Patch patch;
  patch.id = uid;
  patch.productId = "product-" + uid;
  patch.libraryPatchId = packageId;
  patch.availableVersion = version;
  patch.type = static_cast<int>(type);
  patch.architecture = static_cast<int>(arch);
  patch.releaseDate = "2024-05-01";
  return patch;
}

PatchReportEntry Entry(const Patch& patch) {
  PatchReportEntry entry;
  entry.patch = patch;
  return entry;
}

class WingetPatcherAdaptorTest : public testing::Test {
 protected:
  std::unique_ptr<WingetPatcherAdaptor> Make(std::optional<ProxyConfig> proxy = std::nullopt) {
    return std::make_unique<WingetPatcherAdaptor>(ruler::MakeRuler(), sdk_, proxy, [this] { return asSystem_; });
  }
  // The requests other than settings.
  std::vector<json> WorkRequests() const {
    std::vector<json> requests;
    for (const auto& call : sdk_->calls) {
      if (call.request["command"] != "settings") requests.push_back(call.request);
    }
    return requests;
  }

  std::shared_ptr<FakeWingetSdk> sdk_ = std::make_shared<FakeWingetSdk>();
  std::optional<bool> asSystem_ = true;
  AgentAliveGuard aliveGuard_;
};

TEST_F(WingetPatcherAdaptorTest, ScanJudgesEachPatchAgainstTheListedProducts) {
  struct Case {
    std::vector<json> products;
    Patch patch;
    PatchState state;
    std::string text;
    const char* why;
  };
  const Case cases[] = {
      {{Product("A", "1.0", "")}, WingetPatch("p", "A", "2.0"), PatchState::Patched, "1.0",
       "winget offers nothing newer"},
      {{Product("A", "< 1.0", "2.0")}, WingetPatch("p", "A", "1.0"), PatchState::Patched, "< 1.0",
       "installed version normalized; text as winget gave it"},
      {{Product("A", "3.0", "4.0")}, WingetPatch("p", "A", "2.0"), PatchState::NotPatched, "2.0",
       "versions are compared for equality only"},
      {{Product("A", "1.0", "2.0", "Arm64")}, WingetPatch("p", "A", "1.0"), PatchState::NotApplicable, "1.0",
       "another architecture only"},
      {{}, WingetPatch("p", "A", "1.0", PatchType::Installer), PatchState::NotPatched, "1.0",
       "missing product, installer patch"},
      {{}, WingetPatch("p", "A", "1.0", PatchType::Patch), PatchState::NotApplicable, "1.0",
       "missing product, patch-type patch"},
      {{Product("A", "1.0", "")}, WingetPatch("p", "A", "1.0", PatchType::Installer), PatchState::NotApplicable, "1.0",
       "installer for an installed product"},
      {{Product("A", "1.0", "2.0", "x64"), Product("A", "2.0", "", "neutral")}, WingetPatch("p", "A", "3.0"),
       PatchState::Patched, "2.0", "the last compatible record decides"},
      {{Product("A", "2.0", "", "neutral"), Product("A", "1.0", "2.0", "x64")}, WingetPatch("p", "A", "3.0"),
       PatchState::NotPatched, "2.0", "the last compatible record decides, found version kept"},
      {{Product("A", "1.0", "2.0", "")}, WingetPatch("p", "A", "1.0", PatchType::Patch, Architecture::Unknown),
       PatchState::Patched, "1.0", "unknown architectures match anything"},
  };
  for (const auto& c : cases) {
    sdk_ = std::make_shared<FakeWingetSdk>();
    sdk_->AddAnswer("list", ListAnswer(c.products));
    test::LogCapture log;
    auto engine = Make();
    const auto result = engine->Scan({{"key-" + c.patch.id, c.patch}});
    ASSERT_EQ(result.code, 0) << c.why << ": " << result.message;
    ASSERT_EQ(result.payload.size(), 1u) << c.why;
    const auto& finding = result.payload.at("key-" + c.patch.id);
    EXPECT_EQ(finding.state, static_cast<int>(c.state)) << c.why;
    EXPECT_EQ(finding.installedVersion, c.text) << c.why;
    EXPECT_EQ(finding.library, 3) << c.why;
    EXPECT_EQ(finding.releaseDate, "2024-05-01") << c.why;
    EXPECT_EQ(finding.patch, c.patch) << c.why;
    EXPECT_FALSE(finding.providerData) << c.why;
    if (std::string_view(c.why) == "another architecture only") {
      EXPECT_FALSE(log.Contains("is installed")) << c.why;
    }
  }
}

TEST_F(WingetPatcherAdaptorTest, ScanSendsOneFilteredListAndCopiesWingetsLog) {
  test::TempFolder temp;
  const auto logFile = temp.Path() / "winget.log";
  test::WriteText(logFile, "first line\nproxy http://bob:hunter2@proxy:8080 used\nlast line\n");
  sdk_->AddAnswer("list", ListAnswer({Product("B", "1", "")}, logFile.string()));
  auto engine = Make();
  test::LogCapture log;
  const auto result = engine->Scan({{"1", WingetPatch("1", "B", "1")},
                                    {"2", WingetPatch("2", "A", "1")},
                                    {"3", WingetPatch("3", "B", "1")}});
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.payload.size(), 3u);
  const auto requests = WorkRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["filters"]["products"], json({"A", "B"}));
  EXPECT_EQ(requests[0]["arguments"], json({"--accept-source-agreements", "--details", "--scope", "machine"}));
  EXPECT_TRUE(log.Contains("===> Start winget logs:"));
  EXPECT_TRUE(log.Contains("first line"));
  EXPECT_TRUE(log.Contains("<=== End winget logs"));
  EXPECT_FALSE(log.Contains("hunter2")) << "copied winget lines are masked";
  EXPECT_TRUE(log.Contains("http://***:***@proxy:8080"));
}

// The answer names the log file: only a regular file within the limit is copied, a long line
// in several records; anything else is one warning and the call's own result stands.
TEST_F(WingetPatcherAdaptorTest, WingetsLogIsCopiedOnlyFromARegularFileWithinTheLimit) {
  test::TempFolder temp;
  const auto fifo = temp.Path() / "winget.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto huge = temp.Path() / "huge.log";
  std::ofstream(huge).close();
  std::filesystem::resize_file(huge, kMaxWingetLogBytes + 1);  // sparse: no line break, no disk used
  const auto longLine = temp.Path() / "long.log";
  const std::string longText(logger::kMaxLogRecordBytes * 2 + 10, 'x');
  test::WriteText(longLine, "before\n" + longText + "\nafter\n");
  struct Case {
    std::string path;
    std::string warning;  // empty: copied
  };
  const Case cases[] = {
      {temp.Path().string(), "error: 21; it is not a regular file"},
      {huge.string(), fmt::format("error: 27; it is larger than the limit of {} bytes", kMaxWingetLogBytes)},
      {longLine.string(), ""},
      {fifo.string(), "error: 22; it is not a regular file"},
      {"/dev/zero", "error: 22; it is not a regular file"},
  };
  for (const auto& c : cases) {
    sdk_ = std::make_shared<FakeWingetSdk>();
    sdk_->AddAnswer("list", ListAnswer({Product("A", "1", "")}, c.path));
    test::LogCapture log;
    const auto result = Make()->List();
    EXPECT_EQ(result.code, 0) << c.path;
    EXPECT_EQ(result.payload.size(), 1u) << c.path;
    if (!c.warning.empty()) {
      EXPECT_EQ(log.Count("Winget log <" + c.path + "> is not copied, " + c.warning +
                          ". Winget logs won't be available."),
                1)
          << log.Text().substr(0, 2000);
      EXPECT_FALSE(log.Contains("===> Start winget logs:")) << c.path;
      EXPECT_LT(log.LongestLine(), 1000u) << c.path;
      continue;
    }
    const auto text = log.Text();
    EXPECT_TRUE(log.Contains("===> Start winget logs:"));
    EXPECT_TRUE(log.Contains("before"));
    EXPECT_TRUE(log.Contains("after"));
    EXPECT_TRUE(log.Contains("<=== End winget logs"));
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), 'x')), longText.size()) << "nothing lost";
    EXPECT_LT(log.LongestLine(), logger::kMaxLogRecordBytes + 1000) << "one record per piece";
  }
}

TEST_F(WingetPatcherAdaptorTest, ListAndScanStopBeforeWingetWhenTheyCannotGoOn) {
  struct Case {
    bool alive;
    std::optional<bool> asSystem;
    std::string message;
  };
  const Case cases[] = {
      {false, true, "Halvo execution was aborted"},
      {true, std::nullopt, "Failed to find if proccess is running as SYSTEM/user"},
  };
  for (const auto& c : cases) {
    sdk_ = std::make_shared<FakeWingetSdk>();
    agentAlive = c.alive;
    asSystem_ = c.asSystem;
    auto engine = Make();
    const auto listed = engine->List();
    const auto scanned = engine->Scan({{"1", WingetPatch("1", "A", "1")}});
    EXPECT_EQ(listed.code, 1);
    EXPECT_EQ(listed.message, c.message);
    EXPECT_EQ(scanned.code, 1);
    EXPECT_EQ(scanned.message, c.message);
    EXPECT_TRUE(listed.payload.empty());
    EXPECT_TRUE(sdk_->calls.empty()) << c.message;
    agentAlive = true;
  }
  sdk_ = std::make_shared<FakeWingetSdk>();
  const auto empty = Make()->Scan({});
  EXPECT_EQ(empty.code, 0);
  EXPECT_TRUE(empty.payload.empty());
  EXPECT_TRUE(sdk_->calls.empty()) << "an empty scan calls nothing";
}

TEST_F(WingetPatcherAdaptorTest, ListReportsStatesAndFailures) {
  asSystem_ = false;
  sdk_->AddAnswer("list", ListAnswer({Product("A", "1", ""), Product("B", "1", "2"), Product("A", "0.9", "2", "x86")}));
  test::LogCapture log;
  const auto result = Make()->List();
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.payload, (std::unordered_map<std::string, int>{{"A", 1}, {"B", 2}}));
  EXPECT_TRUE(log.Contains("found '3' products"));
  EXPECT_TRUE(log.Contains("Running as user"));
  EXPECT_TRUE(log.Contains("Received empty winget log filepath. Winget logs won't be available."));
  EXPECT_EQ(WorkRequests()[0]["arguments"], json({"--accept-source-agreements", "--details"}));
  EXPECT_FALSE(WorkRequests()[0].contains("filters"));

  struct Case {
    WingetResponse answer;
    std::int32_t code;
    std::string message;
  };
  const Case failures[] = {
      {WingetResponse{0, "", "{}", ""}, 1, "Failed to parse list command response"},
      {WingetResponse{0, "", "null", ""}, 1, "Failed to parse list command response"},
      {WingetResponse{0, "", "[]", ""}, 1, "Failed to parse list command response"},
      {WingetResponse{static_cast<std::int32_t>(0x8A150014u), "No source", "", "/absent/winget.log"},
       static_cast<std::int32_t>(0x8A150014u), "No source"},
  };
  for (const auto& c : failures) {
    sdk_ = std::make_shared<FakeWingetSdk>();
    sdk_->AddAnswer("list", c.answer);
    test::LogCapture failureLog;
    const auto failed = Make()->List();
    EXPECT_EQ(failed.code, c.code) << c.message;
    EXPECT_EQ(failed.message, c.message);
    EXPECT_TRUE(failed.payload.empty());
    if (!c.answer.logPath.empty()) {
      EXPECT_TRUE(failureLog.Contains("Failed to open winget log. Winget logs won't be available."));
    }
  }
  sdk_ = std::make_shared<FakeWingetSdk>();
  sdk_->AddAnswer("list", WingetResponse{0, "", "not json", ""});
  EXPECT_THROW(Make()->List(), json::exception) << "the patch manager reports what leaves List";
}

TEST_F(WingetPatcherAdaptorTest, ProxyIsSetOrResetOnceAndRetriedWhileItFails) {
  struct Case {
    std::optional<ProxyConfig> proxy;
    json settingsArguments;
  };
  const Case cases[] = {
      {std::nullopt, json({"reset", "DefaultProxy"})},
      {ProxyConfig{"proxy.local", 0, "u", "p"}, json({"reset", "DefaultProxy"})},
      {ProxyConfig{"proxy.local", 3128, "", "ignored"}, json({"set", "DefaultProxy", "http://proxy.local:3128"})},
      {ProxyConfig{"proxy.local", 3128, "dom\\us er", ""}, json({"set", "DefaultProxy", "http://dom%5Cus%20er@proxy.local:3128"})},
      {ProxyConfig{"10.0.0.1", 8080, "u@x", "p:w/d"}, json({"set", "DefaultProxy", "http://u%40x:p:w%2Fd@10.0.0.1:8080"})},
      // An IPv6 host is bracketed, whether or not it came so.
      {ProxyConfig{"::1", 8080, "u", "p"}, json({"set", "DefaultProxy", "http://u:p@[::1]:8080"})},
      {ProxyConfig{"[fd00::5]", 8080, "u", "p"}, json({"set", "DefaultProxy", "http://u:p@[fd00::5]:8080"})},
  };
  for (const auto& c : cases) {
    sdk_ = std::make_shared<FakeWingetSdk>();
    sdk_->AddAnswer("list", ListAnswer({}));
    sdk_->AddAnswer("upgrade", WingetResponse{0, "", R"({"products":[]})", ""});
    auto engine = Make(c.proxy);
    engine->List();
    engine->Apply({Entry(WingetPatch("1", "A", "1"))});
    engine->Upgrade(false);
    EXPECT_EQ(sdk_->Commands(), (std::vector<std::string>{"settings", "list", "install", "upgrade"}))
        << c.settingsArguments;
    EXPECT_EQ(sdk_->calls[0].request["arguments"], c.settingsArguments);
    EXPECT_TRUE(sdk_->calls[0].maskCredentials);
  }

  sdk_ = std::make_shared<FakeWingetSdk>();
  sdk_->AddAnswer("list", ListAnswer({}));
  sdk_->AddAnswer("settings", WingetResponse{5, "denied by http://a:b@h:1", "", ""});
  sdk_->AddAnswer("settings", WingetResponse{0, "", "{}", ""});
  test::LogCapture log;
  auto engine = Make(ProxyConfig{"h", 1, "a", "b"});
  engine->List();
  engine->List();
  engine->List();
  EXPECT_EQ(sdk_->Commands(), (std::vector<std::string>{"settings", "list", "settings", "list", "list"}));
  EXPECT_TRUE(log.Contains("Failed to configure winget default proxy settings. Error: denied by http://***:***@h:1, 5"));
  EXPECT_TRUE(log.Contains("Proxy configuration provided: http://***:***@h:1"));
  EXPECT_FALSE(log.Contains(":b@"));
}

// The debug line that says what winget's default proxy is set to shows the proxy URL masked, or
// that it is reset when there is no usable proxy.
TEST_F(WingetPatcherAdaptorTest, DebugLineTellsTheProxySetMaskedOrItsReset) {
  struct Case {
    std::optional<ProxyConfig> proxy;
    const char* line;
  };
  const Case cases[] = {
      {ProxyConfig{"proxy.local", 3128, "bob", "hunter2"},
       "Configuring winget default proxy settings: http://***:***@proxy.local:3128"},
      {std::nullopt, "Configuring winget default proxy settings: resetting to none"},
      {ProxyConfig{"proxy.local", 0, "bob", "hunter2"}, "Configuring winget default proxy settings: resetting to none"},
  };
  const test::DebugLinesInCapture debugLines;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    sdk_ = std::make_shared<FakeWingetSdk>();
    sdk_->AddAnswer("settings", WingetResponse{0, "", "{}", ""});
    sdk_->AddAnswer("list", ListAnswer({}));
    test::LogCapture log;
    auto engine = Make(c.proxy);
    engine->List();
    engine->List();
    EXPECT_EQ(log.Count("Configuring winget default proxy settings: "), 1) << log.Text();
    EXPECT_EQ(log.Count(c.line), 1) << log.Text();
    EXPECT_FALSE(log.Contains("hunter2")) << log.Text();
    EXPECT_FALSE(log.Contains("bob")) << log.Text();
  }
}

// Credentials typed into the host field stay out of the log once percent-encoded into the URL
// ("%3A", "%40"); winget is still given the field.
TEST_F(WingetPatcherAdaptorTest, CredentialsInTheProxyHostFieldNeverReachTheLog) {
  sdk_->AddAnswer("settings", WingetResponse{0, "", "{}", ""});
  sdk_->AddAnswer("list", ListAnswer({}));
  test::LogCapture log;
  auto engine = Make(ProxyConfig{"http://alice-9 x:s3c\nr3t@127.0.0.1", 3128, "bob", "hunter2"});
  engine->List();
  EXPECT_EQ(sdk_->calls[0].request["arguments"][2], engine->ProxyUrl());
  EXPECT_NE(engine->ProxyUrl().find("s3c%0Ar3t"), std::string::npos) << engine->ProxyUrl();
  EXPECT_TRUE(log.Contains("Proxy configuration provided: http://***:***@127.0.0.1:3128"))
      << log.Text();
  for (const char* secret : {"alice-9", "s3c", "r3t", "hunter2"}) EXPECT_FALSE(log.Contains(secret)) << secret;
}

TEST_F(WingetPatcherAdaptorTest, ApplyRecordsEachPatchByUid) {
  sdk_->AddAnswer("settings", WingetResponse{0, "", "{}", ""});
  auto engine = Make();
  const auto ok = WingetPatch("ok", "Pkg.Ok", "1");
  const auto reboot = WingetPatch("reboot", "Pkg.Reboot", "1");
  const auto fails = WingetPatch("fails", "Pkg.Fails", "1");
  const auto empty = WingetPatch("empty", "Pkg.Empty", "1");
  std::deque<WingetResponse> answers = {WingetResponse{0, "", R"({"done":true})", ""},
                                        WingetResponse{kRebootCode, "reboot", "", ""},
                                        WingetResponse{-1978335212, "failed", "", ""},
                                        WingetResponse{0, "", "{}", ""},
                                        WingetResponse{0, "", R"({"again":true})", ""}};
  for (auto& answer : answers) sdk_->AddAnswer("install", answer);
  auto entryOk = Entry(ok);
  entryOk.installDate = "1700000000000";
  test::LogCapture log;
  const auto result = engine->Apply({entryOk, Entry(reboot), Entry(fails), Entry(empty), Entry(ok)});
  EXPECT_EQ(result.code, 0);
  ASSERT_EQ(result.payload.size(), 4u);
  struct Expect {
    std::string uid;
    int status;
    bool reboot;
    std::int32_t code;
  };
  for (const auto& e : {Expect{"ok", 4, false, 0}, Expect{"reboot", 4, true, kRebootCode},
                        Expect{"fails", 5, false, -1978335212}, Expect{"empty", 4, false, 0}}) {
    const auto& outcome = result.payload.at(e.uid);
    EXPECT_EQ(outcome.status, e.status) << e.uid;
    EXPECT_EQ(outcome.rebootRequired, e.reboot) << e.uid;
    EXPECT_EQ(outcome.error.code, e.code) << e.uid;
    EXPECT_EQ(outcome.library, 3);
    EXPECT_EQ(outcome.releaseDate, "2024-05-01");
  }
  EXPECT_EQ(result.payload.at("ok").timestamp, "1700000000000") << "the first entry of a repeated uid stays";
  EXPECT_TRUE(log.Contains("Failed to install [product-fails]. Error: failed, -1978335212"));
  EXPECT_TRUE(log.Contains("Failed to parse [product-empty] install response"));
  EXPECT_EQ(WorkRequests()[0]["arguments"][2], "Pkg.Ok");
}

// Winget's reboot-pending results count as done with a reboot pending, in an install's answer
// and in an upgraded product's; its neighbours and an ordinary failure count as failed.
TEST_F(WingetPatcherAdaptorTest, RebootPendingCodesCountAsInstalled) {
  struct Row {
    std::uint32_t code;  // as winget gives it
    bool rebootPending;
  };
  const Row rows[] = {
      {0x8A150109u, true},  {0x8A15010Au, true},  {0x8A15010Bu, true},
      {0x8A150108u, false}, {0x8A15010Cu, false}, {0x8A150014u, false},
  };
  for (const auto& row : rows) {
    const auto code = static_cast<std::int32_t>(row.code);
    const auto shown = fmt::format("0x{:08X}", row.code);
    sdk_ = std::make_shared<FakeWingetSdk>();
    sdk_->AddAnswer("install", WingetResponse{code, "winget said so", "", ""});
    const auto applied = Make()->Apply({Entry(WingetPatch("p", "Pkg.P", "1"))});
    ASSERT_EQ(applied.payload.count("p"), 1u) << shown;
    const auto& outcome = applied.payload.at("p");
    EXPECT_EQ(outcome.status, row.rebootPending ? 4 : 5) << shown;
    EXPECT_EQ(outcome.rebootRequired, row.rebootPending) << shown;
    EXPECT_EQ(outcome.error.code, code) << shown;

    sdk_ = std::make_shared<FakeWingetSdk>();
    sdk_->AddAnswer("upgrade", WingetResponse{0, "", json{{"products", json::array({json{
        {"id", "P"}, {"error", {{"code", code}, {"message", "winget said so"}}}}})}}.dump(), ""});
    const auto upgraded = Make()->Upgrade(false);
    ASSERT_EQ(upgraded.payload.count("P"), 1u) << shown;
    EXPECT_EQ(upgraded.payload.at("P").status, row.rebootPending ? 4 : 5) << shown;
    EXPECT_EQ(upgraded.payload.at("P").code, code) << shown;
  }
}

TEST_F(WingetPatcherAdaptorTest, ApplyStopsOnAbortAndOnUnreadableAnswers) {
  int installs = 0;
  sdk_->onInvoke = [&installs](const json& request) {
    if (request["command"] == "install" && ++installs == 2) agentAlive = false;
  };
  auto engine = Make();
  const std::vector<PatchReportEntry> entries = {Entry(WingetPatch("1", "A", "1")), Entry(WingetPatch("2", "B", "1")),
                                                 Entry(WingetPatch("3", "C", "1"))};
  const auto aborted = engine->Apply(entries);
  EXPECT_EQ(aborted.code, 1);
  EXPECT_EQ(aborted.message, "Halvo execution was aborted");
  EXPECT_EQ(aborted.payload.size(), 2u);
  EXPECT_EQ(installs, 2);
  agentAlive = true;

  sdk_ = std::make_shared<FakeWingetSdk>();
  sdk_->AddAnswer("install", WingetResponse{0, "", "{}", ""});
  sdk_->AddAnswer("install", WingetResponse{0, "", "not json", ""});
  const auto broken = Make()->Apply(entries);
  EXPECT_EQ(broken.code, 1);
  EXPECT_NE(broken.message.find("parse error"), std::string::npos) << broken.message;
  EXPECT_EQ(broken.payload.size(), 1u);

  sdk_ = std::make_shared<FakeWingetSdk>();
  sdk_->AddAnswer("settings", WingetResponse{7, "Failed to load winget library.", "", ""});
  sdk_->AddAnswer("install", WingetResponse{7, "Failed to load winget library.", "", ""});
  const auto unloaded = Make()->Apply(entries);
  EXPECT_EQ(unloaded.code, 0);
  ASSERT_EQ(unloaded.payload.size(), 3u);
  for (const auto& [uid, outcome] : unloaded.payload) {
    EXPECT_EQ(outcome.status, 5) << uid;
    EXPECT_EQ(outcome.error, PatchError(7, "Failed to load winget library.")) << uid;
  }
}

TEST_F(WingetPatcherAdaptorTest, UpgradeReportsEveryReadableProduct) {
  sdk_->AddAnswer("upgrade", WingetResponse{0, "", json{{"products", json::array({
      json{{"id", "First"}},
      json{{"name", "no id"}},
      json{{"id", "Third"}, {"error", {{"code", kRebootCode}, {"message", "reboot"}}}},
      json{{"id", "Fourth"}, {"error", {{"code", 12}, {"message", "broken"}}}},
      json{{"id", "First"}, {"error", {{"code", 12}, {"message", "repeat"}}}},
  })}}.dump(), ""});
  test::LogCapture log;
  const auto result = Make()->Upgrade(true);
  EXPECT_EQ(result.code, 0);
  ASSERT_EQ(result.payload.size(), 3u);
  EXPECT_EQ(result.payload.at("First").status, 4);
  EXPECT_EQ(result.payload.at("First").code, 0);
  EXPECT_EQ(result.payload.at("Third").status, 4);
  EXPECT_EQ(result.payload.at("Third").code, kRebootCode);
  EXPECT_EQ(result.payload.at("Fourth").status, 5);
  EXPECT_EQ(result.payload.at("Fourth").message, "broken");
  EXPECT_EQ(log.Count("Failed to parse product. Error: ["), 1);
  EXPECT_TRUE(log.Contains("Upgrade product: 'Fourth', status: 'failed'"));
  EXPECT_EQ(WorkRequests()[0]["arguments"].back(), "--include-unknown");

  struct Case {
    WingetResponse answer;
    std::int32_t code;
    std::string message;
  };
  const Case failures[] = {
      {WingetResponse{0, "", "[]", ""}, 1, "Failed to parse upgrade command response"},
      {WingetResponse{3, "busy", "", ""}, 3, "busy"},
  };
  for (const auto& c : failures) {
    sdk_ = std::make_shared<FakeWingetSdk>();
    sdk_->AddAnswer("upgrade", c.answer);
    const auto failed = Make()->Upgrade(false);
    EXPECT_EQ(failed.code, c.code);
    EXPECT_EQ(failed.message, c.message);
    EXPECT_TRUE(failed.payload.empty());
  }
  sdk_ = std::make_shared<FakeWingetSdk>();
  sdk_->AddAnswer("upgrade", WingetResponse{0, "", R"({"result":"ok"})", ""});
  EXPECT_THROW(Make()->Upgrade(false), json::exception);

  // Aborted while winget upgraded: no product is reported after the abort.
  sdk_ = std::make_shared<FakeWingetSdk>();
  sdk_->AddAnswer("upgrade", WingetResponse{0, "", json{{"products", {json{{"id", "A"}}, json{{"id", "B"}}}}}.dump(), ""});
  sdk_->onInvoke = [](const json& request) {
    if (request["command"] == "upgrade") agentAlive = false;
  };
  const auto aborted = Make()->Upgrade(false);
  EXPECT_EQ(aborted.code, 1);
  EXPECT_EQ(aborted.message, "Halvo execution was aborted");
  EXPECT_TRUE(aborted.payload.empty());
}

TEST_F(WingetPatcherAdaptorTest, DefaultOperationsStayEmpty) {
  auto engine = Make();
  const auto download = engine->Download({Entry(WingetPatch("1", "A", "1"))});
  EXPECT_EQ(download, DownloadResult{});
  EXPECT_TRUE(engine->ReservedScan({{"1", WingetPatch("1", "A", "1")}}).payload.empty());
  engine->SetHttpClient(nullptr);
  EXPECT_TRUE(sdk_->calls.empty());
}

TEST(WingetVersionTest, NormalizeDropsAnglesAndOuterBlanks) {
  const std::pair<std::string, std::string> cases[] = {
      {"< 1.0", "1.0"}, {">2.0 ", "2.0"}, {"", ""}, {" 1 . 2 ", "1 . 2"}, {"<>", ""}, {"\t3.1\n", "3.1"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(NormalizeVersion(in), out) << in;
}

}  // namespace
}  // namespace halvo::winget
