// A stand-in for the OPSWAT SDK library libwaapi.dll: the four entry points with wide-text JSON
// requests and answers. It answers from a scenario file found in the set-up's "database_location",
// records every request, counts answer buffers handed out and given back, and writes debug files
// while the debug marker lies beside it. See README.md.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A rule's "delay_ms" is held to this, so that a scenario cannot stall a test run for long.
constexpr int kMaxDelayMs = 30000;

// State shared by all four entry points, one instance per loaded library; each entry point locks
// mutex before touching it, except wa_api_free given a null pointer, which returns without
// locking.
struct World {
  std::mutex mutex;
  fs::path dataFolder;
  json scenario = json::object();
  // When false, requests are not logged and frees do not rewrite the counts file; teardown still
  // writes counts, and the debug log does not depend on it.
  bool record = true;
  // allocated counts buffers handed out, freed counts non-null buffers given back, and calls
  // counts every setup, invoke and teardown.
  long allocated = 0;
  long freed = 0;
  long calls = 0;
  long long busyNanoseconds = 0;  // time spent inside the entry points
};

// Adds the time until the end of the scope to the world's busy time.
struct BusyTimer {
  // Only invoke and free create one; it is declared after the lock, so it is destroyed first and
  // neither time spent waiting for the lock nor time spent in setup and teardown is counted.
  World& world;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  ~BusyTimer() {
    world.busyNanoseconds +=
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  }
};

// A function-local static, built on first use; every entry point sees this same instance.
World& TheWorld() {
  static World world;
  return world;
}

// Each wide character is taken as one code point and encoded as UTF-8: U+00E9 gives
// 0xC0|(0xE9>>6)=0xC3, then 0x80|(0xE9&0x3F)=0xA9.
std::string Narrow(const wchar_t* text) {
  std::string out;
  for (const wchar_t* p = text; *p; ++p) {
    const auto c = static_cast<char32_t>(*p);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The lead byte sets how many continuation bytes follow; their low six bits are shifted in one by
// one, and a sequence cut short at the end uses only the bytes present.
std::wstring Widen(const std::string& text) {
  std::wstring out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    char32_t code = c;
    int extra = 0;
    if (c >= 0xF0) {
      code = c & 0x07;
      extra = 3;
    } else if (c >= 0xE0) {
      code = c & 0x0F;
      extra = 2;
    } else if (c >= 0xC0) {
      code = c & 0x1F;
      extra = 1;
    }
    ++i;
    for (int k = 0; k < extra && i < text.size(); ++k, ++i) code = (code << 6) | (text[i] & 0x3F);
    out += static_cast<wchar_t>(code);
  }
  return out;
}

fs::path FindOwnFolder() {
  Dl_info info{};
  // dladdr on a function inside this library gives the library's own path, not the host program's,
  // so files are looked for beside the library.
  if (::dladdr(reinterpret_cast<void*>(&FindOwnFolder), &info) && info.dli_fname) {
    return fs::path(info.dli_fname).parent_path();
  }
  return {};
}

const fs::path& OwnFolder() {
  static const fs::path folder = FindOwnFolder();
  return folder;
}

// Overwrites the file with the current totals; before a setup has set a data folder nothing is
// written.
void WriteCounts(World& world) {
  if (world.dataFolder.empty()) return;
  std::ofstream(world.dataFolder / "standin-allocations.json")
      << json{{"allocated", world.allocated}, {"freed", world.freed}, {"calls", world.calls},
              {"busy_ns", world.busyNanoseconds}}.dump();
}

void Record(World& world, const std::string& entry, const std::string& request) {
  ++world.calls;
  const auto& own = OwnFolder();
  std::error_code error;
  // The marker is checked on every call, so debug logging starts or stops as it is added or
  // removed; each process appends to a log named by its process id.
  if (!own.empty() && fs::exists(own / "v4Debug.dat", error)) {
    std::ofstream(own / ("v4Debug_" + std::to_string(::getpid()) + ".log"), std::ios::app)
        << entry << " " << request << "\n";
  }
  if (!world.record || world.dataFolder.empty()) return;
  const json line = {{"entry", entry}, {"text", request}};
  std::ofstream(world.dataFolder / "standin-requests.jsonl", std::ios::app) << line.dump() << "\n";
}

// Every member of "match" must equal the same member of the request's input.
bool Matches(const json& match, const json& input) {
  // An absent or non-object match accepts every input. Values are compared as JSON, so 1 and "1"
  // differ.
  if (!match.is_object()) return true;
  for (const auto& [key, value] : match.items()) {
    if (!input.contains(key) || input[key] != value) return false;
  }
  return true;
}

// The copy includes the terminating null; the buffer comes from new[], and wa_api_free releases it
// with delete[].
wchar_t* Hand(World& world, const std::string& text) {
  const auto wide = Widen(text);
  auto* buffer = new wchar_t[wide.size() + 1];
  std::wmemcpy(buffer, wide.c_str(), wide.size() + 1);
  ++world.allocated;
  return buffer;
}

int Answer(World& world, const json& input, wchar_t** answer) {
  // Rules are tried in order and the first that matches with uses left answers. Decrementing
  // "times" changes the scenario in memory, so the count carries over calls until a later setup
  // reloads the file.
  auto& rules = world.scenario["rules"];
  if (rules.is_array()) {
    for (auto& rule : rules) {
      if (const auto match = rule.find("match"); match != rule.end() && !Matches(*match, input)) continue;
      if (rule.contains("times")) {
        // With "times": 2 a rule answers twice, after which matching requests fall through to
        // later rules.
        if (rule["times"].get<int>() <= 0) continue;
        rule["times"] = rule["times"].get<int>() - 1;
      }
      json reply = rule.value("answer", json::object());
      if (rule.contains("write_file") && input.contains("path")) {
        const fs::path folder = input["path"].get<std::string>();
        fs::create_directories(folder);
        const auto& file = rule["write_file"];
        const auto target = folder / file.value("name", "installer.exe");
        std::ofstream(target, std::ios::binary) << file.value("content", "");
        reply["result"]["path"] = target.string();
      }
      if (rule.value("patch_id_from_signature", false) && input.contains("signature")) {
        reply["result"]["patch_id"] = input["signature"];
      }
      // The sleep, at most kMaxDelayMs, happens with the mutex held, so every other call waits
      // behind it.
      if (const int delay = rule.value("delay_ms", 0); delay > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(delay, kMaxDelayMs)));
      }
      const int status = rule.value("status", 0);
      // With "null" set, only the status is returned: no buffer is handed out and *answer is left
      // unwritten.
      if (rule.value("null", false)) return status;
      *answer = Hand(world, rule.contains("raw") ? rule["raw"].get<std::string>() : reply.dump());
      return status;
    }
  }
  // With no rule applying, the listed methods get an empty result and status 0; any other, or a
  // missing method, gets a not-found error and -1.
  const auto method = input.value("method", json());
  const bool quiet = method == "setup" || method == 50520 || method == 50302 || method == 0;
  if (quiet) {
    *answer = Hand(world, R"({"result":{}})");
    return 0;
  }
  *answer = Hand(world, R"({"error":{"code":-1,"define":"WAAPI_ERROR_NOT_FOUND"}})");
  return -1;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int wa_api_setup(const wchar_t* request, wchar_t** answer) {
  auto& world = TheWorld();
  std::lock_guard lock(world.mutex);
  const auto text = Narrow(request);
  json input = json::object();
  try {
    // Any failure here, such as bad JSON or a missing config or database_location, empties the
    // scenario; a missing scenario file alone just gives an empty one.
    auto document = json::parse(text);
    input = document.at("config");
    world.dataFolder = input.at("database_location").get<std::string>();
    std::ifstream file(world.dataFolder / "standin-scenario.json");
    world.scenario = file ? json::parse(file) : json::object();
    world.record = world.scenario.value("record", true);
  } catch (...) {
    world.scenario = json::object();
  }
  // Recorded after the scenario is read, so its "record" setting already applies to the setup
  // request itself.
  Record(world, "setup", text);
  // Forcing the method lets scenario rules match setup by method and lets the fallback answer it
  // with success.
  input["method"] = "setup";
  return Answer(world, input, answer);
}

#ifndef WAAPI_STANDIN_WITHOUT_INVOKE
__attribute__((visibility("default"))) int wa_api_invoke(const wchar_t* request, wchar_t** answer) {
  auto& world = TheWorld();
  std::lock_guard lock(world.mutex);
  BusyTimer timer{world};
  const auto text = Narrow(request);
  // Logged before parsing, so unparseable requests are recorded too; they are answered with an
  // empty input, which only rules without match conditions accept.
  Record(world, "invoke", text);
  json input = json::object();
  try {
    input = json::parse(text).at("input");
  } catch (...) {
  }
  return Answer(world, input, answer);
}
#endif

#ifndef WAAPI_STANDIN_WITHOUT_FREE
__attribute__((visibility("default"))) void wa_api_free(wchar_t* answer) {
  // A null pointer returns at once and is not counted as freed.
  if (!answer) return;
  auto& world = TheWorld();
  std::lock_guard lock(world.mutex);
  BusyTimer timer{world};
  delete[] answer;
  ++world.freed;
  if (world.record) WriteCounts(world);
}
#endif

__attribute__((visibility("default"))) int wa_api_teardown() {
  auto& world = TheWorld();
  std::lock_guard lock(world.mutex);
  Record(world, "teardown", "{}");
  // Counts are written here even when recording is off; the return value is the scenario's
  // teardown_status, 0 by default.
  WriteCounts(world);
  return world.scenario.value("teardown_status", 0);
}

}  // extern "C"
