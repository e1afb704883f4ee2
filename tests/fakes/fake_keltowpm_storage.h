/*
 * In-memory fakes of the storage and run-parameter store interfaces. The storage records each call
 * name in calls and hands out one shared store whose runs map tests seed or inspect directly.
 * Flags on both let tests make loading, opening and saving fail.
 */
#pragma once
// A KeltoWPM storage in memory: records the calls and keeps the runs that were added.
#include <memory>
#include <string>
#include <vector>

#include "patchers/keltowpm/storage/keltowpm_storage.h"

namespace halvo::test {

class FakeRunParametersStorage : public keltowpm::IRunParametersStorage {
 public:
  bool AddRun(std::int32_t token, const keltowpm::RunParameter& parameter) override {
    // With loaded false, adding is refused and nothing is stored.
    if (!loaded) return false;
    runs[token][parameter.paramName] = parameter;
    return true;
  }
  // operator[] inserts an empty entry for an unknown token, so this returns empty parameters
  // rather than failing.
  keltowpm::RunParameters GetRunParameters(std::int32_t token) override { return runs[token]; }
  keltowpm::RunParameters& Parameters(std::int32_t token) override { return runs[token]; }
  bool RemoveRun(std::int32_t token) override {
    // The run is erased even when loaded is false; only the return value reports the failure.
    runs.erase(token);
    return loaded;
  }
  // With savedTokenShift 5, token 3 maps to 8; the default 0 returns the token unchanged.
  std::int32_t SavedToken(std::int32_t token) const override { return token + savedTokenShift; }

  bool loaded = true;
  std::int32_t savedTokenShift = 0;
  keltowpm::RunParameterMap runs;
};

class FakeKeltoWpmStorage : public keltowpm::IStorage {
 public:
  std::shared_ptr<keltowpm::IRunParametersStorage> GetRunParametersStorage() override {
    calls.push_back("GetRunParametersStorage");
    return store;
  }
  bool Save() override {
    calls.push_back("Save");
    // The call is recorded before the throw, so calls still shows the Save that failed.
    if (saveThrows) throw std::runtime_error("Failed to lock WPM DB mutex");
    return saveResult;
  }
  bool Open() override {
    calls.push_back("Open");
    return openResult;
  }

  std::shared_ptr<FakeRunParametersStorage> store = std::make_shared<FakeRunParametersStorage>();
  bool openResult = true;
  bool saveResult = true;
  bool saveThrows = false;
  std::vector<std::string> calls;
};

}  // namespace halvo::test
