#pragma once
// A small Windows drive for one test: a fresh temporary folder that HALVO_SYSTEM_DRIVE names while
// the object lives, with the agent's data folder, Windows/registry.json and the run and lock
// folders (HALVO_RUN_DIR, HALVO_LOCK_DIR) inside it. The previous environment comes back at the end.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvo::test {

class TestDrive {
 public:
  TestDrive();
  ~TestDrive();
  TestDrive(const TestDrive&) = delete;
  TestDrive& operator=(const TestDrive&) = delete;

  // The folder that stands for C:\.
  const std::filesystem::path& Root() const { return root_; }
  // A fixed Windows path ("C:\Windows\Temp") below the drive.
  std::filesystem::path Path(std::string_view windowsPath) const;
  // <drive>/ProgramData/KeltoRMMAgent (created).
  std::filesystem::path AgentDataRoot() const;
  std::filesystem::path RunDir() const { return root_ / "run"; }
  std::filesystem::path LockDir() const { return root_ / "lock"; }
  std::filesystem::path RegistryFile() const;

  // Replaces the registry file with this JSON text (an object of key paths).
  void WriteRegistry(std::string_view jsonText) const;
  // Sets one value; jsonValue is the value's JSON text: "\"text\"" (REG_SZ), "1" (REG_DWORD) or
  // {"type": "REG_MULTI_SZ", "data": [...]} and the like. The key is created as written.
  void SetRegistryValue(std::string_view key, std::string_view name, std::string_view jsonValue) const;
  void RemoveRegistryFile() const;

  // Writes a file below the drive (folders created); executable adds the x bits.
  std::filesystem::path WriteFile(std::string_view relative, std::string_view content, bool executable = false) const;

 private:
  struct SavedVariable {
    std::string name;
    std::optional<std::string> value;
  };
  void SetVariable(const char* name, const std::string& value);

  std::filesystem::path root_;
  std::vector<SavedVariable> saved_;
};

}  // namespace halvo::test
