/*
 * Keeps registry keys in one JSON document on the system drive: each top-level member is a key
 * path, and each member inside it is a value, either a bare string or integer or an object with
 * type and data. Reads go through ReadDocument, which caches the parsed document under
 * gSnapshotMutex while stat shows the same file. Writers go through UpdateDocument, which flocks
 * the file, re-reads and changes it, renames a fresh copy over it and drops the cache. Names are
 * compared after FoldRegistryName, and the Wow6432 view rewrites paths under Software.
 */
#include "platform/registry_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cwctype>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>
#include <utf8.h>

#include "common/logger/logger.h"
#include "platform/file_modes.h"
#include "common/utility/fileutils.h"
#include "common/utility/string_utils.h"
#include "platform/windows_drive.h"

namespace halvo::platform {
namespace {

using Json = nlohmann::json;

// Members of the object form of a value, as in {"type": "REG_DWORD", "data": 5}.
constexpr std::string_view kTypeMember = "type";
constexpr std::string_view kDataMember = "data";

struct TypeName {
  std::string_view name;
  std::uint32_t type;
};
// Type names of the object form and their constants; ValueToJson writes the same names.
constexpr TypeName kTypeNames[] = {
    {"REG_NONE", kRegNone},     {"REG_SZ", kRegSz},           {"REG_EXPAND_SZ", kRegExpandSz},
    {"REG_BINARY", kRegBinary}, {"REG_DWORD", kRegDword},     {"REG_MULTI_SZ", kRegMultiSz},
    {"REG_QWORD", kRegQword},
};

// One wchar_t per code point; text that is not valid UTF-8 becomes an empty string rather than an
// error.
std::wstring ToWide(const std::string& text) {
  std::wstring out;
  try {
    utf8::utf8to32(text.begin(), text.end(), std::back_inserter(out));
  } catch (const std::exception&) {
    out.clear();
  }
  return out;
}

std::string ToUtf8(std::wstring_view text) { return string_utils::WideToUtf8(text); }

// Leading and trailing backslashes are dropped, so "\Software\Foo\" and "Software\Foo" name the
// same key.
std::wstring_view TrimSeparators(std::wstring_view path) {
  while (!path.empty() && path.front() == L'\\') path.remove_prefix(1);
  while (!path.empty() && path.back() == L'\\') path.remove_suffix(1);
  return path;
}

// Closes the descriptor (and so drops its flock) on every way out.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Blocking flock, tried again when a signal interrupts the wait.
int FlockRetrying(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Reads to end of file, retrying reads a signal interrupted; any other read error returns false
// with out holding what was read so far.
bool ReadAll(int fd, std::string& out) {
  out.clear();
  char buffer[8192];
  for (;;) {
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// Empty text (a file a writer has just created) is an empty registry.
std::optional<Json> ParseDocument(const std::string& text) {
  // Text that parses to anything but an object, such as an array, counts as not understood, like a
  // parse error.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  try {
    auto document = Json::parse(text);
    if (document.is_object()) return document;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// What stat tells of the file; a writer changes at least the inode (rename) or the change time.
struct FileIdentity {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  off_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;

  bool operator==(const FileIdentity&) const = default;
};

std::int64_t Nanoseconds(const timespec& time) {
  // For example, 2 s and 5 ns give 2000000005.
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// CLOCK_REALTIME, because the result is compared with the file's change time on the same wall
// clock.
std::int64_t NowNs() {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return Nanoseconds(now);
}

// The document as last read; null when the file could not be read or understood.
struct Snapshot {
  FileIdentity identity;
  // The file had not changed for kRegistryChangeSettleTime when it was read, so a later change
  // is sure to show a later change time; a younger file is read again at every open.
  bool settled = false;
  std::shared_ptr<const Json> document;
  std::optional<fileutils::FileReadFailure> readFailure;  // why there is no document; none: not JSON
};

// gSnapshot and gReportedFailure are touched only under this mutex: ReadDocument holds it through
// TellFailureOnce, and ForgetDocument takes it.
std::mutex gSnapshotMutex;
std::optional<Snapshot> gSnapshot;
std::optional<FileIdentity> gReportedFailure;  // the file whose failure is already in the log

Snapshot ReadSnapshot(const FileIdentity& identity, bool settled) {
  Snapshot snapshot{identity, settled, nullptr, std::nullopt};
  // A read failure is kept as readFailure; text that does not parse leaves both document and
  // readFailure empty.
  auto text = fileutils::TryReadRegularFile(identity.path, kMaxRegistryFileBytes);
  if (!text) {
    snapshot.readFailure = text.error();
  } else if (auto document = ParseDocument(*text)) {
    snapshot.document = std::make_shared<const Json>(std::move(*document));
  }
  return snapshot;
}

// A file's failure is told once, not at every key opened; a line written before the log is set
// up reaches only the console, so it is told again once the log takes it.
void TellFailureOnce(const Snapshot& snapshot) {
  // Compared by the whole stat identity, so the same fault in a changed file is told again.
  if (snapshot.document || gReportedFailure == snapshot.identity) return;
  if (snapshot.readFailure) {
    HALVO_LOG_ERROR("Failed to read registry file <{}>, {}; every value in it is taken as missing",
                    snapshot.identity.path, fileutils::DescribeFailure(*snapshot.readFailure));
  } else {
    HALVO_LOG_ERROR("Registry file is not a JSON object: {}", snapshot.identity.path);
  }
  if (Logger::Instance().IsInitialized()) gReportedFailure = snapshot.identity;
}

// The document, read once and kept while the file stays as it was read: a run opens many
// keys, and the file must not be read (or its failure logged) for each.
std::shared_ptr<const Json> ReadDocument() {
  const auto path = RegistryFilePath().string();
  // Taken before waiting for the mutex, so a wait makes the settle test stricter, never looser.
  const auto readAt = NowNs();
  std::lock_guard lock(gSnapshotMutex);
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    const int error = errno;
    // Dropping the cache here makes a file that comes back later be read afresh.
    gSnapshot.reset();
    // No file is an empty registry, as it always was; anything else is a failure to tell.
    if (error != ENOENT) TellFailureOnce(ReadSnapshot(FileIdentity{path}, false));
    return nullptr;
  }
  const FileIdentity identity{path,          status.st_dev, status.st_ino, status.st_mode, status.st_size,
                              Nanoseconds(status.st_mtim), Nanoseconds(status.st_ctim)};
  // The cache is reused only when it was settled and stat gives the same device, inode, mode,
  // size, and modification and change times.
  if (!gSnapshot || !gSnapshot->settled || gSnapshot->identity != identity) {
    const auto settleNs = std::chrono::nanoseconds(kRegistryChangeSettleTime).count();
    // Settled when the change time lies more than kRegistryChangeSettleTime before readAt.
    gSnapshot = ReadSnapshot(identity, identity.changedNs < readAt - settleNs);
  }
  TellFailureOnce(*gSnapshot);
  return gSnapshot->document;
}

// Writers call this after replacing the file: the next open reads what they wrote.
void ForgetDocument() {
  // The next ReadDocument then reads the file even if stat would show no change.
  std::lock_guard lock(gSnapshotMutex);
  gSnapshot.reset();
}

std::optional<std::vector<std::uint8_t>> FromHex(const std::string& text) {
  // Two digits per byte, so an odd length is refused; "0aFF" gives 0x0a, 0xff, and any non-hex
  // digit gives nullopt.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]);
    const int low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return out;
}

std::string ToHex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    // High nibble first, in lowercase: 0xA5 becomes "a5".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

std::optional<std::uint32_t> DwordFromJson(const Json& data) {
  if (data.is_number_unsigned()) {
    const auto v = data.get<std::uint64_t>();
    if (v <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(v);
  } else if (data.is_number_integer()) {
    const auto v = data.get<std::int64_t>();
    // Negative values down to INT32_MIN keep their 32-bit pattern, so -1 becomes 0xFFFFFFFF;
    // values outside that range are refused.
    if (v >= INT32_MIN && v <= static_cast<std::int64_t>(UINT32_MAX)) return static_cast<std::uint32_t>(v);
  }
  return std::nullopt;
}

// A member that is not one of the documented forms reads as type 0 (REG_NONE).
RegistryValue ValueFromJson(const Json& json) {
  RegistryValue value;
  // Bare strings are REG_SZ and bare integers REG_DWORD, the forms ValueToJson writes for those
  // types; an integer out of range reads as REG_NONE.
  if (json.is_string()) return RegistryValue::String(ToWide(json.get<std::string>()));
  if (json.is_number_integer()) {
    if (auto dword = DwordFromJson(json)) return RegistryValue::Dword(*dword);
    return value;
  }
  if (!json.is_object() || !json.contains(kTypeMember) || !json[kTypeMember].is_string()) return value;
  const auto typeName = json[kTypeMember].get<std::string>();
  // A missing data member becomes null, which no type accepts.
  const Json data = json.contains(kDataMember) ? json[kDataMember] : Json();
  for (const auto& row : kTypeNames) {
    if (row.name != typeName) continue;
    switch (row.type) {
      case kRegSz:
      case kRegExpandSz:
        if (data.is_string()) return RegistryValue::String(ToWide(data.get<std::string>()), row.type);
        break;
      case kRegDword:
        if (auto dword = DwordFromJson(data)) return RegistryValue::Dword(*dword);
        break;
      case kRegQword:
        if (data.is_number_unsigned()) return RegistryValue::Qword(data.get<std::uint64_t>());
        // A negative integer keeps its 64-bit pattern, so -1 becomes 0xFFFFFFFFFFFFFFFF.
        if (data.is_number_integer()) return RegistryValue::Qword(static_cast<std::uint64_t>(data.get<std::int64_t>()));
        break;
      case kRegMultiSz:
        if (data.is_array()) {
          std::vector<std::wstring> texts;
          for (const auto& item : data) {
            // One non-string item makes the whole value REG_NONE, not a shorter list.
            if (!item.is_string()) return value;
            texts.push_back(ToWide(item.get<std::string>()));
          }
          return RegistryValue::MultiString(std::move(texts));
        }
        break;
      case kRegBinary:
        if (data.is_string()) {
          if (auto bytes = FromHex(data.get<std::string>())) return RegistryValue::Binary(std::move(*bytes));
        }
        break;
      default:
        break;
    }
    // Reached by REG_NONE itself and by a known type whose data has the wrong shape.
    return value;
  }
  return value;
}

Json ValueToJson(const RegistryValue& value) {
  auto typed = [](std::string_view name, Json data) {
    Json out = Json::object();
    out[std::string(kTypeMember)] = std::string(name);
    out[std::string(kDataMember)] = std::move(data);
    return out;
  };
  // REG_SZ and REG_DWORD use the bare forms; every other type uses the object form, and an unknown
  // type is written as REG_NONE with null data.
  switch (value.type) {
    case kRegSz:
      return ToUtf8(value.text);
    case kRegDword:
      return static_cast<std::uint32_t>(value.number);
    case kRegExpandSz:
      return typed("REG_EXPAND_SZ", ToUtf8(value.text));
    case kRegQword:
      return typed("REG_QWORD", value.number);
    case kRegMultiSz: {
      Json items = Json::array();
      for (const auto& text : value.texts) items.push_back(ToUtf8(text));
      return typed("REG_MULTI_SZ", std::move(items));
    }
    case kRegBinary:
      return typed("REG_BINARY", ToHex(value.bytes));
    default:
      return typed("REG_NONE", Json());
  }
}

// The member of the document that names the key, compared folded.
template <class Document>
auto FindKey(Document& document, std::wstring_view resolvedPath) {
  // Member names are trimmed of backslashes before folding, so "\Software\Foo" still matches; the
  // first match in iteration order wins.
  const auto wanted = FoldRegistryName(resolvedPath);
  for (auto it = document.begin(); it != document.end(); ++it) {
    const auto name = ToWide(it.key());
    if (FoldRegistryName(TrimSeparators(name)) == wanted) return it;
  }
  return document.end();
}

Json::iterator FindValue(Json& key, std::wstring_view name) {
  const auto wanted = FoldRegistryName(name);
  for (auto it = key.begin(); it != key.end(); ++it) {
    // Value names are folded but not trimmed.
    if (FoldRegistryName(ToWide(it.key())) == wanted) return it;
  }
  return key.end();
}

// Exclusive lock on the current file, change, write a sibling and rename it over the file.
bool UpdateDocument(const std::function<bool(Json&)>& change) {
  const auto path = RegistryFilePath();
  std::error_code ec;
  // A folder that could not be made shows up as OpenCreating failing below.
  CreateFolders(path.parent_path(), ec);
  // Gives up with false after 100 passes that each found the file replaced while waiting for the
  // lock.
  for (int attempt = 0; attempt < 100; ++attempt) {
    ScopedFd fd(OpenCreating(path, O_RDWR));
    if (fd.get() < 0) return false;
    // Blocks while another writer holds LOCK_EX on this file.
    if (FlockRetrying(fd.get(), LOCK_EX) != 0) return false;
    // Another writer may have renamed a new file into place while we waited for the lock.
    struct stat held {}, current {};
    if (::fstat(fd.get(), &held) != 0) return false;
    // A different inode or device means a new file was renamed in; the lock held guards the old
    // one, so this pass closes it and starts over.
    if (::stat(path.c_str(), &current) != 0 || held.st_ino != current.st_ino || held.st_dev != current.st_dev) continue;
    std::string text;
    if (!ReadAll(fd.get(), text)) return false;
    auto document = ParseDocument(text);
    // A file that is not a JSON object is left as it is rather than overwritten.
    if (!document) return false;
    // A change that returns false writes nothing and still counts as success.
    if (!change(*document)) return true;
    // The pid in the name keeps writers in other processes apart; O_TRUNC clears a file left under
    // that name.
    const auto temp = path.string() + ".tmp." + std::to_string(::getpid());
    {
      ScopedFd out(OpenCreating(temp, O_WRONLY | O_TRUNC | O_NOFOLLOW));
      if (out.get() < 0) return false;
      if (fileutils::WriteAll(out.get(), document->dump(2) + "\n") || ::fsync(out.get()) != 0) {
        ::unlink(temp.c_str());
        return false;
      }
    }
    // rename replaces the file in one step, so readers see the old or the new document, never part
    // of one.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      ::unlink(temp.c_str());
      return false;
    }
    ForgetDocument();
    return true;
  }
  return false;
}

}  // namespace

RegistryValue RegistryValue::String(std::wstring value, std::uint32_t type) {
  RegistryValue out;
  out.type = type;
  out.text = std::move(value);
  return out;
}
RegistryValue RegistryValue::Dword(std::uint32_t value) {
  RegistryValue out;
  out.type = kRegDword;
  out.number = value;
  return out;
}
RegistryValue RegistryValue::Qword(std::uint64_t value) {
  RegistryValue out;
  out.type = kRegQword;
  out.number = value;
  return out;
}
RegistryValue RegistryValue::MultiString(std::vector<std::wstring> values) {
  RegistryValue out;
  out.type = kRegMultiSz;
  out.texts = std::move(values);
  return out;
}
RegistryValue RegistryValue::Binary(std::vector<std::uint8_t> value) {
  RegistryValue out;
  out.type = kRegBinary;
  out.bytes = std::move(value);
  return out;
}

std::filesystem::path RegistryFilePath() { return SystemDrive() / kRegistryFileRelative; }

// ASCII letters are folded directly; characters above 0x7F go through towlower, whose result
// follows the current C locale.
std::wstring FoldRegistryName(std::wstring_view name) {
  std::wstring out(name);
  for (auto& c : out) {
    if (c >= L'A' && c <= L'Z') {
      c = static_cast<wchar_t>(c - L'A' + L'a');
    } else if (c > 0x7F) {
      c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    }
  }
  return out;
}

std::wstring ResolveRegistryPath(std::wstring_view keyPath, RegistryView view) {
  const auto path = TrimSeparators(keyPath);
  if (view != RegistryView::kWow6432) return std::wstring(path);
  constexpr std::wstring_view kSoftware = L"software";
  const auto folded = FoldRegistryName(path);
  // Only "Software" itself or a path starting "Software\" is redirected; "SoftwareX" is returned
  // as it is.
  if (!folded.starts_with(kSoftware) || (folded.size() > kSoftware.size() && folded[kSoftware.size()] != L'\\')) {
    return std::wstring(path);
  }
  // The part after "Software\"; min keeps the offset inside the path, so "Software" alone gives an
  // empty rest.
  const auto rest = path.substr(std::min(path.size(), kSoftware.size() + 1));
  const auto foldedRest = FoldRegistryName(rest);
  const auto node = FoldRegistryName(kWow6432Node);
  // Paths already under kWow6432Node are not redirected twice.
  if (foldedRest == node || foldedRest.starts_with(node + L"\\")) return std::wstring(path);
  // For example, "Software\Foo" becomes "Software\" + kWow6432Node + "\Foo", keeping the caller's
  // spelling of "Software".
  std::wstring out(path.substr(0, kSoftware.size()));
  out += L'\\';
  out += kWow6432Node;
  if (!rest.empty()) {
    out += L'\\';
    out += rest;
  }
  return out;
}

tl::expected<RegistryValue, int> RegistryKey::Query(std::wstring_view name) const {
  // values_ is keyed by folded names, so "Path" and "PATH" find the same value.
  const auto it = values_.find(FoldRegistryName(name));
  if (it == values_.end()) return tl::make_unexpected(kRegistryValueNotFound);
  return it->second;
}

std::optional<RegistryKey> OpenRegistryKey(std::wstring_view keyPath, RegistryView view) {
  auto document = ReadDocument();
  // Null when the file is missing, unreadable or not a JSON object, and then no key opens.
  if (!document) return std::nullopt;
  const auto resolved = ResolveRegistryPath(keyPath, view);
  const auto it = FindKey(*document, resolved);
  if (it == document->end() || !it->is_object()) return std::nullopt;
  std::map<std::wstring, RegistryValue> values;
  for (auto value = it->begin(); value != it->end(); ++value) {
    // emplace keeps the first of two members whose names fold alike.
    values.emplace(FoldRegistryName(ToWide(value.key())), ValueFromJson(*value));
  }
  return RegistryKey(resolved, std::move(values));
}

bool WriteRegistryValue(std::wstring_view keyPath, std::wstring_view name, const RegistryValue& value,
                        RegistryView view) {
  const auto resolved = ResolveRegistryPath(keyPath, view);
  return UpdateDocument([&](Json& document) {
    auto key = FindKey(document, resolved);
    if (key == document.end() || !key->is_object()) {
      // A missing key is added under the resolved path in UTF-8 and then found again, giving an
      // iterator into the changed document.
      document[ToUtf8(resolved)] = Json::object();
      key = FindKey(document, resolved);
    }
    auto existing = FindValue(*key, name);
    // An existing member keeps its own spelling, so writing "PATH" over "Path" replaces it instead
    // of adding a second member.
    const auto member = existing == key->end() ? ToUtf8(name) : existing.key();
    (*key)[member] = ValueToJson(value);
    return true;
  });
}

bool DeleteRegistryValue(std::wstring_view keyPath, std::wstring_view name, RegistryView view) {
  const auto resolved = ResolveRegistryPath(keyPath, view);
  return UpdateDocument([&](Json& document) {
    auto key = FindKey(document, resolved);
    if (key == document.end() || !key->is_object()) return false;
    auto existing = FindValue(*key, name);
    // Nothing to delete returns false, so UpdateDocument writes nothing and reports true.
    if (existing == key->end()) return false;
    key->erase(existing);
    return true;
  });
}

bool DeleteRegistryKey(std::wstring_view keyPath, RegistryView view) {
  const auto resolved = ResolveRegistryPath(keyPath, view);
  return UpdateDocument([&](Json& document) {
    auto key = FindKey(document, resolved);
    // Only the first member that matches is erased, whether or not it is an object.
    if (key == document.end()) return false;
    document.erase(key);
    return true;
  });
}

}  // namespace halvo::platform
