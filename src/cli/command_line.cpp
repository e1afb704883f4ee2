/*
 * Defines the command line with args.hxx: three global options, seven commands, and options of
 * each command that its callback creates only when that command is matched. ParseCommandLine turns
 * the parse into a CliRequest. Option objects live in one process-wide OptionSlots.
 * ParseCommandLine resets it, fills it while parsing and leaves it filled after returning, so
 * ReadAppPatchParameters and ReadOsPatchParameters read the last parse and must run after it. A
 * slot its command never created stays null and reads as false or empty. ParseOsDistribution maps
 * the distribution text to the enum, in any letter case.
 */
#include "cli/command_line.h"

#include <args.hxx>
#include <fmt/format.h>

#include <cctype>
#include <iostream>
#include <memory>
#include <unordered_map>

#include "common/global_names.h"

namespace halvo::cli {
namespace {

// Each option lives in one slot; a command's callback creates the objects of its own options,
// so an option of another command is unknown to the parser.
struct OptionSlots {
  // Global options: ParseCommandLine creates these three before every parse, so they are never
  // null when it reads them after a successful parse.
  std::unique_ptr<args::ValueFlag<std::int64_t>> monTime;
  std::unique_ptr<args::ValueFlag<std::string>> endpoint;
  std::unique_ptr<args::Flag> noParent;

  // These are made only by AddOption, from the matched command's callback; after a parse, those of
  // other commands stay null.
  std::unique_ptr<args::ValueFlag<std::string>> policy;
  std::unique_ptr<args::Flag> enableWinget;
  std::unique_ptr<args::Flag> enableKeltoWpm;
  std::unique_ptr<args::Flag> downloadFiles;
  std::unique_ptr<args::Flag> installAsUser;
  std::unique_ptr<args::Flag> forceClose;
  std::unique_ptr<args::Flag> clearCache;
  std::unique_ptr<args::Flag> enablePatchHosting;
  std::unique_ptr<args::ValueFlag<std::string>> osConfig;
  std::unique_ptr<args::ValueFlag<std::string>> osDistribution;
};

// A function-local static, so every caller in the process shares one set of slots, created on
// first use.
OptionSlots& Slots() {
  static OptionSlots slots;
  return slots;
}

// One value per command-specific option; CommandOptions lists them per command and AddOption maps
// each to its slot.
enum class Option {
  Policy,
  EnableWinget,
  EnableKeltoWpm,
  DownloadFiles,
  InstallAsUser,
  ForceClose,
  ClearCache,
  EnablePatchHosting,
  OsConfig,
  OsDistribution,
};

// A plain switch with only a long name, e.g. "force-close" matches --force-close; it has no short
// letter and takes no value.
std::unique_ptr<args::Flag> MakeFlag(args::Group& group, const std::string& help, const std::string& name) {
  return std::make_unique<args::Flag>(group, "", help, args::Matcher{name});
}

// Creates the option's object in the command's group and stores it in its slot, replacing any
// object already there. Only policy (-p) and os-config (-c) get short letters, and the value
// options default to an empty string.
void AddOption(args::Group& group, Option option) {
  auto& slots = Slots();
  switch (option) {
    case Option::Policy:
      slots.policy = std::make_unique<args::ValueFlag<std::string>>(
          group, "Policy path", "If enabled, the database will be build based on path specified to the policy json",
          args::Matcher{'p', "policy"}, "");
      break;
    case Option::EnableWinget:
      slots.enableWinget = MakeFlag(group, "Enable Winget engine", "enable-winget");
      break;
    case Option::EnableKeltoWpm:
      slots.enableKeltoWpm = MakeFlag(group, "Enable KeltoWPM engine", "enable-keltowpm");
      break;
    case Option::DownloadFiles:
      slots.downloadFiles = MakeFlag(group, "Downloads approved patches during scan", "download-files");
      break;
    case Option::InstallAsUser:
      slots.installAsUser =
          MakeFlag(group, "Indicates whether to install patch As User (defaults to System)", "install-as-user");
      break;
    case Option::ForceClose:
      slots.forceClose =
          MakeFlag(group, "Indicates whether to force close applications during patch apply", "force-close");
      break;
    case Option::ClearCache:
      slots.clearCache = MakeFlag(group, "Deletes all downloaded patches", "clear-cache");
      break;
    case Option::EnablePatchHosting:
      slots.enablePatchHosting = MakeFlag(group, "Enable patch hosting", "enable-patch-hosting");
      break;
    case Option::OsConfig:
      slots.osConfig = std::make_unique<args::ValueFlag<std::string>>(
          group, "OS patching config path",
          "If enabled, the database will be build based on path specified to the OS patching config json",
          args::Matcher{'c', "os-config"}, "");
      break;
    case Option::OsDistribution:
      slots.osDistribution = std::make_unique<args::ValueFlag<std::string>>(
          group, "OS distribution", "The distribution of the OS", args::Matcher{"os-distribution"}, "");
      break;
  }
}

// The list is copied into a vector because the callback runs later, inside ParseCLI, when the
// initializer_list's backing array is gone. The callback calls Parse itself once the options
// exist, so the rest of the arguments are parsed with this command's options known.
std::function<void(args::Subparser&)> CommandOptions(std::initializer_list<Option> options) {
  return [list = std::vector<Option>(options)](args::Subparser& subparser) {
    for (const auto option : list) AddOption(subparser, option);
    subparser.Parse();
  };
}

// A null slot, meaning an option not created for this command, counts as not given.
bool IsSet(const std::unique_ptr<args::Flag>& flag) { return flag && flag->Matched(); }

// Empty for a null slot or an option not given, so an absent option and an empty value look alike.
std::string ValueOf(const std::unique_ptr<args::ValueFlag<std::string>>& option) {
  return option && option->Matched() ? args::get(*option) : std::string();
}

// Command names come from global_names by numeric code, e.g. CommandType::List passes 4.
std::string CommandText(CommandType command) {
  return std::string(global_names::CommandName(static_cast<int>(command)));
}

}  // namespace

std::optional<CliRequest> ParseCommandLine(int argc, const char* const* argv) {
  auto& slots = Slots();
  slots = OptionSlots{};  // a previous parse in this process must not leak its options

  // The help's epilogue is the version text followed by the revision in parentheses.
  args::ArgumentParser parser("Halvo", fmt::format("{} ({})", kVersionText, kSourceRevisionText));
  // Matching -h or --help makes ParseCLI throw args::Help, which is handled below.
  args::HelpFlag help(parser, "help", "Display this help menu", {'h', "help"});

  // Options::Global lets these options appear among a command's arguments too; DontCare puts no
  // rule on how many of them are given.
  args::Group arguments(parser, "arguments", args::Group::Validators::DontCare, args::Options::Global);
  slots.monTime = std::make_unique<args::ValueFlag<std::int64_t>>(
      arguments, "number", "The timestamp that will be inserted in the command response", args::Matcher{"mon-time"});
  slots.endpoint = std::make_unique<args::ValueFlag<std::string>>(
      arguments, "Server endpoint", "Specifies the server endpoint to connect to", args::Matcher{"endpoint"}, "");
  slots.noParent = MakeFlag(arguments, "Turn off the watchdog monitoring the parent process.", "no-parent");

  args::Group commands(parser, "commands");
  args::Command list(commands, CommandText(CommandType::List), "Perform the list of patches",
                     CommandOptions({Option::Policy, Option::EnableWinget}));
  args::Command scan(commands, CommandText(CommandType::Scan), "Perform the scan of patches",
                     CommandOptions({Option::Policy, Option::EnableWinget, Option::EnableKeltoWpm,
                                     Option::DownloadFiles, Option::EnablePatchHosting}));
  args::Command apply(commands, CommandText(CommandType::Apply), "Perform the apply of patches",
                      CommandOptions({Option::Policy, Option::EnableWinget, Option::EnableKeltoWpm,
                                      Option::InstallAsUser, Option::ForceClose, Option::EnablePatchHosting}));
  args::Command upgrade(commands, CommandText(CommandType::Upgrade), "Update all products",
                        CommandOptions({Option::Policy, Option::EnableWinget}));
  args::Command download(commands, CommandText(CommandType::Download),
                         "Downloads approved patches without installing them",
                         CommandOptions({Option::Policy, Option::ClearCache, Option::EnablePatchHosting}));
  args::Command osScan(commands, CommandText(CommandType::OsScan), "Perform the scan of OS patches",
                       CommandOptions({Option::OsConfig, Option::OsDistribution}));
  args::Command osApply(commands, CommandText(CommandType::OsApply), "Perform the apply of OS patches",
                        CommandOptions({Option::OsConfig, Option::OsDistribution}));

  // Command callbacks run inside this call, so the command-specific slots are filled by the time
  // it returns.
  try {
    parser.ParseCLI(argc, argv);
  } catch (const args::Help&) {
    std::cout << parser;
    return std::nullopt;
  } catch (const args::Error& error) {
    // ParseError and ValidationError, and any other complaint of the parser about the input.
    std::cerr << error.what() << std::endl;
    // The full help, not the usage of a command that had matched before the error.
    parser.Reset();
    std::cerr << parser;
    return std::nullopt;
  }

  CliRequest request;
  // Without --mon-time the request carries 0, and watching the parent stays on unless --no-parent
  // is given.
  request.monTime = slots.monTime->Matched() ? args::get(*slots.monTime) : 0;
  request.watchParent = !slots.noParent->Matched();

  // App commands are checked before OS commands. The first matched one sets the command and fills
  // only request.app, leaving request.os at its defaults.
  const std::pair<const args::Command*, CommandType> appCommands[] = {{&list, CommandType::List},
                                                                      {&scan, CommandType::Scan},
                                                                      {&apply, CommandType::Apply},
                                                                      {&upgrade, CommandType::Upgrade},
                                                                      {&download, CommandType::Download}};
  for (const auto& [command, type] : appCommands) {
    if (command->Matched()) {
      request.command = type;
      request.app = ReadAppPatchParameters();
      return request;
    }
  }
  // OS commands fill only request.os; request.app keeps its defaults, including an empty endpoint.
  const std::pair<const args::Command*, CommandType> osCommands[] = {{&osScan, CommandType::OsScan},
                                                                     {&osApply, CommandType::OsApply}};
  for (const auto& [command, type] : osCommands) {
    if (command->Matched()) {
      request.command = type;
      request.os = ReadOsPatchParameters();
      return request;
    }
  }
  // Reached when the parse succeeded but no command matched, e.g. when only global options were
  // given; nothing is printed here.
  return std::nullopt;
}

// Reads the slots of the last parse. The endpoint is a global option, so it is read whatever the
// command.
AppPatchParameters ReadAppPatchParameters() {
  const auto& slots = Slots();
  AppPatchParameters parameters;
  parameters.enableKeltoWpm = IsSet(slots.enableKeltoWpm);
  parameters.enableWinget = IsSet(slots.enableWinget);
  parameters.installAsUser = IsSet(slots.installAsUser);
  parameters.downloadFiles = IsSet(slots.downloadFiles);
  parameters.clearCache = IsSet(slots.clearCache);
  parameters.forceClose = IsSet(slots.forceClose);
  parameters.policyPath = ValueOf(slots.policy);
  parameters.endpoint = ValueOf(slots.endpoint);
  parameters.enablePatchHosting = IsSet(slots.enablePatchHosting);
  return parameters;
}

OsPatchParameters ReadOsPatchParameters() {
  const auto& slots = Slots();
  OsPatchParameters parameters;
  parameters.osConfigPath = ValueOf(slots.osConfig);
  // Without --os-distribution the text is empty and maps to Unknown, not to the struct's default
  // RhDnf.
  parameters.distribution = ParseOsDistribution(ValueOf(slots.osDistribution));
  return parameters;
}

OsDistribution ParseOsDistribution(std::string_view text) {
  // Built once, on first call; its keys are lower case to match the lowered input.
  static const std::unordered_map<std::string, OsDistribution> kDistributions{
      {"rh_dnf", OsDistribution::RhDnf},
      {"rh_yum", OsDistribution::RhYum},
      {"deb", OsDistribution::Deb},
      {"suse", OsDistribution::Suse},
  };
  std::string lower(text);
  // tolower gets the byte as unsigned char, since negative char values are not valid arguments.
  // E.g. "DEB" becomes "deb" and gives Deb, while "debian" gives Unknown.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto found = kDistributions.find(lower);
  return found == kDistributions.end() ? OsDistribution::Unknown : found->second;
}

}  // namespace halvo::cli
