// Stand-in for the maker's WPM tool KeltoWPM.exe: reads its switches, takes the WPM database
// mutex and reads the run parameters of its run token from the shared database, writes the
// report file the scenario asks for, and exits with the scenario's code. See README.md.
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/utility/wpm_db_mutex.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads the whole file as bytes; a missing or unreadable file gives an empty string, which the
// lenient parse in main turns into a non-object, so the scenario then counts as absent.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The folder of the running executable, taken from /proc/self/exe; when that link cannot be read
// it falls back to argv[0] made absolute against the current directory. The scenario file and the
// run log both live here.
fs::path OwnFolder(const char* argv0) {
  std::error_code error;
  auto self = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::absolute(argv0).parent_path() : self.parent_path();
}

// The parameters stored under the token, by name; the database mutex is held while reading.
std::map<std::string, json> ReadRunParameters(const std::string& storageFile, const std::string& token) {
  // Keyed by param_name, so a name stored twice under one token keeps the last row read; each
  // entry holds the row's run_tool and value.
  std::map<std::string, json> parameters;
  // Declared before the session, so the session is destroyed first and the database is closed
  // before the mutex goes.
  halvo::wpm_db_mutex::WpmDbMutex mutex;
  soci::session session(soci::sqlite3, "db=" + storageFile + " timeout=5");
  // std::stoi throws on an empty or non-numeric token; main catches it and records the message as
  // the run's error.
  soci::rowset<soci::row> rows =
      (session.prepare << "SELECT run_tool, param_name, param_value FROM run_parameters WHERE run_token = :token",
       soci::use(std::stoi(token), "token"));
  for (const auto& row : rows) {
    parameters[row.get<std::string>(1)] = json{{"runTool", row.get<std::string>(0)}, {"value", row.get<std::string>(2)}};
  }
  return parameters;
}

// std::getline yields no trailing empty part: "a;b;" gives {"a","b"}, "a;;b" gives {"a","","b"}
// and "" gives nothing.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

}  // namespace

int main(int argc, char* argv[]) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  std::map<std::string, std::string> values;
  std::vector<std::string> flags;
  // Only the six listed switches take the next argument as their value; every other argument,
  // unknown switches included, lands in flags. A repeated switch keeps its last value.
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const auto& argument = arguments[i];
    if (argument == "--storage-file" || argument == "--output-file" || argument == "-l" ||
        argument == "--error-file-location" || argument == "--run_token" || argument == "--mon-time") {
      // A value switch with nothing after it ends the run with exit code 2, before any log or
      // report is written.
      if (i + 1 >= arguments.size()) return 2;
      values[argument] = arguments[++i];
    } else {
      flags.push_back(argument);
    }
  }
  const bool apply = std::find(flags.begin(), flags.end(), "-a") != flags.end();
  const auto folder = OwnFolder(argv[0]);
  const auto scenario = json::parse(ReadText(folder / "keltowpm-scenario.json"), nullptr, false);
  // An unreadable or non-object scenario, or one lacking this mode's key, gives an empty step: no
  // sleep, the generated report, and exit code 0.
  const json step = scenario.is_object() ? scenario.value(apply ? "apply" : "scan", json::object()) : json::object();

  json record{{"arguments", arguments}, {"mode", apply ? "apply" : "scan"}};
  std::vector<std::string> guids;
  if (apply) {
    try {
      // operator[] yields empty strings for missing switches, so a run without --run_token records
      // an error and reports an empty patch list.
      const auto parameters = ReadRunParameters(values["--storage-file"], values["--run_token"]);
      json stored = json::object();
      for (const auto& [name, parameter] : parameters) stored[name] = parameter;
      record["runParameters"] = stored;
      if (parameters.contains("install_guids")) {
        guids = Split(parameters.at("install_guids").at("value").get<std::string>(), ';');
      }
    } catch (const std::exception& e) {
      record["error"] = e.what();
    }
  }
  // Appended before the sleep, so the run is logged even if the process is killed while it waits.
  std::ofstream(folder / "keltowpm-runs.jsonl", std::ios::app) << record.dump() << '\n';

  if (step.contains("sleepMs")) std::this_thread::sleep_for(std::chrono::milliseconds(step["sleepMs"].get<int>()));
  if (!step.value("writeNothing", false) && values.contains("--output-file")) {
    const fs::path output = values["--output-file"];
    fs::create_directories(output.parent_path());
    std::string text;
    // Report text by precedence: documentText verbatim, then document serialized, then a generated
    // report.
    if (step.contains("documentText")) {
      text = step["documentText"].get<std::string>();
    } else if (step.contains("document")) {
      text = step["document"].dump();
    } else if (apply) {
      json list = json::array();
      const auto statuses = step.value("statuses", json::object());
      const auto extra = step.value("extra", json::object());
      for (const auto& guid : guids) {
        // A GUID's status comes from statuses, else defaultStatus, else "installed"; with statuses
        // {"G1":"failed"} and GUIDs G1;G2, G1 is "failed" and G2 "installed".
        json patch{{"identifier", guid}, {"status", statuses.value(guid, step.value("defaultStatus", "installed"))}};
        // Extra fields are merged last, so they can also override identifier and status.
        if (extra.contains(guid)) patch.update(extra[guid]);
        list.push_back(patch);
      }
      text = json{{"patch_apply_report", {{"patch_list", list}}}}.dump();
    } else {
      text = json{{"patch_scan_report", {{"patch_list", json::array()}}}}.dump();
    }
    std::ofstream(output, std::ios::trunc) << text;
  }
  // The exit code is the step's exitCode, 0 by default, whether or not a report was written.
  return step.value("exitCode", 0);
}
