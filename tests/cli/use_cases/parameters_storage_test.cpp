/*
 * Tests the parameters storage over a real SQLite database made by db_builder in a temporary
 * folder, with a JSON policy-config file beside it. The helpers create the database, store a
 * policy or OS config for a division, and run raw SQL to damage stored rows. Make() then opens a
 * storage for kAgentDivision. The tests pin the error code and message for each way the policy or
 * OS config fails to open, read, hash, validate or parse. They also show that the policy is read
 * once and cached, while the OS config is re-verified on every call and proxy and cache-node rows
 * are read live.
 */
#include "cli/use_cases/parameters_storage.h"

#include <gtest/gtest.h>

#include "cli/halvo_paths.h"
#include "common/storage/db_builder.h"
#include "common/storage/db_local_storage.h"
#include "common/utility/db_migrator.h"
#include "common/utility/db_utils.h"
#include "common/utility/sha256_validator.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

#include <soci/soci.h>

#include <sstream>

namespace halvo {
namespace {

// Division every storage is made for; rows stored under another division fail validation.
constexpr const char* kAgentDivision = "5c1d0e7a-division";
// One product with one patch, uid "p1", which the parsed policy lists under provider 1.
constexpr const char* kPolicy = R"({"products": [{"productUid": "prod", "vendorName": "Adobe", "rules":
    {"critical": "auto", "recommended": "auto", "install": "install"}, "patches": [{"libraryName": "opswat",
    "uid": "p1", "patchType": "installer", "version": "1", "impact": "critical", "title": "Reader",
    "libraryPatchId": "L1", "releaseDate": "2024-01-01"}]}]})";
// The storage maps this to securityUpdateCritical 1 and securityUpdateUnassigned 2, as checked in
// the OS config test.
constexpr const char* kOsConfig = R"({"config": {"controlPatchManagement": {"updateConfig":
    {"securityUpdateCritical": "approve", "securityUpdateUnassigned": "manual"}}}})";

class ParametersStorageTest : public ::testing::Test {
 public:
  // folder_ is declared before paths_, so it exists when paths_ is built from it. The database
  // path and the policy-config path both come from paths_.
  ParametersStorageTest()
      : paths_(std::make_shared<HalvoPaths>((folder_ / "bin" / "halvo").wstring(), L"", (folder_ / "pd").wstring())) {}

  std::wstring DbPath() const { return paths_->PatchingDbPath(); }
  std::filesystem::path PolicyConfigFile() const { return db_utils::WidePath(paths_->PolicyConfigPath()); }

  // Each helper opens its own builder on the database file, so rows can be written after a storage
  // has been made.
  void Create() { ASSERT_TRUE(db_builder::MakeDBBuilder(DbPath())->CreateDatabase()); }
  void StorePolicy(const std::string& text, const std::string& division = kAgentDivision) {
    ASSERT_TRUE(db_builder::MakeDBBuilder(DbPath())->StorePolicy(text, division));
  }
  void StoreOsConfig(const std::string& text, const std::string& division = kAgentDivision) {
    ASSERT_TRUE(db_builder::MakeDBBuilder(DbPath())->StoreOsPatchingConfig(text, division));
  }
  // Runs the statements as a script on a separate session. Tests use it to corrupt text or hash
  // columns after a valid store, and to add rows to the agent's tables.
  void Sql(const std::string& statements) {
    soci::session session;
    db_utils::OpenSqlite(session, db_utils::WidePath(DbPath()));
    std::istringstream in(statements);
    db_migrator::ExecuteScript(session, in);
  }
  // forceClose is passed on to the storage. It shows up as forceTerminate on patches only when the
  // policy config file reads cleanly.
  std::unique_ptr<IParametersStorage> Make(bool forceClose = false) {
    return parameters_storage::MakeParametersStorage(db_local_storage::MakeDBLocalStorage(DbPath()), kAgentDivision,
                                                     paths_, forceClose);
  }

  test::TempFolder folder_;
  std::shared_ptr<HalvoPaths> paths_;
};

TEST_F(ParametersStorageTest, WithoutADatabaseEverythingIsEmpty) {
  auto storage = Make();
  // With no database file every getter still returns. The policy and OS config carry code 1, the
  // proxy is empty and the cache-node list is "".
  EXPECT_EQ(storage->GetSoftwarePolicy().error, PatchError(1, "Failed to open parameters storage."));
  EXPECT_EQ(storage->GetOsPatchingConfig().error, PatchError(1, "Failed to open parameters storage."));
  EXPECT_FALSE(storage->GetProxyConfig());
  EXPECT_EQ(storage->GetCacheNodeList(), "");
}

TEST_F(ParametersStorageTest, AValidPolicyIsReadOnceWithItsConfiguration) {
  Create();
  StorePolicy(kPolicy);
  test::WriteText(PolicyConfigFile(), R"({"ringSettings": {"enabled": true}})");
  test::LogCapture log;
  auto storage = Make(true);
  const auto& result = storage->GetSoftwarePolicy();
  ASSERT_EQ(result.error.code, 0) << result.error.message;
  // GetProvider(1) is keyed by patch uid.
  EXPECT_TRUE(result.policy.GetProvider(1).contains("p1"));
  EXPECT_TRUE(result.policy.IsRingSettingsEnabled());
  EXPECT_TRUE(result.policy.GetProvider(1).at("p1").forceTerminate) << "force-close turns on force-terminate";
  // The configuration file's text is logged, but the division the policy was stored for is not.
  EXPECT_TRUE(log.Contains("Configuration Policy: {\"ringSettings\""));
  EXPECT_FALSE(log.Contains(kAgentDivision)) << "the division id is never logged";

  // A policy imported later in the run is not seen.
  StorePolicy("{}");
  EXPECT_EQ(storage->GetSoftwarePolicy().error.code, 0);
  EXPECT_EQ(&storage->GetSoftwarePolicy(), &result);
}

TEST_F(ParametersStorageTest, AMissingPolicyConfigurationMeansAllSwitchesOff) {
  Create();
  StorePolicy(kPolicy);
  test::LogCapture log;
  auto storage = Make(true);
  ASSERT_EQ(storage->GetSoftwarePolicy().error.code, 0);
  // Without the config file every switch is off, force-terminate included, yet the policy itself
  // still loads with code 0.
  EXPECT_FALSE(storage->GetSoftwarePolicy().policy.GetProvider(1).at("p1").forceTerminate);
  EXPECT_TRUE(log.Contains("Error while reading policy config from json: Failed to open file ["));
}

TEST_F(ParametersStorageTest, ABadPolicyConfigurationIsLoggedAndTurnsEverySwitchOff) {
  Create();
  StorePolicy(kPolicy);
  struct Row {
    const char* text;
    const char* logged;
  } rows[] = {
      {"{}", "Error while reading policy config from json: Policy config is empty"},
      {R"({"ringSettings": {"enabled": "yes"}})", "type must be boolean, but is string"},
      {"{broken", "Error while reading policy config from json: [json.exception.parse_error"},
  };
  for (const auto& row : rows) {
    test::WriteText(PolicyConfigFile(), row.text);
    test::LogCapture log;
    auto storage = Make(true);
    // A bad config never fails the policy: the code stays 0 while both switches stay off.
    ASSERT_EQ(storage->GetSoftwarePolicy().error.code, 0) << row.text;
    EXPECT_FALSE(storage->GetSoftwarePolicy().policy.IsRingSettingsEnabled());
    EXPECT_FALSE(storage->GetSoftwarePolicy().policy.GetProvider(1).at("p1").forceTerminate) << row.text;
    EXPECT_TRUE(log.Contains(row.logged)) << row.text;
  }
}

TEST_F(ParametersStorageTest, PolicyErrorsCarryTheirCodesAndTexts) {
  const std::string valid = kPolicy;
  struct Row {
    const char* why;
    std::function<void(ParametersStorageTest&)> setUp;
    PatchError expected;
    // True only for rows that get past validation into parsing; those are the only ones that read
    // the config file.
    bool configRead;
  } rows[] = {
      {"no row", [](auto&) {}, PatchError(5, "Failed to validate json policy."), false},
      {"NULL text", [&](auto& t) { t.StorePolicy(valid); t.Sql("UPDATE third_party_policy SET policy_json = NULL;"); },
       PatchError(2, "Failed to read json policy."), false},
      {"NULL hash", [&](auto& t) { t.StorePolicy(valid); t.Sql("UPDATE third_party_policy SET policy_hash = NULL;"); },
       PatchError(3, "Failed to hash policy."), false},
      {"tampered text",
       [&](auto& t) { t.StorePolicy(valid); t.Sql("UPDATE third_party_policy SET policy_json = policy_json || ' ';"); },
       PatchError(5, "Failed to validate json policy."), false},
      {"other division", [&](auto& t) { t.StorePolicy(valid, "other-division"); },
       PatchError(5, "Failed to validate json policy."), false},
      {"empty text", [&](auto& t) { t.StorePolicy(""); }, PatchError(5, "Failed to validate json policy."), false},
      {"not JSON", [&](auto& t) { t.StorePolicy("{nope"); }, PatchError(4, "Failed to parse json policy."), true},
      {"empty policy", [&](auto& t) { t.StorePolicy("[]"); }, PatchError(4, "Failed to parse json policy."), true},
      {"unknown library",
       [&](auto& t) { t.StorePolicy(R"({"products": [{"productUid": "p", "rules": {"critical": "auto", "recommended": "auto", "install": "install"}, "patches": [{"uid": "x"}]}]})"); },
       PatchError(4, "Failed to parse json policy."), true},
      {"missing key",
       [&](auto& t) { t.StorePolicy(R"({"products": [{"productUid": "p"}]})"); },
       PatchError(4, "Failed to parse json policy."), true},
      // Read, logged or written out again, it would exhaust the stack.
      {"nested far too deep",
       [&](auto& t) {
         // 100,000 opening brackets then 100,000 closing ones form a document deeper than the
         // parser accepts. It ends as a parse error, code 4, with the depth message.
         t.StorePolicy(R"({"products": [], "extra": )" + std::string(100'000, '[') + std::string(100'000, ']') + "}");
       },
       PatchError(4, "Failed to parse json policy."), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    // Each row starts from a fresh database, so no row sees another row's policy.
    std::filesystem::remove(db_utils::WidePath(DbPath()));
    Create();
    row.setUp(*this);
    // A readable config is written for every row, so the log line reflects only whether reading
    // reached the config step.
    test::WriteText(PolicyConfigFile(), "{\"a\": 1}");
    test::LogCapture log;
    auto storage = Make();
    EXPECT_EQ(storage->GetSoftwarePolicy().error, row.expected);
    // Whatever the error, the policy is left with no products.
    EXPECT_TRUE(storage->GetSoftwarePolicy().policy.GetProducts().empty());
    EXPECT_EQ(log.Contains("Configuration Policy: "), row.configRead);
    if (row.expected.code == 4) {
      EXPECT_TRUE(log.Contains("Error while reading patches from json: "));
    }
    if (std::string_view(row.why) == "nested far too deep") {
      EXPECT_TRUE(log.Contains("Error while reading patches from json: The document is nested deeper than ")) << log.Text();
    }
  }
}

// A policy imported from a file earlier in the same run is read back without a second digest;
// the stored row is still trusted only while it holds the text and hash that import stored.
TEST_F(ParametersStorageTest, APolicyImportedInThisRunIsTrustedOnlyAsStored) {
  const std::string other =
      R"({"products": [{"productUid": "other", "rules": {"critical": "auto", "recommended": "auto", "install": "install"}}]})";
  // The hash is taken over the text together with the agent division, so this replacement row
  // stays valid for kAgentDivision.
  const std::string otherHash = sha256_validator::StringSha256(other, kAgentDivision);
  struct Row {
    const char* why;
    std::string division;  // of the import
    std::string sql;       // run on the database after the import
    int code;
    const char* product;  // the product read, for code 0
  } rows[] = {
      {"as imported", kAgentDivision, "", 0, "prod"},
      {"text changed", kAgentDivision, "UPDATE third_party_policy SET policy_json = policy_json || ' ';", 5, ""},
      {"hash changed", kAgentDivision, "UPDATE third_party_policy SET policy_hash = upper(policy_hash);", 5, ""},
      {"another document with its own hash", kAgentDivision,
       "UPDATE third_party_policy SET policy_json = '" + other + "', policy_hash = '" + otherHash + "';", 0, "other"},
      {"imported for another division", "other-division", "", 5, ""},
  };
  // The same file is imported for every row; only the division and the SQL run afterwards differ.
  const auto file = folder_ / "policy.json";
  test::WriteText(file, kPolicy);
  // A trailing space in the text, or upper() on the stored hash, both give code 5, so the stored
  // hash string must match exactly. A replacement document with its own correct hash is accepted
  // and read.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    std::filesystem::remove(db_utils::WidePath(DbPath()));
    Create();
    // The import succeeds for "other-division", but a storage made for kAgentDivision then rejects
    // the row with code 5.
    ASSERT_TRUE(db_builder::MakeDBBuilder(DbPath())->ImportPolicyFromFile(file.string(), row.division));
    if (!row.sql.empty()) Sql(row.sql);
    // The first storage finds the import of this run; a later one digests the text again.
    for (int read = 0; read < 2; ++read) {
      // Two fresh storages per row must agree: the first relies on this run's import, the second
      // digests the text again.
      auto storage = Make();
      const auto& result = storage->GetSoftwarePolicy();
      EXPECT_EQ(result.error.code, row.code) << read;
      if (row.code == 0) {
        EXPECT_TRUE(result.policy.GetProducts().contains(row.product)) << read;
      }
    }
  }
}

TEST_F(ParametersStorageTest, OsConfigurationIsVerifiedOnEveryCall) {
  Create();
  auto storage = Make();
  // With the database created but no config stored, the OS config fails validation with code 17.
  EXPECT_EQ(storage->GetOsPatchingConfig().error, PatchError(17, "Failed to validate json OS config."));

  StoreOsConfig(kOsConfig);
  test::LogCapture log;
  // The storage was made before the config was stored, yet this call sees it, so the OS config is
  // not cached.
  auto result = storage->GetOsPatchingConfig();
  ASSERT_EQ(result.error.code, 0);
  EXPECT_EQ(result.config.securityUpdateCritical, 1);
  EXPECT_EQ(result.config.securityUpdateUnassigned, 2);
  storage->GetOsPatchingConfig();
  // Both calls log the config, showing that each one reread it.
  EXPECT_EQ(log.Count("OS Patching config: "), 2);

  struct Row {
    const char* sql;
    PatchError expected;
  } rows[] = {
      {"UPDATE os_patching_config SET os_patching_config_json = NULL;", PatchError(8, "Failed to read json OS config.")},
      {"UPDATE os_patching_config SET os_patching_config_hash = NULL;", PatchError(9, "Failed to read hash OS config.")},
      {"UPDATE os_patching_config SET os_patching_config_hash = 'x';",
       PatchError(17, "Failed to validate json OS config.")},
  };
  // Each row restores a valid config, then damages one column. NULL text gives 8, a NULL hash 9,
  // and a wrong hash 17.
  for (const auto& row : rows) {
    StoreOsConfig(kOsConfig);
    Sql(row.sql);
    EXPECT_EQ(storage->GetOsPatchingConfig().error, row.expected) << row.sql;
  }
  // These store and validate, but fail to parse, all with code 16 and empty overrides. The last
  // one has a number where a string rule is expected.
  for (const char* text : {R"({"config": {}})", "{}", "[1,", R"({"config": {"controlPatchManagement": {"updateConfig":
        {"securityUpdateCritical": 1, "securityUpdateUnassigned": "manual"}}}})"}) {
    StoreOsConfig(text);
    test::LogCapture parseLog;
    const auto bad = storage->GetOsPatchingConfig();
    EXPECT_EQ(bad.error, PatchError(16, "Failed to parse json OS config.")) << text;
    EXPECT_TRUE(parseLog.Contains("Error while reading OS patching config from json: ")) << text;
    EXPECT_TRUE(bad.config.patchOverrides.empty());
  }
}

TEST_F(ParametersStorageTest, CacheNodesAndProxyComeFromTheAgentsTables) {
  Create();
  auto storage = Make();
  EXPECT_EQ(storage->GetCacheNodeList(), "");
  EXPECT_FALSE(storage->GetProxyConfig());
  // cache_nodes is created here, while PROXY_CONFIG already exists after Create(). The storage
  // made earlier returns the new values, so both are read on each call.
  Sql("CREATE TABLE cache_nodes (cachenodelist text);\nINSERT INTO cache_nodes VALUES ('{\"x\":1}');\n"
      "INSERT INTO PROXY_CONFIG (host, port, username, password) VALUES ('h', 8080, 'u', 'p');");
  EXPECT_EQ(storage->GetCacheNodeList(), "{\"x\":1}");
  const auto proxy = storage->GetProxyConfig();
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->host, "h");
  EXPECT_EQ(proxy->port, 8080);
}

}  // namespace
}  // namespace halvo
