#pragma once
// Start-up steps of a run that main calls: the FIPS provider report and the simulated
// start-up delay of internal test environments.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "common/utility/expected.h"

namespace halvo::startup {

inline constexpr std::string_view kFipsConfigFileName = "kelto-fips-enabled.cnf";

// Loads the FIPS configuration from the agent's install folder (the provider module is
// searched there too) and checks that FIPS mode took effect. A missing file fails with
// std::errc::no_such_file_or_directory, and so does a folder that is empty or relative;
// everything else with std::errc::invalid_argument.
// Never throws for a missing file or an OpenSSL failure.
tl::expected<void, std::system_error> LoadFipsConfiguration(const std::filesystem::path& installFolder);

// The OpenSSL error queue as text.
std::string OpenSslErrorText();

}  // namespace halvo::startup

namespace halvo {
class ISettings;
}  // namespace halvo

namespace halvo::cli {

using Sleeper = std::function<void(std::chrono::seconds)>;

// Only in an internal environment, and only for a delay above 0: sleeps that many seconds.
void DelayStartup(const std::shared_ptr<ISettings>& settings, const Sleeper& sleep = {});

}  // namespace halvo::cli
