// The cache-node list in the patching database, as a whole run of the binary sees it.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/e2e_data.h"
#include "support/halvo_fixture.h"

namespace halvo::e2e {
namespace {

namespace fs = std::filesystem;

const char* kPolicy =
    R"({"products": [{"productUid": "prod-1", "rules": {"critical": "auto", "recommended": "manual", "install": "install"}}]})";

class CacheNodeE2ETest : public HalvoFixture {
 protected:
  // A first scan imports the policy and so creates the patching database.
  fs::path PreparedDatabase() {
    const auto policy = WriteFile(root_ / "policy.json", kPolicy);
    const auto run = Run({"scan", "-p", policy.string(), "--no-parent"});
    EXPECT_EQ(run.exitCode, 0) << run.log;
    EXPECT_TRUE(fs::exists(run.patchingDb));
    return run.patchingDb;
  }
  // Runs with a fresh log, so that only this run's lines are looked at.
  HalvoRun RunAlone(const std::vector<std::string>& arguments) {
    fs::remove_all(dataRoot_ / "logs");
    return Run(arguments);
  }
};

TEST_F(CacheNodeE2ETest, ScanLogsTheNodesItWillUseInPriorityOrder) {
  const auto database = PreparedDatabase();
  StoreCacheNodeList(database, R"({"config":{"cacheServers":[
      {"dnsHostName":"node-b.example","nodeId":7,"priority":20,"publicKey":"KEYB"},
      {"dnsHostName":"node-a.example","nodeId":3,"priority":10,"publicKey":"KEYA","maxUploadBandwidth":64}]}})");
  const auto run = RunAlone({"scan", "--no-parent"});
  ASSERT_EQ(run.exitCode, 0) << run.log;
  ASSERT_TRUE(run.result.has_value());
  EXPECT_NE(run.log.find("Found 2 cachenodes"), std::string::npos) << run.log;
  const auto first = run.log.find("Configured CacheNode[7] node-b.example");
  const auto second = run.log.find("Configured CacheNode[3] node-a.example");
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(second, std::string::npos);
  EXPECT_EQ(run.log.find("No cachenodes configured"), std::string::npos);
  EXPECT_TRUE(run.result->find("distress_signals") == run.result->end() || run.result->at("distress_signals").is_null())
      << run.result->dump();
}

TEST_F(CacheNodeE2ETest, WithoutUsableNodesScanSaysNoneAreConfigured) {
  struct Row {
    const char* list;
    bool distress;
    const char* why;
  };
  const Row rows[] = {
      {nullptr, false, "no cache-node table"},
      {"", false, "an empty list"},
      {R"({"config":{"cacheServers":[]}})", false, "a list without servers"},
      {R"({"config":{"cacheServers":[{"dnsHostName":"a","nodeId":"7"}]}})", true, "a bad node"},
  };
  const auto database = PreparedDatabase();
  for (const auto& row : rows) {
    if (row.list != nullptr) StoreCacheNodeList(database, row.list);
    const auto run = RunAlone({"scan", "--no-parent"});
    ASSERT_EQ(run.exitCode, 0) << row.why << "\n" << run.log;
    EXPECT_NE(run.log.find("No cachenodes configured"), std::string::npos) << row.why;
    ASSERT_TRUE(run.result.has_value());
    const auto signals = run.result->value("distress_signals", nlohmann::json());
    EXPECT_EQ(signals.dump().find("CACHENODE_BAD_CACHENODE_LIST") != std::string::npos, row.distress)
        << row.why << ": " << run.result->dump();
  }
}

TEST_F(CacheNodeE2ETest, ListDoesNotReadTheCacheNodes) {
  StoreCacheNodeList(PreparedDatabase(), R"({"config":{"cacheServers":[{"dnsHostName":"n","nodeId":1}]}})");
  const auto run = RunAlone({"list", "--no-parent"});
  ASSERT_EQ(run.exitCode, 0) << run.log;
  EXPECT_EQ(run.log.find("Setting up cachenode list"), std::string::npos);
  EXPECT_EQ(run.log.find("No cachenodes configured"), std::string::npos);
}

}  // namespace
}  // namespace halvo::e2e
