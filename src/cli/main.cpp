// Program entry: parse the command line and start the log. The command itself is not run yet.
#include <exception>
#include <iostream>
#include <iterator>
#include <string>

#include <utf8.h>

#include "cli/command_line.h"
#include "cli/halvo_paths.h"
#include "common/logger/logger.h"

namespace {

// Program arguments are UTF-8 bytes here; invalid bytes become U+FFFD rather than failing the run.
std::wstring Widen(const std::string& text) {
  std::string valid;
  utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(valid));
  std::wstring wide;
  utf8::utf8to32(valid.begin(), valid.end(), std::back_inserter(wide));
  return wide;
}

}  // namespace

int main(int argc, char* argv[]) {
  const auto request = halvo::cli::ParseCommandLine(argc, argv);
  if (!request) return 1;
  try {
    const halvo::HalvoPaths paths(Widen(argc > 0 ? argv[0] : ""), L"", halvo::halvo_paths::FixedDataRoot());
    halvo::startup::InitLogger(paths.LogFilePath(), false);
  } catch (const std::exception& error) {
    std::cerr << "Failed to start Halvo: " << error.what() << std::endl;
    return 1;
  }
  // No command runs yet, so no result is produced.
  return 1;
}
