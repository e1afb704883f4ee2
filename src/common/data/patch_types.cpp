/*
 * Turns classification ints into names and back through small tables of value and name rows, each
 * searched from the top. A value may have several rows as aliases: naming takes the first row with
 * the value, and parsing takes the first row whose name matches regardless of ASCII case. The
 * order of rows therefore decides the written name. An unmatched value names "unknown" and an
 * unmatched name parses to 0.
 */
#include "common/data/patch_types.h"

#include <vector>

namespace halvo::patch_types {
namespace {

struct NameRow {
  int value;
  std::string name;
};

using NameTable = std::vector<NameRow>;

// Tables live in function statics so that another unit's static initialiser
// can already use them.
const std::string& UnknownName() {
  static const std::string unknown = "unknown";
  return unknown;
}

const NameTable& ArchitectureTable() {
  // ArchitectureName(2) is "X64" because that row comes before "X86_64", while
  // ParseArchitecture("x86_64") is also 2.
  static const NameTable rows{{1, "X86"},  {2, "X64"},   {2, "X86_64"}, {3, "Arm"},
                              {3, "Arm32"}, {4, "Arm64"}, {4, "ARM_64"}, {5, "Neutral"}};
  return rows;
}

const NameTable& ImpactTable() {
  // Row order does not matter for naming here, since each value's first row is found:
  // ImpactName(1) is "critical", and "important" also parses to 1.
  static const NameTable rows{{2, "recommended"}, {1, "critical"}, {1, "important"}, {3, "optional"}};
  return rows;
}

const NameTable& ActionTable() {
  static const NameTable rows{{0, "insert"}, {1, "update"}, {2, "delete"}};
  return rows;
}

const NameTable& PatchStateTable() {
  static const NameTable rows{{1, "patched"}, {2, "not_patched"}, {3, "not_applicable"}};
  return rows;
}

const NameTable& ApprovalStatusTable() {
  // ApprovalStatusName(1) is "approved" and ApprovalStatusName(3) is "rejected"; "approve" and
  // "reject" parse only.
  static const NameTable rows{{1, "approved"}, {1, "approve"},   {2, "manual"}, {3, "rejected"},
                              {3, "reject"},   {4, "installed"}, {5, "failed"}, {6, "pending_ring"}};
  return rows;
}

const NameTable& OsPatchTypeTable() {
  static const NameTable rows{{1, "security"}, {2, "optional"}};
  return rows;
}

// The scope and the two rule tables below have parse functions only.
const NameTable& InstallScopeTable() {
  static const NameTable rows{{1, "Machine"}, {2, "User"}};
  return rows;
}

const NameTable& LibraryTable() {
  // LibraryName(1) is "opswat", and "shavlik" also parses to 1. "catalog" parses to 2, since case
  // is ignored, but the written name of 2 is "CATALOG".
  static const NameTable rows{{4, "keltowpm"}, {3, "winget"}, {1, "opswat"}, {1, "shavlik"}, {2, "CATALOG"}};
  return rows;
}

const NameTable& PatchTypeTable() {
  static const NameTable rows{{1, "installer"}, {2, "patch"}};
  return rows;
}

const NameTable& ApprovalRuleTable() {
  static const NameTable rows{{1, "auto"}, {2, "manual"}, {3, "reject"}};
  return rows;
}

const NameTable& InstallRuleTable() {
  static const NameTable rows{{1, "install"}, {2, "ignore"}, {3, "na"}};
  return rows;
}

// Upper-casing as the "C" locale does: only ASCII letters change.
char UpperAscii(char c) {
  // Bytes outside a to z, including every UTF-8 byte, pass unchanged, so those compare byte for
  // byte.
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool EqualsIgnoreCase(std::string_view left, std::string_view right) {
  // No trimming: "X64 " differs in size from "X64" and parses to 0.
  if (left.size() != right.size()) return false;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (UpperAscii(left[i]) != UpperAscii(right[i])) return false;
  }
  return true;
}

// The returned reference points into a static table and stays valid for the program's life.
const std::string& NameOf(const NameTable& table, int value) {
  for (const auto& row : table) {
    if (row.value == value) return row.name;
  }
  return UnknownName();
}

int ValueOf(const NameTable& table, std::string_view name) {
  for (const auto& row : table) {
    if (EqualsIgnoreCase(row.name, name)) return row.value;
  }
  return 0;
}

}  // namespace

const std::string& ArchitectureName(int value) { return NameOf(ArchitectureTable(), value); }
const std::string& ImpactName(int value) { return NameOf(ImpactTable(), value); }
const std::string& ActionName(int value) { return NameOf(ActionTable(), value); }
const std::string& PatchStateName(int value) { return NameOf(PatchStateTable(), value); }
const std::string& ApprovalStatusName(int value) { return NameOf(ApprovalStatusTable(), value); }
const std::string& OsPatchTypeName(int value) { return NameOf(OsPatchTypeTable(), value); }
const std::string& LibraryName(int value) { return NameOf(LibraryTable(), value); }
const std::string& PatchTypeName(int value) { return NameOf(PatchTypeTable(), value); }

int ParseArchitecture(std::string_view name) { return ValueOf(ArchitectureTable(), name); }
int ParseImpact(std::string_view name) { return ValueOf(ImpactTable(), name); }
int ParseScope(std::string_view name) { return ValueOf(InstallScopeTable(), name); }
int ParseApprovalStatus(std::string_view name) { return ValueOf(ApprovalStatusTable(), name); }
int ParseLibrary(std::string_view name) { return ValueOf(LibraryTable(), name); }
int ParsePatchType(std::string_view name) { return ValueOf(PatchTypeTable(), name); }
int ParseApprovalRule(std::string_view name) { return ValueOf(ApprovalRuleTable(), name); }
int ParseInstallRule(std::string_view name) { return ValueOf(InstallRuleTable(), name); }

}  // namespace halvo::patch_types
