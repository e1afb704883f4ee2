#include "cli/composition_root.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/halvo_paths.h"
#include "cli/placeholders.h"
#include "common/data/patch_types.h"
#include "common/settings/settings.h"
#include "common/utility/crypto.h"
#include "patchers/patcher.h"
#include "services/cookie/disabled_cookie_service.h"
#include "support/log_capture.h"
#include "support/test_drive.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;

class CompositionRootTest : public testing::Test {
 protected:
  void SetUp() override {
    drive_.SetRegistryValue("Software\\WOW6432Node\\KeltoRMM LLC\\KeltoRMMAgent\\Server", "DivisionUID", "\"div-1\"");
    drive_.SetRegistryValue("Software\\KeltoRMM LLC\\KeltoRMMAgent\\Server", "DivisionUID", "\"div-1\"");
    programPath_ = (drive_.Root() / "tools" / "halvo").string();
  }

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

TEST_F(CompositionRootTest, EnginesAreMadeInTheOrderOpswatKeltoWpmWingetCatalog) {
  test::LogCapture log;
  auto root = Root({"scan", "--enable-keltowpm", "--enable-winget"});
  root.GetProviderMap();
  const auto text = log.Text();
  const auto opswat = text.find("The [opswat] patcher was constructed");
  const auto wpm = text.find("The KeltoWPM engine is not built yet");
  const auto winget = text.find("The winget engine is not built yet");
  const auto catalog = text.find("The catalog engine is not built yet");
  ASSERT_NE(catalog, std::string::npos);
  EXPECT_LT(opswat, wpm);
  EXPECT_LT(wpm, winget);
  EXPECT_LT(winget, catalog);
}

TEST_F(CompositionRootTest, WithoutAnEndpointTheCookieServiceIsDisabledAndNoTransportIsMade) {
  test::LogCapture log;
  auto root = Root({"scan"});
  EXPECT_NE(dynamic_cast<DisabledCookieService*>(root.GetCookieService().get()), nullptr);
  EXPECT_FALSE(log.Contains(std::string(placeholders::kTransportClient)));
}

TEST_F(CompositionRootTest, AnEndpointSignsTheMonTimeWithAKeyFromTheDivisionId) {
  for (const auto& [monTime, authId] : {std::pair{"--mon-time=0", "0"}, std::pair{"--mon-time=-12", "-12"}}) {
    auto root = Root({"scan", "--endpoint=127.0.0.1:9", monTime});
    auto* cookies = dynamic_cast<placeholders::PlaceholderCookieService*>(root.GetCookieService().get());
    ASSERT_NE(cookies, nullptr);
    EXPECT_EQ(cookies->ExecutionId(), authId);
    const auto& transport = root.GetTransportClient();
    EXPECT_EQ(cookies->Transport().get(), transport.get());
    EXPECT_EQ(transport->Endpoint(), "127.0.0.1:9");
    EXPECT_EQ(transport->AuthId(), authId);
    const auto key = crypto::HkdfSha256("div-1", composition_root::kAuthKeyVersionLabel);
    EXPECT_EQ(transport->AuthSignature(), crypto::HmacSha256Base64(key, authId));
  }
  EXPECT_EQ(composition_root::kAuthKeyVersionLabel.size(), 7u);
}

}  // namespace
}  // namespace halvo
