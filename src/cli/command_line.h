#pragma once
// The command line: one command with its own options, the global options and help.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvo {

// Command codes; they also choose the report and the result file.
enum class CommandType : int {
  Download = 1,
  Apply = 2,
  Scan = 3,
  List = 4,
  Upgrade = 5,
  OsScan = 6,
  OsApply = 7,
};

// Package-manager family of the OS patch source.
enum class OsDistribution : int { RhDnf = 0, RhYum = 1, Deb = 2, Suse = 3, Unknown = 4 };

struct AppPatchParameters {
  bool enableKeltoWpm = false;
  bool enableWinget = false;
  bool installAsUser = false;
  bool downloadFiles = false;
  bool clearCache = false;
  bool forceClose = false;
  std::string policyPath;
  std::string endpoint;
  bool enablePatchHosting = false;
};

struct OsPatchParameters {
  std::string osConfigPath;
  OsDistribution distribution = OsDistribution::RhDnf;
};

struct CliRequest {
  CommandType command = CommandType::List;
  AppPatchParameters app;
  OsPatchParameters os;
  std::int64_t monTime = 0;
  bool watchParent = true;
};

namespace cli {

// The program's version and source revision as the agent knows them: the help's epilogue
// and the log's version line show them as they stand, whatever this build's own revision.
inline constexpr std::string_view kVersionText = "14.0.5955.0";
inline constexpr std::string_view kSourceRevisionText = "f6fed07";

// Parses argv (argv[0] is the program path). Help goes to standard output, a parse error
// and the help to standard error; both give no request. Never throws for bad input.
std::optional<CliRequest> ParseCommandLine(int argc, const char* const* argv);

// The options of the last parse (false and empty for options its command does not have).
AppPatchParameters ReadAppPatchParameters();
OsPatchParameters ReadOsPatchParameters();

// "rh_dnf", "rh_yum", "deb", "suse" in any letter case; Unknown for anything else.
OsDistribution ParseOsDistribution(std::string_view text);

}  // namespace cli

}  // namespace halvo
