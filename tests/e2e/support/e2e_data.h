#pragma once
// Reading and seeding what a run leaves behind: database rows and report entries.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvo::e2e {

// Runs one statement on an existing database and gives every row, each column as text (NULL
// as empty text). Failing to open or prepare is a test failure.
std::vector<std::vector<std::string>> QueryRows(const std::filesystem::path& database, const std::string& sql);

// The whole text of a file; empty when it cannot be read.
std::string ReadFileText(const std::filesystem::path& path);

// The entry of a report ("data" array) with this identifier, or null.
nlohmann::json EntryOf(const nlohmann::json& report, const std::string& identifier);

// Stores the agent's cache-node list the way the agent does: one row of one table.
void StoreCacheNodeList(const std::filesystem::path& database, const std::string& list);
// The cache-node list of one node at this address (port 8443) with the pin of its public key.
std::string OneCacheNodeList(const std::string& address, int nodeId, const std::string& publicKeyPin);

}  // namespace halvo::e2e
