/*
 * Exercises the catalog patch adaptor through its scan, installer fetch, apply and download
 * stages, using in-memory fakes for the catalog SDK, the two HTTP clients, the cookie service, the
 * pre-download cache and settings. Each fake records its calls. The two HTTP clients and the
 * cookie service also append to one shared journal vector, so a test can assert the exact order of
 * transfers, failure records and cookie requests across services. The fixture builds a fresh
 * adaptor on each Adaptor() call over the same shared fakes, so whatever a test sets on a fake
 * beforehand shapes that run. The tests pin down the fallback order, masking of URL credentials in
 * logs, cache use, abort handling and the cleanup of working folders.
 */
#include "patchers/catalog/catalog_patching_adapter.h"

#include <deque>
#include <functional>
#include <filesystem>
#include <functional>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/data/engine_provider_data.h"
#include "common/data/patch_types.h"
#include "common/downloaders/http_client.h"
#include "common/monitoring/distress_monitor.h"
#include "common/monitoring/parent_watchdog.h"
#include "common/utility/file.h"
#include "common/utility/ruler.h"
#include "common/utility/work_names.h"
#include "fakes/fake_office365_patcher.h"
#include "fakes/fake_patch_services.h"
#include "fakes/fake_system_info_getter.h"
#include "patchers/catalog/catalog_paths.h"
#include "services/cookie/cookie_service_interface.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace halvo {
namespace {

using ::testing::ElementsAre;

// Defaults the message to "m" so tests that only care about a code need not spell out a message.
PatchError Err(std::int32_t code, std::string message = "m") { return PatchError(code, std::move(message)); }

// Answers per id from tables; records every call as "<op>:<id>".
class FakeCatalogSdk : public ICatalogSDK {
 public:
  // Result returned by every Initialize call; default-constructed means success, and assigning an
  // unexpected value makes the adaptor's engine start fail.
  tl::expected<void, PatchError> initialize{};
  // Per-id answer tables for the three SDK queries; an id missing from a table yields error 13
  // through Find, which the scan and apply tests use to drive the retry with the library id.
  std::map<std::string, tl::expected<DetectOutcome, PatchError>> detect;
  std::map<std::string, tl::expected<ApplyOutcome, PatchError>> apply;
  std::map<std::string, tl::expected<InstallerUrl, PatchError>> url;
  // Every SDK call as a string; forceClose and targets grow only on Apply, so their indexes follow
  // apply order, not this vector's.
  std::vector<std::string> calls;
  std::vector<bool> forceClose;
  std::vector<std::wstring> targets;
  // Checked after onApply has run and after the call was recorded, so a throwing apply still shows
  // up in calls, forceClose and targets.
  bool applyThrows = false;
  std::function<void()> onApply;

  tl::expected<void, PatchError> Initialize() override {
    calls.push_back("init");
    return initialize;
  }
  // Records the architecture string too, e.g. "detect:b:X86", so tests can count which id and
  // architecture the adaptor asked for.
  tl::expected<DetectOutcome, PatchError> Detect(const std::string& id, const std::string& arch, int) override {
    calls.push_back("detect:" + id + ":" + arch);
    return Find(detect, id);
  }
  tl::expected<ApplyOutcome, PatchError> Apply(const std::string& id, const std::string&, int, bool force,
                                               const std::wstring& target) override {
    calls.push_back("apply:" + id);
    forceClose.push_back(force);
    targets.push_back(target);
    // The hook runs before the throw and the table lookup, letting a test change global state such
    // as agentAlive in the middle of an apply.
    if (onApply) onApply();
    if (applyThrows) throw std::runtime_error("script runner broke");
    return Find(apply, id);
  }
  tl::expected<InstallerUrl, PatchError> GetInstallerUrl(const std::string& id, const std::string&, int) override {
    calls.push_back("url:" + id);
    return Find(url, id);
  }
  std::shared_ptr<IZipArchive> OpenArchive(const std::string&) override { return nullptr; }

 private:
  // Returns a copy of the stored expected; an absent id always becomes error 13 "Package
  // definition file not found", the same code the scan retry keys on.
  template <typename T>
  T Find(const std::map<std::string, T>& table, const std::string& id) {
    const auto found = table.find(id);
    if (found == table.end()) return tl::make_unexpected(PatchError(13, "Package definition file not found"));
    return found->second;
  }
};

// Serves answers in order; a successful answer writes the file under the asked name.
class FakeHttpClient : public IHttpClient {
 public:
  // One scripted transfer outcome; writeFile is independent of success, so a test can report a
  // verified success that leaves no file on disk.
  struct Answer {
    bool success = true;
    long code = 200;
    bool verified = true;
    bool writeFile = true;
  };
  // Keeps the folder of each transfer so the stage test can check that fetches land in per-run
  // working folders.
  struct Call {
    std::string url;
    std::string cookie;
    int flags = 0;
    std::filesystem::path folder;
  };
  // cacheNode picks both the "cache:" or "direct:" journal prefix and the IsCacheNodeClient
  // answer; the journal is the fixture's vector, also shared with the cookie fake.
  explicit FakeHttpClient(bool cacheNode, std::vector<std::string>* journal)
      : cacheNode_(cacheNode), journal_(journal) {}
  std::deque<Answer> answers;
  std::vector<Call> calls;

  // Pops the next scripted answer; once the queue is empty every transfer fails with 404,
  // unverified and no file, which is how unscripted tests get their 404 failure records.
  FileDownloadResult Download(const std::string& url, const std::filesystem::path& folder, const std::string& sha,
                              const std::string& name, const std::string& cookie, int flags) override {
    calls.push_back({url, cookie, flags, folder});
    // Journaled before any answer is consumed, so failed attempts appear in the order they were
    // made.
    journal_->push_back(std::string(cacheNode_ ? "cache:" : "direct:") + url);
    Answer answer{.success = false, .code = 404, .verified = false, .writeFile = false};
    if (!answers.empty()) {
      answer = answers.front();
      answers.pop_front();
    }
    // Writes under the folder and name the adaptor passed, so the file appears exactly where the
    // adaptor will look for it.
    if (answer.writeFile) test::WriteText(folder / name, "installer");
    FileDownloadResult result;
    result.success = answer.success;
    result.http_code = answer.code;
    result.file_name = name;
    // Echoes the requested SHA-256; verification is decided only by the scripted verified flag.
    result.sha256 = sha;
    result.sha256_matches = answer.verified;
    return result;
  }
  bool IsCacheNodeClient() const override { return cacheNode_; }

 private:
  bool cacheNode_;
  std::vector<std::string>* journal_;
};

class FakeCookieService : public ICookieService {
 public:
  explicit FakeCookieService(std::vector<std::string>* journal) : journal_(journal) {}
  // Returned by every GetCookie call; setting it to nullopt simulates a failed cookie acquisition.
  std::optional<std::string> cookie = std::string("cookie-1");
  std::vector<CookieFailureRecord> failures;
  std::vector<std::int64_t> preExpire;
  // Asserts a 180 timeout and a single attempt on every request and records the offset; the
  // full-failure chain expects offsets 300 then 60.
  std::optional<std::string> GetCookie(std::int64_t timeout, int attempts, std::int64_t offset) override {
    journal_->push_back("cookie");
    EXPECT_EQ(timeout, 180);
    EXPECT_EQ(attempts, 1);
    preExpire.push_back(offset);
    return cookie;
  }
  // Journals "record:<download source>" so a failure record can be ordered against the transfers
  // around it.
  void RecordFailure(const CookieFailureRecord& failure) override {
    journal_->push_back("record:" + failure.download_source);
    failures.push_back(failure);
  }
  // Always reports no usage reply.
  std::optional<CookieUsageReply> ReportUsage(std::int64_t) override { return std::nullopt; }

 private:
  std::vector<std::string>* journal_;
};

class RecordingCache : public IPreDownloadCache {
 public:
  std::set<std::pair<std::string, std::string>> contents;  // sha, patch id
  // Value RemoveFiles reports as deleted; the download test sets 2 and expects it back in the
  // stage result.
  std::uint32_t removable = 0;
  // The remove, add and get answers let tests make the cache refuse each operation separately.
  bool removeAnswer = true;
  bool addAnswer = true;
  bool getAnswer = true;
  std::vector<std::string> calls;
  std::filesystem::path cacheCopy;
  std::function<void()> onRemove;

  // Requires the file to still exist when added, so the adaptor must store the fetched installer
  // before it deletes its fetch folder; contents change only when addAnswer is true.
  bool AddFile(const std::string& sha, const std::string& id, const std::filesystem::path& file) override {
    calls.push_back("add:" + id);
    EXPECT_TRUE(std::filesystem::exists(file));
    if (addAnswer) contents.insert({sha, id});
    return addAnswer;
  }
  // Materialises a "cached.exe" file in the requested folder and hands back its path; with
  // getAnswer false, an entry that Contains reports stays unusable.
  bool GetFile(const std::string&, const std::string& id, const std::string& folder, std::string& out) override {
    calls.push_back("get:" + id);
    if (!getAnswer) return false;
    out = (std::filesystem::path(folder) / "cached.exe").string();
    test::WriteText(out, "cached");
    return true;
  }
  // onRemove runs before deleted is set, so a throwing hook leaves the count untouched and
  // propagates into the adaptor's cleanup.
  bool RemoveFiles(const std::string& id, std::uint32_t& deleted) override {
    calls.push_back("remove:" + id);
    if (onRemove) onRemove();
    deleted = removable;
    return removeAnswer;
  }
  bool Contains(const std::string& sha, const std::string& id) override { return contents.contains({sha, id}); }
  // Intactness is simply membership here, so any recorded (sha, id) pair counts as usable.
  bool ContainsIntact(const std::string& sha, const std::string& id) override { return Contains(sha, id); }
  bool Clear(std::uint32_t&) override { return true; }
  bool DeleteOldAndRejected(const std::vector<PatchReportEntry>&, std::uint32_t&) override { return true; }
  bool Vacuum() override { return true; }
};

// Overrides only the QA vendor-failure switch; every other setting comes from the base fake.
class QaSettings : public test::FakeSettings {
 public:
  bool forceVendorFailure = false;
  bool ForceVendorDownloadFailure() override { return forceVendorFailure; }
};

// libraryPatchId is "lib-" plus the id, which the retry paths depend on; the defaults give type 2
// and architecture 2.
Patch MakeCatalogPatch(std::string id, int type = 2, int arch = 2) {
  return Patch{.id = id, .libraryPatchId = "lib-" + id, .title = "Title " + id, .releaseDate = "2026-01-01",
               .architecture = arch, .type = type};
}

// The fixed installDate comes back as each apply result's timestamp.
PatchReportEntry CatalogEntry(const Patch& patch, int status = 1) {
  PatchReportEntry entry;
  entry.patch = patch;
  entry.status = status;
  entry.installDate = "1700000000000";
  entry.releaseDate = patch.releaseDate;
  return entry;
}

// Every installer shares the vendor URL, SHA-256 "abc123" and name "setup.exe"; an empty hosted
// URL leaves no hosted fallback.
InstallerUrl Url(std::string hosted = "") {
  return InstallerUrl{"http://127.0.0.1/vendor.exe", std::move(hosted), "abc123", "setup.exe", true};
}

class CatalogAdaptorTest : public ::testing::Test {
 protected:
  // agentAlive is a global the abort tests clear, so it is reset here; the cookie fake and both
  // HTTP fakes get the same journal.
  void SetUp() override {
    agentAlive.store(true);
    paths_ = std::make_shared<catalog::Paths>((folder_.Path() / "data").wstring());
    cookies_ = std::make_shared<FakeCookieService>(&journal_);
    direct_ = std::make_shared<FakeHttpClient>(false, &journal_);
    cacheNode_ = std::make_shared<FakeHttpClient>(true, &journal_);
  }
  // Restoring agentAlive keeps a test that stopped the agent from aborting later tests.
  void TearDown() override { agentAlive.store(true); }

  // Each call replaces the previous adaptor with a fresh one; direct_ is the starting client, so
  // tests that expect the cache node first call SetHttpClient(cacheNode_).
  CatalogPatcherAdaptor& Adaptor(bool hosting = true) {
    std::shared_ptr<IRuler> ruler = ruler::MakeRuler();
    adaptor_ = std::make_unique<CatalogPatcherAdaptor>(ruler, settings_, systemInfo_, sdk_, paths_, direct_, cache_,
                                                       cookies_, file::MakeFile(), hosting, office_);
    return *adaptor_;
  }
  std::filesystem::path Patches() const { return paths_->GetPatchesDirectory(); }

  test::TempFolder folder_;
  std::vector<std::string> journal_;
  std::shared_ptr<catalog::Paths> paths_;
  std::shared_ptr<QaSettings> settings_ = std::make_shared<QaSettings>();
  std::shared_ptr<test::FakeSystemInfoGetter> systemInfo_ = std::make_shared<test::FakeSystemInfoGetter>();
  std::shared_ptr<FakeCatalogSdk> sdk_ = std::make_shared<FakeCatalogSdk>();
  std::shared_ptr<RecordingCache> cache_ = std::make_shared<RecordingCache>();
  std::shared_ptr<FakeCookieService> cookies_;
  std::shared_ptr<FakeHttpClient> direct_;
  std::shared_ptr<FakeHttpClient> cacheNode_;
  std::shared_ptr<test::FakeOffice365Patcher> office_ = std::make_shared<test::FakeOffice365Patcher>();
  std::unique_ptr<CatalogPatcherAdaptor> adaptor_;
};

// ---- scan ----

TEST_F(CatalogAdaptorTest, ScanStatesFromDetectOutcomes) {
  // Each row pairs a patch type and a detect outcome with the state MakeScanResult must produce.
  struct Row {
    int type;
    DetectOutcome outcome;
    PatchState state;
  };
  // Traced from the rows: type 2 with outcome 3 is Patched but type 1 with outcome 3 is
  // NotApplicable, outcome 1 inverts that, and an unlisted outcome such as 9 falls to
  // NotApplicable.
  const Row rows[] = {
      {2, 3, PatchState::Patched},       {1, 3, PatchState::NotApplicable}, {2, 2, PatchState::NotPatched},
      {1, 2, PatchState::NotApplicable}, {2, 1, PatchState::NotApplicable}, {1, 1, PatchState::NotPatched},
      {2, 9, PatchState::NotApplicable},
  };
  auto& adaptor = Adaptor();
  for (const auto& row : rows) {
    const auto result = adaptor.MakeScanResult(MakeCatalogPatch("p", row.type), row.outcome);
    EXPECT_EQ(result.state, static_cast<int>(row.state)) << row.type << "/" << row.outcome;
    // Every scan result carries library 2 and no provider data, whatever the state.
    EXPECT_EQ(result.library, 2);
    EXPECT_EQ(result.providerData, nullptr);
  }
}

TEST_F(CatalogAdaptorTest, ScanRetriesWithTheLibraryIdOnlyForCode13AndSkipsForeignArchitectures) {
  // On a 32-bit system the X86 patches are detected with "X86", and the architecture-2 patch "x64"
  // is skipped and logged instead of queried.
  systemInfo_->is64Bit = false;
  // "a" answers directly; "b" is missing and so returns error 13, answered under "lib-b"; "c"
  // fails with 17, which must not trigger a retry.
  sdk_->detect = {{"a", 3}, {"lib-b", 2}, {"c", tl::make_unexpected(Err(17, "Download failed"))}};
  PolicyPatchMap patches = {{"a", MakeCatalogPatch("a", 2, 1)},
                            {"b", MakeCatalogPatch("b", 2, 1)},
                            {"c", MakeCatalogPatch("c", 2, 1)},
                            {"x64", MakeCatalogPatch("x64", 2, 2)}};
  test::LogCapture log;
  const auto result = Adaptor().Scan(patches);
  EXPECT_EQ(result.code, 0);
  // Only a and b reach the payload; the failed c is logged and dropped, and the skipped x64 is
  // absent.
  EXPECT_EQ(result.payload.size(), 2u);
  EXPECT_EQ(result.payload.at("a").state, static_cast<int>(PatchState::Patched));
  EXPECT_EQ(result.payload.at("b").state, static_cast<int>(PatchState::NotPatched));
  EXPECT_TRUE(log.Contains("Skipping scan for architecture [X64]"));
  EXPECT_TRUE(log.Contains("Patch scan error: [c] [17, \"Download failed\"]"));
  // Counts exact call strings, giving one direct and one library-id detect for b and no library-id
  // detect for c.
  const auto count = [&](const std::string& call) { return std::count(sdk_->calls.begin(), sdk_->calls.end(), call); };
  EXPECT_EQ(count("detect:b:X86"), 1);
  EXPECT_EQ(count("detect:lib-b:X86"), 1);
  EXPECT_EQ(count("detect:lib-c:X86"), 0);
}

TEST_F(CatalogAdaptorTest, InitialisationFailureAbortAndEmptyInput) {
  // Empty scans and applies succeed without touching the SDK, not even Initialize.
  EXPECT_EQ(Adaptor().Scan({}).code, 0);
  EXPECT_TRUE(Adaptor().Apply({}).payload.empty());
  EXPECT_TRUE(sdk_->calls.empty());

  sdk_->initialize = tl::make_unexpected(Err(1, "PowerShell 4.0 below minimum 5.1"));
  const auto failed = Adaptor().Scan({{"a", MakeCatalogPatch("a")}});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.message, "Failed to initialize Catalog patch engine: PowerShell 4.0 below minimum 5.1");
  // The init failure must also leave a distress entry as the newest item in the monitor's list.
  EXPECT_EQ(DistressMonitor::Instance().List(2).back().code, "KELTO_CATALOG_INIT_FAILED");

  sdk_->initialize = {};
  // With the agent flag cleared, both Scan and Download return the abort result before doing any
  // work.
  agentAlive.store(false);
  const auto aborted = Adaptor().Scan({{"a", MakeCatalogPatch("a")}});
  EXPECT_EQ(aborted.code, 1);
  EXPECT_EQ(aborted.message, "Halvo execution was aborted");
  const auto download = Adaptor().Download({CatalogEntry(MakeCatalogPatch("a"))});
  EXPECT_EQ(download, (DownloadResult{1, "Halvo execution was aborted", 0, 0, 0}));
}

// ---- fetch chain ----

TEST_F(CatalogAdaptorTest, EverythingFailingTriesFourTransfersInOrderWithTwoFailureRecords) {
  auto& adaptor = Adaptor();
  // Starting on the cache-node client means a full failure walks both clients, each trying the
  // vendor URL and then the hosted URL.
  adaptor.SetHttpClient(cacheNode_);
  sdk_->url = {{"p", Url("http://127.0.0.1/hosted.exe")}};
  const auto result = adaptor.GetInstaller(MakeCatalogPatch("p"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), PatchError(17, "Download failed"));
  // Per client: vendor transfer, failure record, cookie request, hosted transfer; the cache node
  // goes first, then direct, and the hosted transfers get no failure record of their own.
  EXPECT_THAT(journal_, ElementsAre("cache:http://127.0.0.1/vendor.exe", "record:CacheNode", "cookie",
                                    "cache:http://127.0.0.1/hosted.exe", "direct:http://127.0.0.1/vendor.exe",
                                    "record:DirectDownload", "cookie", "direct:http://127.0.0.1/hosted.exe"));
  // The cache-node pass asks for a cookie with offset 300 and the direct pass with offset 60.
  EXPECT_THAT(cookies_->preExpire, ElementsAre(300, 60));
  ASSERT_EQ(cookies_->failures.size(), 2u);
  EXPECT_EQ(cookies_->failures[0].http_status_code, 404);
  EXPECT_EQ(cookies_->failures[0].error_message, "HTTP 404");
  EXPECT_EQ(cookies_->failures[0].failed_url, "http://127.0.0.1/vendor.exe");
  EXPECT_EQ(cookies_->failures[0].patch_id, "p");
  // Only the hosted transfer carries the cookie; the vendor transfer sends none and passes flags
  // 2.
  EXPECT_EQ(cacheNode_->calls[1].cookie, "cookie-1");
  EXPECT_EQ(cacheNode_->calls[0].cookie, "");
  EXPECT_EQ(cacheNode_->calls[0].flags, 2);
}

TEST_F(CatalogAdaptorTest, HostedFallbackNeedsAHostedUrlPatchHostingAndACookie) {
  // Each row removes one precondition for the hosted fallback and gives the journal that results.
  struct Row {
    std::string name;
    std::string hosted;
    bool hosting;
    bool cookie;
    std::vector<std::string> journal;
  };
  // Without a hosted URL or with hosting off, nothing follows the vendor failure; with no cookie,
  // the failure is recorded and a cookie requested, but no hosted transfer follows.
  const Row rows[] = {
      {"no hosted url", "", true, true, {"direct:http://127.0.0.1/vendor.exe"}},
      {"hosting off", "http://127.0.0.1/h.exe", false, true, {"direct:http://127.0.0.1/vendor.exe"}},
      {"no cookie", "http://127.0.0.1/h.exe", true, false,
       {"direct:http://127.0.0.1/vendor.exe", "record:DirectDownload", "cookie"}},
  };
  for (const auto& row : rows) {
    journal_.clear();
    cookies_->cookie = row.cookie ? std::optional<std::string>("c") : std::nullopt;
    sdk_->url = {{"p", Url(row.hosted)}};
    test::LogCapture log;
    // The default direct client is used in every row, and every row expects the "Caching not
    // enabled" line for the patch.
    EXPECT_FALSE(Adaptor(row.hosting).GetInstaller(MakeCatalogPatch("p")).has_value()) << row.name;
    EXPECT_EQ(journal_, row.journal) << row.name;
    EXPECT_TRUE(log.Contains("Caching not enabled. Continue without caching... | Title p")) << row.name;
    EXPECT_EQ(log.Contains("Cookie acquisition failed"), !row.cookie) << row.name;
  }
}

TEST_F(CatalogAdaptorTest, UnverifiedOrMissingFilesAreRejectedAndTheChainGoesOn) {
  sdk_->url = {{"p", Url("http://127.0.0.1/h.exe")}};
  auto& adaptor = Adaptor();
  adaptor.SetHttpClient(cacheNode_);
  // The cache-node vendor transfer succeeds but fails verification; the hosted transfer reports
  // success with no file; the direct vendor transfer finally delivers.
  cacheNode_->answers = {{.success = true, .code = 200, .verified = false, .writeFile = true},
                         {.success = true, .code = 200, .verified = true, .writeFile = false}};
  direct_->answers = {{.success = true, .code = 200, .verified = true, .writeFile = true}};
  test::LogCapture log;
  const auto result = adaptor.GetInstaller(MakeCatalogPatch("p"));
  ASSERT_TRUE(result.has_value());
  // The accepted installer ends up directly in the patches directory under the catalog's name, not
  // inside the per-run fetch folder.
  EXPECT_EQ(result->path, Patches() / "setup.exe");
  EXPECT_TRUE(log.Contains("Hash verification failed | patch='Title p' downloader='CacheNode'"));
  EXPECT_TRUE(log.Contains("Downloaded file missing | patch='Title p' downloader='CacheNode'"));
  // Only the hash failure is recorded, with status code 1; the missing-file rejection adds no
  // failure record.
  ASSERT_EQ(cookies_->failures.size(), 1u);
  EXPECT_EQ(cookies_->failures[0].http_status_code, 1);
  EXPECT_EQ(cookies_->failures[0].error_message, "Hash verification failed");
  EXPECT_TRUE(std::filesystem::exists(result->path));
  // Cleanup of a freshly fetched installer deletes the file.
  adaptor.RunInstallerCleanup(*result);
  EXPECT_FALSE(std::filesystem::exists(result->path));
}

// Catalog URLs may carry credentials; every line that shows one shows it masked.
TEST_F(CatalogAdaptorTest, UrlCredentialsNeverReachTheLog) {
  using Answer = FakeHttpClient::Answer;
  // Each row scripts both clients and lists log lines that must each appear with the URL
  // credentials shown as "***:***".
  struct Row {
    const char* why;
    bool cookie;
    std::deque<Answer> cacheNode;
    std::deque<Answer> direct;
    std::vector<std::string> lines;  // each showing a URL, masked
  } rows[] = {
      {"every transfer fails", true, {}, {},
       {"Found URL [http://***:***@[::1]/vendor.exe | abc123] for update Title p",
        "Download failed | patch='Title p' downloader='CacheNode' url='http://***:***@[::1]/vendor.exe'",
        "Attempting hosted URL fallback | patch='Title p' downloader='CacheNode' hosted_url='http://***:***@_h.invalid/h.exe'",
        "Download failed | patch='Title p' downloader='CacheNode' url='http://***:***@_h.invalid/h.exe'"}},
      {"no cookie", false, {}, {},
       {"Cookie acquisition failed | patch='Title p' downloader='CacheNode' hosted_url='http://***:***@_h.invalid/h.exe'"}},
      {"unverified, missing, then verified", true,
       {{.success = true, .code = 200, .verified = false, .writeFile = true},
        {.success = true, .code = 200, .verified = true, .writeFile = false}},
       {{.success = true, .code = 200, .verified = true, .writeFile = true}},
       {"Hash verification failed | patch='Title p' downloader='CacheNode' url='http://***:***@[::1]/vendor.exe'",
        "Downloaded file missing | patch='Title p' downloader='CacheNode' url='http://***:***@_h.invalid/h.exe'",
        "Installer downloaded and verified | patch='Title p' downloader='DirectDownload' "
        "url='http://***:***@[::1]/vendor.exe'"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    // Passwords typed with blanks, '#', '?' and '/' before their '@'.
    sdk_->url = {{"p", InstallerUrl{"http://user:vendor pw#x@[::1]/vendor.exe", "http://user:hosted/p w?x@_h.invalid/h.exe",
                                    "abc123", "setup.exe", true}}};
    cookies_->cookie = row.cookie ? std::optional<std::string>("c") : std::nullopt;
    // A previous row's download may have stored the installer in the cache, which would let
    // GetInstaller skip every transfer.
    cache_->contents.clear();
    test::LogCapture log;
    auto& adaptor = Adaptor();
    adaptor.SetHttpClient(cacheNode_);
    cacheNode_->answers = row.cacheNode;
    direct_->answers = row.direct;
    adaptor.GetInstaller(MakeCatalogPatch("p"));
    for (const auto& line : row.lines) EXPECT_TRUE(log.Contains(line)) << line << "\n" << log.Text();
    // The scripts are queued again because GetInstaller consumed them; the Download stage then
    // runs the same scenario.
    cacheNode_->answers = row.cacheNode;
    direct_->answers = row.direct;
    adaptor.Download({CatalogEntry(MakeCatalogPatch("p"))});
    EXPECT_TRUE(log.Contains("Found URL [http://***:***@[::1]/vendor.exe | abc123] for download Title p")) << log.Text();
    // Fragments of both passwords must be absent from the whole log, whatever path the run took.
    EXPECT_FALSE(log.Contains("vendor pw")) << log.Text();
    EXPECT_FALSE(log.Contains("p w?x")) << log.Text();
  }
}

TEST_F(CatalogAdaptorTest, ForcedVendorFailureSkipsTheVendorTransferButNotTheHostedOne) {
  // With the QA flag set, no vendor transfer is made; a failure is recorded with code 1 and the
  // flag's message, then the hosted URL is fetched.
  settings_->forceVendorFailure = true;
  sdk_->url = {{"p", Url("http://127.0.0.1/h.exe")}};
  direct_->answers = {{.success = true, .code = 200, .verified = true, .writeFile = true}};
  const auto result = Adaptor().GetInstaller(MakeCatalogPatch("p"));
  ASSERT_TRUE(result.has_value());
  EXPECT_THAT(journal_, ElementsAre("record:DirectDownload", "cookie", "direct:http://127.0.0.1/h.exe"));
  EXPECT_EQ(cookies_->failures[0].error_message, "Vendor download forced to fail by QA test flag");
  EXPECT_EQ(cookies_->failures[0].http_status_code, 1);
}

TEST_F(CatalogAdaptorTest, InstallerNamesThatLeaveTheWorkingFolderAreRefused) {
  // Parent references, absolute paths, subfolders, ".." and the empty name are refused before any
  // transfer, so the journal stays empty.
  for (const std::string name : {"../evil.exe", "/etc/passwd", "sub/setup.exe", "..", ""}) {
    journal_.clear();
    auto info = Url();
    info.installer_name = name;
    sdk_->url = {{"p", info}};
    direct_->answers = {{.success = true, .code = 200, .verified = true, .writeFile = false}};
    EXPECT_FALSE(Adaptor().GetInstaller(MakeCatalogPatch("p")).has_value()) << name;
    EXPECT_TRUE(journal_.empty()) << name;
  }
}

TEST_F(CatalogAdaptorTest, InstallTimeUsesThePreDownloadCacheFirst) {
  sdk_->url = {{"p", Url()}};
  // A (sha, id) entry in the cache makes GetInstaller take the cached file without any transfer or
  // cookie request.
  cache_->contents.insert({"abc123", "p"});
  auto& adaptor = Adaptor();
  const auto cached = adaptor.GetInstaller(MakeCatalogPatch("p"));
  ASSERT_TRUE(cached.has_value());
  EXPECT_TRUE(journal_.empty());
  // Cleanup of a cached installer deletes the copy and asks the cache to remove the patch's files.
  adaptor.RunInstallerCleanup(*cached);
  EXPECT_FALSE(std::filesystem::exists(cached->path));
  EXPECT_THAT(cache_->calls, ElementsAre("get:p", "remove:p"));
  // Recorded but unusable: fetched afresh.
  cache_->getAnswer = false;
  direct_->answers = {{.success = true, .code = 200, .verified = true, .writeFile = true}};
  const auto fetched = adaptor.GetInstaller(MakeCatalogPatch("p"));
  ASSERT_TRUE(fetched.has_value());
  EXPECT_EQ(fetched->path, Patches() / "setup.exe");
}

// ---- apply ----

TEST_F(CatalogAdaptorTest, ApplyOutcomesBecomeResultsWithProviderData) {
  sdk_->url = {{"ok", Url()}, {"reboot", Url()}, {"lib-retry", Url()}, {"fails", Url()}};
  // "retry" is found only under its library id "lib-retry", and "nourl" has no installer URL at
  // all, so it ends with error 13.
  sdk_->apply = {{"ok", 1}, {"reboot", 2}, {"lib-retry", 1}, {"fails", tl::make_unexpected(Err(21, "Application running"))}};
  // The repeated "ok" finds no installer left to fetch, so its outcome differs from the first.
  direct_->answers.assign(4, {.success = true, .code = 200, .verified = true, .writeFile = true});
  // forceTerminate on the first entry must arrive as the SDK's force flag on the first Apply call.
  auto forced = MakeCatalogPatch("ok");
  forced.forceTerminate = true;
  const std::vector<PatchReportEntry> entries = {
      CatalogEntry(forced),                    CatalogEntry(MakeCatalogPatch("reboot")),
      CatalogEntry(MakeCatalogPatch("retry")), CatalogEntry(MakeCatalogPatch("fails")),
      CatalogEntry(MakeCatalogPatch("nourl")), CatalogEntry(MakeCatalogPatch("ok"))};
  test::LogCapture log;
  const auto result = Adaptor().Apply(entries);
  EXPECT_EQ(result.code, 0);
  // Six entries yield five results because the repeated "ok" adds no second entry.
  ASSERT_EQ(result.payload.size(), 5u);
  const auto& ok = result.payload.at("ok");
  EXPECT_EQ(ok.status, 4) << "the first result of a repeated id stays";
  EXPECT_EQ(ok.error.code, 0);
  EXPECT_FALSE(ok.rebootRequired);
  EXPECT_EQ(ok.timestamp, "1700000000000");
  // Success results carry an empty errorCodes list; failures list the error code as a string under
  // both code and key.
  EXPECT_EQ(ok.providerData->ToJson(), nlohmann::json::parse(R"({"errorCodes":[]})"));
  EXPECT_TRUE(result.payload.at("reboot").rebootRequired);
  EXPECT_EQ(result.payload.at("retry").status, 4);
  const auto& fails = result.payload.at("fails");
  EXPECT_EQ(fails.status, 5);
  EXPECT_EQ(fails.error, Err(21, "Application running"));
  EXPECT_EQ(fails.providerData->ToJson()["errorCodes"][0]["code"], "21");
  EXPECT_EQ(fails.providerData->ToJson()["errorCodes"][0]["key"], "21");
  EXPECT_EQ(result.payload.at("nourl").error.code, 13);
  EXPECT_NE(result.payload.at("nourl").error.code, 0);
  EXPECT_TRUE(log.Contains("Failure to install patch [Title fails] Error [21 Application running]"));
  EXPECT_TRUE(log.Contains("Installing [Install|ok|Title ok]"));
  EXPECT_EQ(sdk_->forceClose.front(), true);
  // Every fetched installer is gone once its patch is done.
  EXPECT_FALSE(std::filesystem::exists(Patches() / "setup.exe"));
}

TEST_F(CatalogAdaptorTest, ApplyThatThrowsFailsOnePatchAndRemovesItsInstaller) {
  sdk_->url = {{"p", Url()}};
  // The thrown exception becomes this patch's error, with code 1 and the exception's text, and its
  // installer is still deleted.
  sdk_->applyThrows = true;
  direct_->answers = {{.success = true, .code = 200, .verified = true, .writeFile = true}};
  const auto result = Adaptor().Apply({CatalogEntry(MakeCatalogPatch("p"))});
  EXPECT_EQ(result.payload.at("p").error, Err(1, "script runner broke"));
  EXPECT_FALSE(std::filesystem::exists(Patches() / "setup.exe"));
}

TEST_F(CatalogAdaptorTest, ApplyStopsBetweenPatchesWhenTheAgentGoes) {
  sdk_->url = {{"a", Url()}, {"b", Url()}, {"c", Url()}};
  sdk_->apply = {{"a", 1}, {"b", 1}, {"c", 1}};
  // Clearing the agent flag during a's apply lets a's result stand while the check before the next
  // patch stops the loop.
  sdk_->onApply = [] { agentAlive.store(false); };
  direct_->answers.assign(3, {.success = true, .code = 200, .verified = true, .writeFile = true});
  const auto result = Adaptor().Apply(
      {CatalogEntry(MakeCatalogPatch("a")), CatalogEntry(MakeCatalogPatch("b")), CatalogEntry(MakeCatalogPatch("c"))});
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(result.message, "Halvo execution was aborted");
  ASSERT_EQ(result.payload.size(), 1u);
  EXPECT_EQ(result.payload.at("a").status, 4);
  EXPECT_EQ(std::count(sdk_->calls.begin(), sdk_->calls.end(), "apply:b"), 0);
}

TEST_F(CatalogAdaptorTest, FailedInstallerCleanupIsLoggedAndLeavesTheResult) {
  struct Row {
    std::function<void()> fault;
    std::string line;
  };
  // One row throws a std::exception and one throws a non-std value; each must give a single
  // matching log line.
  const Row rows[] = {
      {[] { throw std::runtime_error("cache locked"); }, "Cleanup failed: cache locked"},
      {[] { throw 42; }, "Cleanup failed with unknown error"},
  };
  for (const auto& row : rows) {
    sdk_->url = {{"p", Url()}};
    sdk_->apply = {{"p", 2}};
    // The installer comes from the cache, so cleanup calls RemoveFiles, and the hook's throw
    // escapes there.
    cache_->contents = {{"abc123", "p"}};
    cache_->onRemove = row.fault;
    test::LogCapture log;
    const auto result = Adaptor().Apply({CatalogEntry(MakeCatalogPatch("p"))});
    EXPECT_EQ(log.Count(row.line), 1) << row.line;
    EXPECT_EQ(result.code, 0) << row.line;
    const auto& outcome = result.payload.at("p");
    EXPECT_EQ(outcome.status, 4) << row.line;
    EXPECT_EQ(outcome.error.code, 0) << row.line;
    // Apply outcome 2 sets rebootRequired, which survives the cleanup failure.
    EXPECT_TRUE(outcome.rebootRequired) << row.line;
  }
}

TEST_F(CatalogAdaptorTest, Office365HandlingModes) {
  struct Row {
    std::string name;
    bool applyResult;
    bool reboot;
    int mode;
    int status;
    std::int32_t code;
    bool scriptRuns;
  };
  // A successful office apply never runs the catalog script; after a failure, handling mode 2 runs
  // the script and reports status 4, while mode 0 reports status 5 with error code 1.
  const Row rows[] = {
      {"custom ok with reboot", true, true, 2, 4, 0, false},
      {"custom fails, CustomKeltoPM", false, false, 2, 4, 0, true},
      {"custom fails, Custom", false, false, 0, 5, 1, false},
  };
  for (const auto& row : rows) {
    // The office fake claims the patch, so its apply result and handling mode decide the outcome.
    office_->office365Patch = true;
    office_->applyResult = row.applyResult;
    office_->applySetsReboot = row.reboot;
    office_->handlingMode = row.mode;
    sdk_->calls.clear();
    sdk_->url = {{"o", Url()}};
    sdk_->apply = {{"o", 1}};
    direct_->answers = {{.success = true, .code = 200, .verified = true, .writeFile = true}};
    const auto result = Adaptor().Apply({CatalogEntry(MakeCatalogPatch("o"))});
    const auto& outcome = result.payload.at("o");
    EXPECT_EQ(outcome.status, row.status) << row.name;
    EXPECT_EQ(outcome.error.code, row.code) << row.name;
    EXPECT_EQ(outcome.rebootRequired, row.reboot) << row.name;
    EXPECT_EQ(std::count(sdk_->calls.begin(), sdk_->calls.end(), "apply:o"), row.scriptRuns ? 1 : 0) << row.name;
  }
}

// ---- download stage ----

TEST_F(CatalogAdaptorTest, DownloadStageCountsEachPatchAndGoesOnAfterAFailure) {
  // "nourl" has no URL, "cached" is already in the cache, and "manual" has status 2; only a and c
  // consume scripted transfers.
  sdk_->url = {{"a", Url()}, {"c", Url()}, {"cached", Url()}, {"old", Url()}};
  cache_->contents.insert({"abc123", "cached"});
  direct_->answers.assign(3, {.success = true, .code = 200, .verified = true, .writeFile = true});
  auto office = MakeCatalogPatch("office");
  const std::vector<PatchReportEntry> entries = {
      CatalogEntry(MakeCatalogPatch("a")), CatalogEntry(MakeCatalogPatch("nourl")),
      CatalogEntry(MakeCatalogPatch("c")), CatalogEntry(MakeCatalogPatch("cached")),
      CatalogEntry(MakeCatalogPatch("manual"), 2)};
  test::LogCapture log;
  const auto result = Adaptor().Download(entries);
  // The first failure's message is kept; traced, a and c count 2, nourl counts 1, and nothing is
  // deleted, while the cached and manual entries add to no count.
  EXPECT_EQ(result, (DownloadResult{1, "failed to obtain installer URL from catalog script.", 2, 1, 0}));
  EXPECT_TRUE(log.Contains("failed to obtain installer URL from catalog script. [Download|nourl|Title nourl]"));
  EXPECT_TRUE(log.Contains("[Download|cached|Title cached] patch already in the pre-download cache"));
  EXPECT_EQ(std::count(cache_->calls.begin(), cache_->calls.end(), "remove:cached"), 0);
  // After storing a fetched installer in the cache, the working copy is deleted.
  EXPECT_FALSE(std::filesystem::exists(Patches() / "setup.exe"));

  // A cached installer with another SHA-256 is replaced; the cache refusing the file is a failure.
  cache_->removable = 2;
  cache_->addAnswer = false;
  direct_->answers = {{.success = true, .code = 200, .verified = true, .writeFile = true}};
  const auto replaced = Adaptor().Download({CatalogEntry(MakeCatalogPatch("old"))});
  // Traced: nothing succeeds, the refused add counts 1, and the two files RemoveFiles reported are
  // counted as deleted.
  EXPECT_EQ(replaced, (DownloadResult{1, "failed to store file in pre-download cache.", 0, 1, 2}));
  EXPECT_FALSE(std::filesystem::exists(Patches() / "setup.exe"));

  // The cache refusing to drop the older copies is logged; nothing counts as deleted and the
  // download goes on.
  cache_->removeAnswer = false;
  cache_->addAnswer = true;
  direct_->answers = {{.success = true, .code = 200, .verified = true, .writeFile = true}};
  test::LogCapture refusedLog;
  const auto refused = Adaptor().Download({CatalogEntry(MakeCatalogPatch("old"))});
  // The download still succeeds and is stored, even though the older copies could not be removed.
  EXPECT_EQ(refused, (DownloadResult{0, "", 1, 0, 0}));
  EXPECT_EQ(refusedLog.Count("[Download|old|Title old] patch failed to remove old patches in cache"), 1);
  EXPECT_TRUE(cache_->contents.contains({"abc123", "old"}));

  office_->office365Patch = true;
  journal_.clear();
  // A patch claimed by the office fake is skipped outright: default result and no transfers.
  EXPECT_EQ(Adaptor().Download({CatalogEntry(office)}), DownloadResult{});
  EXPECT_TRUE(journal_.empty());
}

// Each stage first removes what killed runs left under working names in the working folder and
// in the script's answer folder (never a running run's files or other names), and fetches into
// a folder of its own, which goes when the stage ends.
TEST_F(CatalogAdaptorTest, EachStageClearsLeftoversOfKilledRunsAndFetchesIntoItsOwnFolder) {
  namespace fs = std::filesystem;
  // A hand-built work name with a fixed owner number stands for a killed run; live comes from
  // MakeWorkName for this process and must survive.
  const auto dead = std::string(work_names::kWorkNamePrefix) + "4194305-0123456789abcdef";
  const auto live = work_names::MakeWorkName();
  // The script's answer folder is taken as the parent of the URL output path.
  const auto answers = fs::path(paths_->GetUrlOutputPath()).parent_path();
  // The leftovers are a run folder holding a file, a run-prefixed script and a run-prefixed answer
  // file; the kept set has the live name, an unrelated name and the plain answer file.
  const std::vector<fs::path> leftovers{Patches() / dead, Patches() / (dead + "-0000.ps1"),
                                        answers / (dead + "-catalog-url-output.json")};
  const std::vector<fs::path> kept{Patches() / live, Patches() / "keep.exe", answers / "catalog-url-output.json"};
  // Replanted before every stage, since the previous stage removed the leftovers.
  const auto plant = [&] {
    test::WriteText(leftovers[0] / "setup.exe", "a killed run's installer");
    for (const auto& path : {leftovers[1], leftovers[2], kept[0], kept[1], kept[2]}) {
      test::WriteText(path, "x");
    }
  };
  sdk_->url = {{"a", Url()}};
  const auto fetchOnce = [&] {
    direct_->answers = {{.success = true, .code = 200, .verified = true, .writeFile = true}};
  };
  const std::vector<std::pair<const char*, std::function<void(CatalogPatcherAdaptor&)>>> stages{
      {"scan", [&](CatalogPatcherAdaptor& a) { a.Scan({{"a", MakeCatalogPatch("a")}}); }},
      {"download",
       [&](CatalogPatcherAdaptor& a) {
         fetchOnce();
         a.Download({CatalogEntry(MakeCatalogPatch("a"))});
       }},
      {"apply",
       [&](CatalogPatcherAdaptor& a) {
         // Without this, apply would reuse the copy the download stage stored, and no second fetch
         // would happen.
         cache_->contents.clear();  // nothing pre-downloaded: the apply fetches
         fetchOnce();
         a.Apply({CatalogEntry(MakeCatalogPatch("a"))});
       }},
  };
  for (const auto& [name, run] : stages) {
    plant();
    run(Adaptor());
    for (const auto& path : leftovers) EXPECT_FALSE(fs::exists(path)) << name << " " << path;
    for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << name << " " << path;
  }
  // Scan fetches nothing, so only download and apply transfer, each into its own subfolder of the
  // patches directory named for this process and gone by the stage's end.
  ASSERT_EQ(direct_->calls.size(), 2u);
  for (const auto& call : direct_->calls) {
    EXPECT_EQ(call.folder.parent_path(), Patches());
    EXPECT_EQ(work_names::WorkNameOwner(call.folder.filename().string()), static_cast<std::uint32_t>(::getpid()));
    EXPECT_FALSE(fs::exists(call.folder));
  }
  EXPECT_NE(direct_->calls[0].folder, direct_->calls[1].folder);
}

}  // namespace
}  // namespace halvo
