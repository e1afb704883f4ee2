/*
 * Configures OpenSSL from a FIPS configuration file and checks the outcome, and delays start-up in
 * internal environments. LoadFipsConfiguration points the provider search path at the install
 * folder before it loads the configuration, because loading it can activate provider modules. It
 * then tests two signs that FIPS mode is in effect. Each failure carries the OpenSSL error-queue
 * text where there is one.
 */
#include "cli/startup.h"

#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <thread>

#include <fmt/format.h>

#include "common/logger/logger.h"
#include "common/settings/settings.h"

namespace halvo::startup {
namespace {

std::system_error Failure(std::errc code, const std::string& message) {
  return std::system_error(std::make_error_code(code), message);
}

}  // namespace

std::string OpenSslErrorText() {
  BIO* bio = BIO_new(BIO_s_mem());
  // Without a memory BIO the queue cannot be rendered, and it is left as it was.
  if (bio == nullptr) return "BIO_new failed";
  // ERR_print_errors empties the thread's error queue as it prints, so an immediate second call
  // yields "".
  ERR_print_errors(bio);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text;
  // Memory BIO data is not NUL-terminated, so the text is copied by length; a size of 0 gives "".
  if (size < 0 || (size > 0 && data == nullptr)) {
    text = "BIO_get_mem_data failed; error data could not be retrieved";
  } else {
    text.assign(data == nullptr ? "" : data, static_cast<std::size_t>(size));
  }
  // Freeing the BIO also frees the buffer that data points into, so the copy above has to come
  // first.
  BIO_free(bio);
  return text;
}

tl::expected<void, std::system_error> LoadFipsConfiguration(const std::filesystem::path& installFolder) {
  const auto configPath = installFolder / kFipsConfigFileName;
  std::error_code statusError;
  // A configuration can load provider modules, so it is taken only from a known folder,
  // never from wherever the program was started.
  if (!installFolder.is_absolute() || !std::filesystem::is_regular_file(configPath, statusError)) {
    return tl::make_unexpected(Failure(std::errc::no_such_file_or_directory, "No FIPS openssl configuration file found"));
  }
  // nullptr selects the default library context, the same one the later checks query.
  if (OSSL_PROVIDER_set_default_search_path(nullptr, installFolder.string().c_str()) != 1) {
    return tl::make_unexpected(Failure(
        std::errc::invalid_argument, fmt::format("Error setting provider path : {}:\n{}", installFolder.string(), OpenSslErrorText())));
  }
  if (OSSL_LIB_CTX_load_config(nullptr, configPath.string().c_str()) != 1) {
    return tl::make_unexpected(Failure(
        std::errc::invalid_argument,
        fmt::format("Error loading configuration file in context : {}:\n", configPath.string()) + OpenSslErrorText()));
  }
  const char* reason = nullptr;
  if (EVP_default_properties_is_fips_enabled(nullptr) != 1) {
    reason = "EVP default properties do not select FIPS algorithms";
  } else if (EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", ""); md5 != nullptr) {
    // The fetched digest is reference-counted and must be released even though it only served as a
    // probe.
    EVP_MD_free(md5);
    reason = "MD5 algorithm fetched using default properties";
  }
  if (reason != nullptr) {
    return tl::make_unexpected(Failure(std::errc::invalid_argument,
                                       fmt::format("Fips mode is not enabled after loading configuration file: {}", reason)));
  }
  return {};
}

}  // namespace halvo::startup

namespace halvo::cli {

void DelayStartup(const std::shared_ptr<ISettings>& settings, const Sleeper& sleep) {
  // Outside internal environments the delay setting is never read.
  if (!settings->IsInternalEnvironment()) return;
  const std::int64_t seconds = settings->StartupDelaySecs();
  if (seconds <= 0) return;
  HALVO_LOG_DEBUG("Delaying Halvo process startup by HalvoStartupDelaySimulatedSecs = {}s", seconds);
  const std::chrono::seconds delay(seconds);
  // An injected sleeper lets tests skip the real wait; an empty std::function falls back to
  // sleep_for.
  if (sleep) {
    sleep(delay);
  } else {
    std::this_thread::sleep_for(delay);
  }
}

}  // namespace halvo::cli
