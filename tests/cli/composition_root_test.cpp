/*
 * Tests CompositionRoot, which builds a run's services from a program path and a CliRequest,
 * against a test drive whose registry holds a division id. Root fills the request straight from a
 * few known argument strings instead of the parser, with Scan as the default command. The tests
 * cover which engines the provider map holds for each command and option, that getters hand back
 * shared objects, the order engines are built in, the one install folder every consumer uses, and
 * how the endpoint and division id choose between the working and the disabled cookie service and
 * transport, including how requests are signed.
 */
#include "cli/composition_root.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/halvo_paths.h"
#include "common/data/patch_types.h"
#include "common/downloaders/cachenode/listener_session.h"
#include "common/downloaders/curl_http_client.h"
#include "common/settings/settings.h"
#include "common/utility/crypto.h"
#include "patchers/patcher.h"
#include "cookie_service_standin.h"
#include "infrastructure/transport/grpc/grpc_transport_client.h"
#include "services/cookie/cookie_service.h"
#include "services/cookie/disabled_cookie_service.h"
#include "support/log_capture.h"
#include "support/test_drive.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;

class CompositionRootTest : public testing::Test {
 protected:
  void SetUp() override {
    // Both registry views get the division id, so it is found whichever view is read; the value is
    // a JSON string, hence the inner quotes.
    drive_.SetRegistryValue("Software\\WOW6432Node\\KeltoRMM LLC\\KeltoRMMAgent\\Server", "DivisionUID", "\"div-1\"");
    drive_.SetRegistryValue("Software\\KeltoRMM LLC\\KeltoRMMAgent\\Server", "DivisionUID", "\"div-1\"");
    // The program lives outside the fixed agent data folder.
    programPath_ = (drive_.Root() / "tools" / "halvo").string();
  }

  // Later command words override earlier ones and unknown strings are ignored; substr(11) drops
  // the prefix, since both "--endpoint=" and "--mon-time=" are 11 characters long.
  CompositionRoot Root(std::vector<std::string> arguments) {
    CliRequest request;
    request.command = CommandType::Scan;
    for (const auto& argument : arguments) {
      if (argument == "upgrade") request.command = CommandType::Upgrade;
      if (argument == "apply") request.command = CommandType::Apply;
      if (argument == "list") request.command = CommandType::List;
      if (argument == "--enable-winget") request.app.enableWinget = true;
      if (argument == "--enable-keltowpm") request.app.enableKeltoWpm = true;
      if (argument == "--install-as-user") request.app.installAsUser = true;
      if (argument.starts_with("--endpoint=")) request.app.endpoint = argument.substr(11);
      if (argument.starts_with("--mon-time=")) request.monTime = std::stoll(argument.substr(11));
    }
    return CompositionRoot(programPath_, request);
  }

  test::TestDrive drive_;
  std::string programPath_;
};

// The ids in the map's own iteration order, which is the order the rows list them in.
std::vector<int> Keys(const ProviderMap& map) {
  std::vector<int> keys;
  for (const auto& [id, engine] : map) keys.push_back(id);
  return keys;
}

TEST_F(CompositionRootTest, TheProviderMapFollowsTheCommandAndOptions) {
  struct Row {
    std::vector<std::string> arguments;
    std::vector<int> ids;
  };
  // Ids 3 and 4 appear only with their enabling options; upgrade alone gives an empty map, and
  // --install-as-user drops the optional engines, emptying the map for upgrade.
  const Row rows[] = {
      {{"scan"}, {1, 2}},
      {{"scan", "--enable-winget"}, {1, 2, 3}},
      {{"scan", "--enable-keltowpm"}, {1, 2, 4}},
      {{"apply", "--install-as-user", "--enable-winget", "--enable-keltowpm"}, {1, 2}},
      {{"upgrade"}, {}},
      {{"upgrade", "--enable-winget"}, {3}},
      {{"upgrade", "--enable-winget", "--install-as-user"}, {}},
      {{"upgrade", "--enable-winget", "--enable-keltowpm"}, {3}},
  };
  for (const auto& row : rows) {
    auto root = Root(row.arguments);
    EXPECT_EQ(Keys(root.GetProviderMap()), row.ids) << row.arguments.size();
  }
}

// Each getter returns the same object every time. The provider map comes back as a new copy on
// each call (different addresses), yet it holds the same engine objects.
TEST_F(CompositionRootTest, EachServiceIsMadeOnceAndShared) {
  auto root = Root({"scan", "--enable-keltowpm"});
  EXPECT_EQ(root.GetSettings().get(), root.GetSettings().get());
  EXPECT_EQ(root.GetHalvoPaths().get(), root.GetHalvoPaths().get());
  EXPECT_EQ(root.GetParametersStorage().get(), root.GetParametersStorage().get());
  const auto first = root.GetProviderMap();
  const auto second = root.GetProviderMap();
  EXPECT_NE(&first, &second);
  for (const auto& [id, engine] : first) EXPECT_EQ(engine.get(), second.at(id).get()) << id;
  EXPECT_EQ(root.GetHalvoCLI().get(), root.GetHalvoCLI().get());
}

// The order is read from where each construction line appears in the log; the "Patch hosting
// enabled" line marks when the catalog is built, after all three engines.
TEST_F(CompositionRootTest, EnginesAreMadeInTheOrderOpswatKeltoWpmWingetCatalog) {
  test::LogCapture log;
  auto root = Root({"scan", "--enable-keltowpm", "--enable-winget"});
  root.GetProviderMap();
  const auto text = log.Text();
  const auto opswat = text.find("The [opswat] patcher was constructed");
  const auto wpm = text.find("The [keltowpm] patcher was constructed");
  const auto winget = text.find("The [winget] patcher was constructed");
  const auto catalog = text.find("Patch hosting enabled: false");
  ASSERT_NE(catalog, std::string::npos);
  EXPECT_LT(opswat, wpm);
  EXPECT_LT(wpm, winget);
  EXPECT_LT(winget, catalog);
}

// The agent writes its install folder in Windows form; an absolute path of this machine is
// taken as it stands. Either way every consumer finds the same folder.
TEST_F(CompositionRootTest, EveryConsumerTakesTheInstallFolderFromOnePlace) {
  // The folder every consumer must arrive at, whichever form the setting takes.
  const auto folder = drive_.Root() / "Program Files (x86)" / "KeltoRMM";
  const auto bundle = drive_.WriteFile("Program Files (x86)/KeltoRMM/keltormm-curl-ca-bundle.crt", "ca");
  for (const std::string setting : {std::string(R"(C:\Program Files (x86)\KeltoRMM)"), folder.string()}) {
    SCOPED_TRACE(setting);
    // The setting is stored as a JSON string, as the agent writes it.
    drive_.SetRegistryValue("Software\\WOW6432Node\\KeltoRMM LLC\\KeltoRMMAgent", "Location",
                            nlohmann::json(setting).dump());
    // Without clearing the settings cache, the second pass would still see the value read in the
    // first.
    settings::testing::ResetCache();
    test::LogCapture log;
    auto root = Root({"scan", "--endpoint=dns:///patching.example.test:443"});
    EXPECT_EQ(fs::path(root.GetHalvoPaths()->AgentInstallPath()), folder);

    // The HTTP client downloads directly, not through a cache node, and trusts the CA bundle found
    // in the install folder.
    auto* client = dynamic_cast<CurlHttpClient*>(root.GetCurlClient().get());
    ASSERT_NE(client, nullptr);
    EXPECT_FALSE(client->IsCacheNodeClient());
    EXPECT_EQ(client->GetDownloadSource(), DownloadSource::DirectDownload);
    EXPECT_EQ(client->CaBundlePath(), bundle.string());
    EXPECT_EQ(root.GetCurlClient().get(), client);

    // Building the CLI sets the cache-node CA file, a process-wide value; it is cleared after the
    // loop so later tests do not inherit it.
    root.GetHalvoCLI();
    EXPECT_EQ(cachenode::CertificateAuthorityFile(), bundle.string());
    // The transport's TLS channel is made at once and names the bundle it trusts.
    ASSERT_NE(dynamic_cast<GrpcTransportClient*>(root.GetTransportClient().get()), nullptr);
    EXPECT_TRUE(log.Contains("Using CA certificate file at " + bundle.string())) << log.Text();
  }
  cachenode::SetCertificateAuthorityFile({});
}

// With no endpoint nothing is attempted, so nothing is logged either.
TEST_F(CompositionRootTest, WithoutAnEndpointTheCookieServiceAndTheTransportAreDisabled) {
  test::LogCapture log;
  auto root = Root({"scan"});
  EXPECT_NE(dynamic_cast<DisabledCookieService*>(root.GetCookieService().get()), nullptr);
  EXPECT_NE(dynamic_cast<DisabledTransportClient*>(root.GetTransportClient().get()), nullptr);
  EXPECT_EQ(log.Text(), "");
}

// Requests to the service are signed with a key from the division id: without one, the run
// goes on without cookies, and says why once.
TEST_F(CompositionRootTest, AnEndpointWithoutADivisionIdAsksForNoCookies) {
  // An empty division id in both registry views.
  drive_.SetRegistryValue("Software\\WOW6432Node\\KeltoRMM LLC\\KeltoRMMAgent\\Server", "DivisionUID", "\"\"");
  drive_.SetRegistryValue("Software\\KeltoRMM LLC\\KeltoRMMAgent\\Server", "DivisionUID", "\"\"");
  settings::testing::ResetCache();
  standins::CookieServiceStandin server;
  test::LogCapture log;
  auto root = Root({"scan", "--endpoint=" + server.Endpoint()});
  EXPECT_NE(dynamic_cast<DisabledCookieService*>(root.GetCookieService().get()), nullptr);
  EXPECT_NE(dynamic_cast<DisabledTransportClient*>(root.GetTransportClient().get()), nullptr);
  EXPECT_NO_THROW(root.GetHalvoCLI());
  EXPECT_EQ(root.GetCookieService()->GetCookie(5, 1, 60), std::nullopt);
  // Exactly one log line, even though the cookie service is fetched twice and the CLI is built in
  // between.
  EXPECT_EQ(log.Count(composition_root::kNoDivisionIdForCookies), 1) << log.Text();
  EXPECT_TRUE(server.Calls().empty());
}

// The mon-time, as decimal text, becomes the auth id; 0 and -12 check that a zero and a negative
// value are signed the same way.
TEST_F(CompositionRootTest, AnEndpointSignsTheMonTimeWithAKeyFromTheDivisionId) {
  for (const auto& [monTime, authId] : {std::pair{"--mon-time=0", "0"}, std::pair{"--mon-time=-12", "-12"}}) {
    SCOPED_TRACE(authId);
    standins::CookieServiceStandin server;
    auto root = Root({"scan", "--endpoint=" + server.Endpoint(), monTime});
    auto& cookies = root.GetCookieService();
    ASSERT_NE(dynamic_cast<CookieService*>(cookies.get()), nullptr);
    ASSERT_NE(dynamic_cast<GrpcTransportClient*>(root.GetTransportClient().get()), nullptr);
    // The cookie key is the division id; the usage carries the mon-time as execution id.
    server.ScriptCookies({standins::CookieAnswer::Cookie("opened", 600, "div-1")});
    EXPECT_EQ(cookies->GetCookie(5, 1, 60), "opened");
    // A recorded failure is needed, because the service sends no usage report when none was
    // recorded.
    cookies->RecordFailure({404, "p-1", "https://vendor.example/p.msi", "Not found", "DirectDownload"});
    ASSERT_TRUE(cookies->ReportUsage(5).has_value());

    const auto calls = server.Calls();
    // One cookie request and one usage report.
    ASSERT_EQ(calls.size(), 2u);
    // The signing key is HKDF-SHA256 of the division id with the version label, and each call
    // carries the base64 HMAC-SHA256 of its auth id under that key.
    const auto key = crypto::HkdfSha256("div-1", composition_root::kAuthKeyVersionLabel);
    for (const auto& call : calls) {
      EXPECT_EQ(call.Metadata("x-auth-id"), authId);
      EXPECT_EQ(call.Metadata("x-auth-signature"), crypto::HmacSha256Base64(key, authId));
    }
    EXPECT_EQ(calls[1].usage.execution_id, authId);
    // The single GetCookie call is counted in the report.
    EXPECT_EQ(calls[1].usage.total_cookie_requests, 1u);
  }
  // Pins the label's length at seven characters.
  EXPECT_EQ(composition_root::kAuthKeyVersionLabel.size(), 7u);
}

}  // namespace
}  // namespace halvo
