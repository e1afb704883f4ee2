// Platform-neutral parts of the process executer: the command line for log lines, the run-as
// dispatch and the PowerShell argument list.
#include "common/utility/process_executer.h"

#include "common/logger/logger.h"
#include "common/utility/string_utils.h"

namespace halvo {
namespace process_executer {
namespace {

constexpr wchar_t kBlank = L' ';
constexpr wchar_t kQuote = L'"';

}  // namespace

// For example, the arguments ["run", "", "a \"b"] give run "" "a ""b". Only blanks and quotes
// trigger quoting, so tabs are left bare.
std::wstring BuildCommandLine(const std::vector<std::wstring>& arguments) {
  std::wstring line;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) line += kBlank;
    const auto& argument = arguments[i];
    if (argument.empty()) {
      line += L"\"\"";
    } else if (argument.find_first_of(L" \"") != std::wstring::npos) {
      line += kQuote;
      for (const wchar_t c : argument) {
        if (c == kQuote) line += kQuote;
        line += c;
      }
      line += kQuote;
    } else {
      line += argument;
    }
  }
  return line;
}

std::wstring MaskCommandLineCredentials(const std::wstring& commandLine) {
  return string_utils::MaskCredentials(commandLine);
}

std::string LowerAscii(std::string text) {
  for (auto& c : text) {
    // Works byte by byte and ignores the locale, so UTF-8 bytes pass unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace process_executer

int ProcessExecuter::Execute(const std::vector<std::wstring>& arguments, std::string& standardOutput,
                             std::string& standardError) {
  // The run gets the member timed_out by reference, and HasTimedOut reports it.
  return process_executer::ExecuteAndCapture(arguments, process_executer::kExecuteTimeoutMs, timed_out,
                                             standardOutput, standardError);
}

int ProcessExecuter::Execute(const std::vector<std::wstring>& arguments) {
  std::string standardOutput;
  std::string standardError;
  // The captured output is thrown away.
  return Execute(arguments, standardOutput, standardError);
}

int ProcessExecuter::RunPowerShellScript(const std::wstring& powerShellPath, const std::wstring& scriptPath,
                                         const std::vector<std::wstring>& extraArguments, std::string& standardOutput,
                                         std::string& standardError) {
  // Returns -1 without starting anything when either path is missing.
  if (powerShellPath.empty() || scriptPath.empty()) return -1;
  std::vector<std::wstring> arguments = {powerShellPath, L"-ExecutionPolicy", L"Bypass", L"-NonInteractive", L"-file",
                                         scriptPath};
  // The extra arguments come after the script path, so PowerShell hands them to the script rather
  // than reading them as its own options.
  arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
  return Execute(arguments, standardOutput, standardError);
}

tl::expected<std::unique_ptr<ProcessHandle>, StartError> ProcessExecuter::Start(
    const std::vector<std::wstring>& arguments, int runAs) {
  // runAs is a plain int, so any value other than 0 or 1 reaches the default branch.
  switch (runAs) {
    case RunAs::System:
      return process_executer::StartAsCurrentUser(arguments);
    case RunAs::User:
      // Only the User path uses the session file and credential options given to the constructor.
      return process_executer::StartAsLoggedInUser(arguments, options_);
    default:
      HALVO_LOG_ERROR("Unsupported run_as {}!", runAs);
      return tl::make_unexpected(StartError::UnsupportedRunAs);
  }
}

namespace process_executer {

std::unique_ptr<IProcessExecuter> MakeProcessExecuter() { return std::make_unique<ProcessExecuter>(); }

std::unique_ptr<IProcessExecuter> MakeProcessExecuter(UserStartOptions options) {
  return std::make_unique<ProcessExecuter>(std::move(options));
}

}  // namespace process_executer
}  // namespace halvo
