// catalog_fixture <script.ps1> <definitions folder> <data root> <archive key>
// Writes the script archive and the manifest archive (index.csv plus one "<id>.def" file of the
// folder per id) below the data root, where the catalog engine reads them.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "catalog/catalog_fixture.h"

namespace {
std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: catalog_fixture <script.ps1> <definitions folder> <data root> <archive key>\n";
    return 2;
  }
  try {
    halvo::test::catalog_fixture::Catalog catalog;
    catalog.script = ReadText(argv[1]);
    for (const auto& entry : std::filesystem::directory_iterator(argv[2])) {
      if (entry.path().extension() != ".def") continue;
      catalog.definitions.emplace_back(entry.path().stem().string(), ReadText(entry.path()));
    }
    halvo::test::catalog_fixture::WriteCatalog(argv[3], catalog, argv[4]);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
