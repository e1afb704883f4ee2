// How the OPSWAT bridge judges an SDK answer: the result check, the hash readers, the installer
// verdict and the patch-number reader. The first byte chooses the call's status.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/halvo_paths.h"
#include "patchers/opswat/opswat_paths.h"
#include "patchers/opswat/opswat_patcher_adaptor.h"
#include "patchers/opswat/opswat_sdk.h"
#include "../fakes/fake_patch_services.h"
#include "../fakes/fake_system_info_getter.h"
#include "support/fuzz_support.h"

namespace {

using nlohmann::json;

halvo::OpswatSdk& Bridge() {
  static auto bridge = [] {
    const auto root = halvo::fuzz::ScratchFolder() / "ProgramData";
    auto paths = std::make_shared<halvo::HalvoPaths>((root / "halvo").wstring(), L"/install", root.wstring());
    auto settings = std::make_shared<halvo::test::FakeSettings>();
    return std::make_unique<halvo::OpswatSdk>(std::make_shared<halvo::OpswatPaths>(paths, settings), settings,
                                              std::make_shared<halvo::test::FakeSystemInfoGetter>());
  }();
  return *bridge;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  halvo::fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int status = static_cast<std::int8_t>(data[0]);
  const auto text = halvo::fuzz::AsText(data + 1, size - 1);
  auto& bridge = Bridge();
  json answer;
  std::string failure;
  const bool accepted = bridge.CheckResult({status, text}, "Fuzz", "", "", answer, &failure);
  // A refused answer always explains itself; an accepted one was parsed.
  if (!accepted && failure.empty()) throw std::logic_error("refused answer without a failure text");
  if (accepted && status < 0) throw std::logic_error("failed status accepted");
  if (answer.is_object() && answer.contains("result")) {
    const auto& result = answer["result"];
    try {
      bridge.ExpectedSha256(result);
    } catch (const json::exception&) {
      // A hash member that is not text is the JSON library's type error, by design.
    }
    halvo::opswat_sdk::VerifyInstallerObject(answer, 1, "P", 1, {});
  }
  try {
    halvo::opswat_patcher_adaptor::PatchNumber(text, true);
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  return 0;
}
