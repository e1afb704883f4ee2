#pragma once
// Reading and seeding what a run leaves behind: database rows, report entries and log lines.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvo::e2e {

// A policy whose one product has no patches: every engine is walked and has nothing to scan
// or fetch.
inline constexpr const char* kEmptyProductPolicy =
    R"({"products": [{"productUid": "prod-1", "rules": {"critical": "auto", "recommended": "manual", "install": "install"}}]})";

// A product's rules as a policy gives them.
nlohmann::json Rules(const char* critical, const char* recommended, const char* install);

// Rows of a query, each column as text.
using Rows = std::vector<std::vector<std::string>>;

// Runs one statement on an existing database and gives every row, each column as text (NULL
// as empty text). Failing to open or prepare is a test failure.
Rows QueryRows(const std::filesystem::path& database, const std::string& sql);

// The entry of a report ("data" array) with this identifier, or null.
nlohmann::json EntryOf(const nlohmann::json& report, const std::string& identifier);

// Stores the agent's cache-node list the way the agent does: one row of one table.
void StoreCacheNodeList(const std::filesystem::path& database, const std::string& list);
// The cache-node list of one node at this address (port 8443) with the pin of its public key.
std::string OneCacheNodeList(const std::string& address, int nodeId, const std::string& publicKeyPin);

// The length of the longest line of a log text, its line break not counted.
std::size_t LongestLine(std::string_view text);

}  // namespace halvo::e2e
