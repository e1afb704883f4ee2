#include "common/data/policy_patches_serializer.h"

#include <sys/utsname.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/data/patch_types.h"
#include "common/logger/logger.h"
#include "common/utility/json_utils.h"
#include "common/utility/string_utils.h"

namespace halvo::policy_patches_serializer {

namespace {

using patch_types::kOpswat;
using patch_types::kCatalog;
using patch_types::kWinget;
using patch_types::kKeltoWpm;
using Json = nlohmann::json;

constexpr int kTypePatch = static_cast<int>(PatchType::Patch);
constexpr int kMachineScope = static_cast<int>(InstallScope::Machine);
constexpr std::string_view kKeltoPrefix = "Kelto.";

struct OsBitness {
  std::mutex mutex;
  std::function<bool()> query;
  std::optional<bool> is32Bit;
};

OsBitness& Bitness() {
  static OsBitness bitness;
  return bitness;
}

bool UnameSays32Bit() {
  utsname name{};
  if (::uname(&name) != 0) return false;
  return std::string_view(name.machine).find("64") == std::string_view::npos;
}

const std::string& DefaultArchitectureName() {
  static const std::string x86 = "X86";
  static const std::string x64 = "X64";
  auto& bitness = Bitness();
  std::lock_guard lock(bitness.mutex);
  if (!bitness.is32Bit) bitness.is32Bit = bitness.query ? bitness.query() : UnameSays32Bit();
  return *bitness.is32Bit ? x86 : x64;
}

// A fractional number beyond the int64 range reads as this value.
constexpr std::int64_t kOutOfRangeInteger = std::numeric_limits<std::int64_t>::min();
constexpr std::int32_t kOutOfRangeInt32 = std::numeric_limits<std::int32_t>::min();
constexpr double kInt64LowerBound = -9223372036854775808.0;  // -2^63
constexpr double kInt64UpperBound = 9223372036854775808.0;   // 2^63

bool ContainsIgnoringCase(const std::string& text, std::string_view word) {
  const auto it = std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != text.end();
}

// A manifest path part from the policy must name one folder or file inside the tree.
void CheckManifestPart(const std::string& part) {
  const bool unsafe = part.find("..") != std::string::npos ||
                      std::any_of(part.begin(), part.end(), [](char c) {
                        const auto u = static_cast<unsigned char>(c);
                        return c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7f;
                      });
  if (unsafe) throw std::runtime_error("Catalog manifest path part is not allowed: [" + part + "]");
}

std::unordered_map<std::string, int> ReadOverrides(const Json& document) {
  std::unordered_map<std::string, int> overrides;
  if (!document.contains("overrides") || document.at("overrides").is_null()) return overrides;
  const auto& object = document.at("overrides");
  if (!object.is_object()) (void)object.get<Json::object_t>();  // raises the library's type error
  for (const auto& [name, value] : object.items()) {
    overrides.emplace(name, patch_types::ParseApprovalStatus(value.get<std::string>()));
  }
  return overrides;
}

constexpr std::string_view kPolicyLogPrefix = "Patch Policy: ";
constexpr std::string_view kPolicyLogFormat = "Patch Policy: {}";

// The policy is logged whole, however long: not cut as ordinary records are.
void LogPolicy(const char* sourcePath, int line, std::string text) {
  text.insert(0, kPolicyLogPrefix);
  Logger::Instance().LogWhole(LogLevel::info, sourcePath, line, kPolicyLogFormat, std::move(text));
}

// Where the plain run of string characters starting at "at" ends: at the first quote,
// backslash, control character or byte beyond ASCII, or at end. Sixteen bytes at a time.
const char* PlainRunEnd(const char* at, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lowest = _mm_set1_epi8(0x20);
  while (end - at >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    // Signed: a byte beyond ASCII is below 0x20 as well.
    const __m128i stops = _mm_or_si128(_mm_cmplt_epi8(bytes, lowest),
                                       _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
    const int mask = _mm_movemask_epi8(stops);
    if (mask != 0) return at + __builtin_ctz(static_cast<unsigned>(mask));
    at += 16;
  }
#endif
  while (at != end) {
    const auto u = static_cast<unsigned char>(*at);
    if (u < 0x20 || u >= 0x80 || u == '"' || u == '\\') break;
    ++at;
  }
  return at;
}

// True when the text is written between quotes as it is: printable ASCII that needs no escape.
bool IsPlainText(std::string_view text) {
  return PlainRunEnd(text.data(), text.data() + text.size()) == text.data() + text.size();
}

void AppendQuoted(std::string_view text, std::string& out) {
  out += '"';
  out += text;
  out += '"';
}

template <typename Integer>
void AppendInteger(Integer number, std::string& out) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out.append(digits, end);
}

// The document's text read character by character, noting how far the parser has read: the
// part behind that point is free to take the products' compact text.
class ReadingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  ReadingIterator(const char* at, const char** reached) : at_(at), reached_(reached) {}
  reference operator*() const { return *at_; }
  ReadingIterator& operator++() {
    *reached_ = ++at_;
    return *this;
  }
  ReadingIterator operator++(int) {
    ReadingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const ReadingIterator& other) const { return at_ == other.at_; }
  bool operator!=(const ReadingIterator& other) const { return at_ != other.at_; }

 private:
  const char* at_;
  const char** reached_;
};

// ---- One product as the parser hands it over ----------------------------------------------
//
// The values of the product being read, in the order the parser gives them, each container
// knowing where its contents end. One buffer serves every product in turn, so reading a
// product allocates nothing but the product's own records.

enum class Kind : std::uint8_t { Null, Object, Array, String, Boolean, Integer, Unsigned, Float };

// The JSON library's names of the types, as its errors give them.
const char* TypeName(Kind kind) {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Object:
      return "object";
    case Kind::Array:
      return "array";
    case Kind::String:
      return "string";
    case Kind::Boolean:
      return "boolean";
    default:
      return "number";
  }
}

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint32_t end = 0;  // index after the value and everything inside it
  std::uint32_t key = 0;  // member name (members of an object), in the text store
  std::uint32_t keySize = 0;
  std::uint32_t text = 0;  // a string's characters, in the text store
  std::uint32_t textSize = 0;
  std::int64_t integer = 0;
  std::uint64_t unsignedInteger = 0;
  double number = 0;
};

class ProductValues {
 public:
  void Clear() {
    values_.clear();
    texts_.clear();
    open_.clear();
    hasKey_ = false;
  }
  bool Complete() const { return !values_.empty() && open_.empty(); }

  void Key(std::string_view key) {
    key_ = Store(key);
    keySize_ = static_cast<std::uint32_t>(key.size());
    hasKey_ = true;
  }
  void Scalar(Value value) { Push(value); }
  void String(std::string_view text) {
    Value value;
    value.kind = Kind::String;
    value.text = Store(text);
    value.textSize = static_cast<std::uint32_t>(text.size());
    Push(value);
  }
  void Open(Kind kind) {
    Value value;
    value.kind = kind;
    Push(value);
    open_.push_back(static_cast<std::uint32_t>(values_.size() - 1));
  }
  void Close() {
    values_[open_.back()].end = static_cast<std::uint32_t>(values_.size());
    open_.pop_back();
  }

  const Value& operator[](std::uint32_t at) const { return values_[at]; }
  std::string_view KeyOf(std::uint32_t at) const { return {texts_.data() + values_[at].key, values_[at].keySize}; }
  std::string_view TextOf(std::uint32_t at) const { return {texts_.data() + values_[at].text, values_[at].textSize}; }

 private:
  std::uint32_t Store(std::string_view text) {
    const auto at = static_cast<std::uint32_t>(texts_.size());
    texts_.append(text);
    return at;
  }
  void Push(Value value) {
    if (hasKey_) {
      value.key = key_;
      value.keySize = keySize_;
      hasKey_ = false;
    }
    value.end = static_cast<std::uint32_t>(values_.size() + 1);
    values_.push_back(value);
  }

  std::vector<Value> values_;
  std::string texts_;
  std::vector<std::uint32_t> open_;
  std::uint32_t key_ = 0;
  std::uint32_t keySize_ = 0;
  bool hasKey_ = false;
};

// The JSON library's errors, with its texts, for what the reader asks of a value.
[[noreturn]] void ThrowWrongType(const char* wanted, Kind kind) {
  throw Json::type_error::create(302, fmt::format("type must be {}, but is {}", wanted, TypeName(kind)), nullptr);
}
[[noreturn]] void ThrowNoMembers(Kind kind) {
  throw Json::type_error::create(304, std::string("cannot use at() with ") + TypeName(kind), nullptr);
}
[[noreturn]] void ThrowMissingKey(std::string_view key) {
  throw Json::out_of_range::create(403, fmt::format("key '{}' not found", key), nullptr);
}

// Reads the values of one product with the rules of a JSON object: of two members with one
// name the later counts; an object read as a sequence gives its values in name order.
class ValueReader {
 public:
  explicit ValueReader(const ProductValues& values) : values_(values) {}

  const Value& operator[](std::uint32_t at) const { return values_[at]; }

  // The member of each name (kNone where there is none); nothing for a value that is no object.
  template <std::size_t N>
  void Members(std::uint32_t object, const std::array<std::string_view, N>& names,
               std::array<std::uint32_t, N>& found) const {
    found.fill(kNone);
    if (values_[object].kind != Kind::Object) return;
    for (std::uint32_t member = object + 1; member < values_[object].end; member = values_[member].end) {
      const std::string_view key = values_.KeyOf(member);
      for (std::size_t i = 0; i < N; ++i) {
        if (key == names[i]) {
          found[i] = member;
          break;
        }
      }
    }
  }
  std::uint32_t Find(std::uint32_t object, std::string_view name) const {
    std::array<std::uint32_t, 1> found{};
    Members(object, std::array<std::string_view, 1>{name}, found);
    return found[0];
  }
  // The member found for a name that must be there.
  std::uint32_t Required(std::uint32_t object, std::uint32_t member, std::string_view name) const {
    if (values_[object].kind != Kind::Object) ThrowNoMembers(values_[object].kind);
    if (member == kNone) ThrowMissingKey(name);
    return member;
  }
  std::uint32_t At(std::uint32_t object, std::string_view name) const {
    return Required(object, Find(object, name), name);
  }

  std::string Text(std::uint32_t at) const {
    if (values_[at].kind != Kind::String) ThrowWrongType("string", values_[at].kind);
    return std::string(values_.TextOf(at));
  }
  std::string_view TextView(std::uint32_t at) const {
    if (values_[at].kind != Kind::String) ThrowWrongType("string", values_[at].kind);
    return values_.TextOf(at);
  }
  std::string OptionalText(std::uint32_t member) const { return member == kNone ? std::string() : Text(member); }

  std::int64_t Int64(std::uint32_t at) const {
    const Value& value = values_[at];
    switch (value.kind) {
      case Kind::Unsigned:
        return static_cast<std::int64_t>(value.unsignedInteger);
      case Kind::Integer:
        return value.integer;
      case Kind::Float: {
        const double number = std::trunc(value.number);
        if (!(number >= kInt64LowerBound && number < kInt64UpperBound)) return kOutOfRangeInteger;
        return static_cast<std::int64_t>(number);
      }
      default:
        ThrowWrongType("number", value.kind);
    }
  }

  // What iterating the value gives: an array's elements, an object's values in name order,
  // nothing for null, and any other value itself.
  void Elements(std::uint32_t at, std::vector<std::uint32_t>& out) const {
    out.clear();
    const Value& value = values_[at];
    if (value.kind == Kind::Null) return;
    if (value.kind != Kind::Array && value.kind != Kind::Object) {
      out.push_back(at);
      return;
    }
    for (std::uint32_t element = at + 1; element < value.end; element = values_[element].end) out.push_back(element);
    if (value.kind == Kind::Object) InNameOrder(out);
  }

  // Members sorted by name as a JSON object holds them; of equal names the later stays.
  void InNameOrder(std::vector<std::uint32_t>& members, std::size_t from = 0) const {
    const auto first = members.begin() + static_cast<std::ptrdiff_t>(from);
    // Names mostly differ in their first character: that settles most comparisons without a call.
    const auto before = [this](std::uint32_t a, std::uint32_t b) {
      const std::string_view first = values_.KeyOf(a);
      const std::string_view second = values_.KeyOf(b);
      if (!first.empty() && !second.empty() && first.front() != second.front()) {
        return static_cast<unsigned char>(first.front()) < static_cast<unsigned char>(second.front());
      }
      return first < second;
    };
    // Already in order, each name once: the common case of a document written from such an object.
    if (std::adjacent_find(first, members.end(), [&](std::uint32_t a, std::uint32_t b) { return !before(a, b); }) ==
        members.end()) {
      return;
    }
    // An insertion sort: stable, and an object has few members (std::stable_sort would take a
    // buffer from the heap for each object).
    for (auto it = first; it != members.end(); ++it) {
      const std::uint32_t member = *it;
      auto at = it;
      for (; at != first && before(member, *(at - 1)); --at) *at = *(at - 1);
      *at = member;
    }
    auto kept = first;
    for (auto it = first; it != members.end(); ++it) {
      if (it + 1 != members.end() && values_.KeyOf(*it) == values_.KeyOf(*(it + 1))) continue;
      *kept++ = *it;
    }
    members.erase(kept, members.end());
  }

  // Appends the text dump() gives for the value: members in name order, texts escaped as the
  // library escapes them.
  void AppendCompact(std::uint32_t at, std::string& out) {
    const Value& value = values_[at];
    switch (value.kind) {
      case Kind::Object: {
        const std::size_t from = order_.size();
        for (std::uint32_t member = at + 1; member < value.end; member = values_[member].end) order_.push_back(member);
        InNameOrder(order_, from);
        out += '{';
        for (std::size_t i = from; i < order_.size(); ++i) {
          if (i != from) out += ',';
          AppendText(values_.KeyOf(order_[i]), out);
          out += ':';
          AppendCompact(order_[i], out);
        }
        out += '}';
        order_.resize(from);
        return;
      }
      case Kind::Array: {
        out += '[';
        for (std::uint32_t element = at + 1; element < value.end; element = values_[element].end) {
          if (element != at + 1) out += ',';
          AppendCompact(element, out);
        }
        out += ']';
        return;
      }
      case Kind::String:
        AppendText(values_.TextOf(at), out);
        return;
      case Kind::Integer:
        AppendInteger(value.integer, out);
        return;
      case Kind::Unsigned:
        AppendInteger(value.unsignedInteger, out);
        return;
      case Kind::Boolean:
        out += value.boolean ? "true" : "false";
        return;
      case Kind::Null:
        out += "null";
        return;
      case Kind::Float:
        out += Json(value.number).dump();
        return;
    }
  }

 private:
  static void AppendText(std::string_view text, std::string& out) {
    if (IsPlainText(text)) {
      AppendQuoted(text, out);
    } else {
      out += Json(std::string(text)).dump();
    }
  }

  const ProductValues& values_;
  std::vector<std::uint32_t> order_;
};

// Reads one product's values into the product, its rules, ring availability and patches,
// asking of each value what the document's rules ask, in the same order, so that a document
// that breaks several rules fails with the first of them.
class ProductRecordReader {
 public:
  explicit ProductRecordReader(const ProductValues& values) : read_(values) {}

  // For each engine, the patches read so far that name it.
  std::unordered_map<int, std::size_t>& PatchesPerEngine() { return patchesPerEngine_; }

  // The product's compact text, as dump() gives it.
  void AppendCompact(std::string& out) { read_.AppendCompact(0, out); }

  void Read(std::unordered_map<std::string, PolicyProduct>& products) {
    constexpr std::uint32_t root = 0;
    enum { kUid, kVendor, kName, kRules, kRing, kPatches, kLibraryProductId, kCount };
    static constexpr std::array<std::string_view, kCount> kNames = {
        "productUid", "vendorName", "productName", "rules", "availableForThisRing", "patches", "libraryProductId"};
    std::array<std::uint32_t, kCount> member{};
    read_.Members(root, kNames, member);

    PolicyProduct product;
    product.productUid = read_.Text(read_.Required(root, member[kUid], kNames[kUid]));
    product.vendorName = read_.OptionalText(member[kVendor]);
    product.productName = read_.OptionalText(member[kName]);
    product.isMicrosoft = ContainsIgnoringCase(product.vendorName, "Microsoft");
    product.rules = ReadRules(read_.Required(root, member[kRules], kNames[kRules]));
    if (member[kRing] != kNone && read_[member[kRing]].kind != Kind::Null) {
      read_.Elements(member[kRing], elements_);
      for (const std::uint32_t value : elements_) product.availableForThisRing.insert(read_.Int64(value));
    }
    if (member[kPatches] != kNone && read_[member[kPatches]].kind != Kind::Null) {
      ProductContext context{product.productUid, member[kVendor], member[kName], member[kLibraryProductId]};
      read_.Elements(member[kPatches], patches_);
      for (const std::uint32_t element : patches_) ReadPatch(element, context, product);
    }
    std::string id = product.productUid;
    products.try_emplace(std::move(id), std::move(product));
  }

 private:
  struct ProductContext {
    const std::string& productId;
    std::uint32_t vendorName;
    std::uint32_t productName;
    std::uint32_t libraryProductId;
  };

  PatchRules ReadRules(std::uint32_t rules) {
    enum { kCritical, kRecommended, kInstall, kCount };
    static constexpr std::array<std::string_view, kCount> kNames = {"critical", "recommended", "install"};
    std::array<std::uint32_t, kCount> member{};
    read_.Members(rules, kNames, member);
    const auto text = [&](int which) { return read_.TextView(read_.Required(rules, member[which], kNames[which])); };
    PatchRules result;
    result.critical = patch_types::ParseApprovalRule(text(kCritical));
    result.recommended = patch_types::ParseApprovalRule(text(kRecommended));
    result.install = patch_types::ParseInstallRule(text(kInstall));
    return result;
  }

  enum PatchMember {
    kLibraryName,
    kUid,
    kPatchType,
    kArchitecture,
    kReleaseDate,
    kVersionLinkId,
    kImpact,
    kVersion,
    kTitle,
    kLibraryPatchId,
    kSignatures,
    kPatchMembers
  };
  static constexpr std::array<std::string_view, kPatchMembers> kPatchNames = {
      "libraryName", "uid",     "patchType", "architecture",   "releaseDate", "versionLinkId",
      "impact",      "version", "title",     "libraryPatchId", "signatures"};
  using PatchMembers = std::array<std::uint32_t, kPatchMembers>;

  std::uint32_t Required(std::uint32_t patch, const PatchMembers& member, PatchMember which) const {
    return read_.Required(patch, member[which], kPatchNames[which]);
  }

  void ReadPatch(std::uint32_t element, const ProductContext& product, PolicyProduct& into) {
    PatchMembers member{};
    read_.Members(element, kPatchNames, member);
    int library = 0;
    if (member[kLibraryName] != kNone && read_[member[kLibraryName]].kind != Kind::Null) {
      library = patch_types::ParseLibrary(read_.TextView(member[kLibraryName]));
    }
    Patch patch;
    if (library == kOpswat) {
      patch = ReadCommon(element, member, product.productId);
      patch.providers = {kOpswat};
      patch.libraryPatchId = read_.Text(Required(element, member, kLibraryPatchId));
      patch.title = read_.Text(Required(element, member, kTitle));
      patch.signatures = ReadSignatures(element, member[kSignatures]);
    } else if (library == kCatalog) {
      patch = ReadCatalogPatch(element, member, product);
    } else if (library == kWinget) {
      std::string libraryProductId = read_.Text(read_.Required(0, product.libraryProductId, "libraryProductId"));
      patch = ReadCommon(element, member, product.productId);
      patch.providers = {kWinget};
      patch.libraryPatchId = std::move(libraryProductId);
      patch.title = MakeTitle(read_.Text(Required(element, member, kTitle)), patch.architecture);
      patch.scope = kMachineScope;
    } else {
      throw std::runtime_error("Unknown patch library");
    }
    if (into.isMicrosoft && patch.type == kTypePatch && library == kOpswat) patch.providers.insert(kKeltoWpm);
    for (const int provider : patch.providers) ++patchesPerEngine_[provider];
    std::string id = patch.id;
    into.patches.try_emplace(std::move(id), std::move(patch));
  }

  Patch ReadCommon(std::uint32_t patch, const PatchMembers& member, const std::string& productId) const {
    Patch result;
    result.id = read_.Text(Required(patch, member, kUid));
    result.type = patch_types::ParsePatchType(read_.TextView(Required(patch, member, kPatchType)));
    result.architecture = patch_types::ParseArchitecture(ArchitectureText(member[kArchitecture]));
    result.releaseDate = read_.OptionalText(member[kReleaseDate]);
    if (member[kVersionLinkId] != kNone && read_[member[kVersionLinkId]].kind != Kind::Null) {
      result.versionLinkId = read_.Int64(member[kVersionLinkId]);
    }
    result.impact = patch_types::ParseImpact(read_.TextView(Required(patch, member, kImpact)));
    result.availableVersion = read_.Text(Required(patch, member, kVersion));
    result.productId = productId;
    result.forceTerminate = false;
    if (result.releaseDate.empty()) HALVO_LOG_ERROR("Release Date not found");
    return result;
  }

  // As json_utils::GetStringOrLiteral reads the member with an empty default: a text as it
  // is, an integer as the decimal digits of its low 32 bits, anything else empty.
  std::string ArchitectureText(std::uint32_t member) const {
    if (member == kNone) return {};
    const Value& value = read_[member];
    switch (value.kind) {
      case Kind::String:
        return read_.Text(member);
      case Kind::Unsigned:
        return std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(value.unsignedInteger)));
      case Kind::Integer:
        return std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(value.integer)));
      default:
        return {};
    }
  }

  std::vector<PatchSignature> ReadSignatures(std::uint32_t patch, std::uint32_t entries) {
    std::vector<PatchSignature> signatures;
    if (entries == kNone || read_[entries].kind != Kind::Array) return signatures;
    for (std::uint32_t entry = entries + 1; entry < read_[entries].end; entry = read_[entry].end) {
      const Value& value = read_[entry];
      if (value.kind == Kind::Unsigned) {
        std::string text;
        read_.AppendCompact(patch, text);
        HALVO_LOG_ERROR("Server is sending data in old format: {}", text);
        signatures.push_back(PatchSignature{static_cast<std::int32_t>(value.unsignedInteger), false});
        continue;
      }
      const Value& id = read_[read_.At(entry, "id")];
      std::int32_t signatureId = 0;
      switch (id.kind) {
        case Kind::Float: {
          // A fractional id outside the range reads as the x86-64 conversion gives; converting it is undefined.
          const double number = std::trunc(id.number);
          signatureId = number >= -2147483648.0 && number < 2147483648.0 ? static_cast<std::int32_t>(number)
                                                                          : kOutOfRangeInt32;
          break;
        }
        case Kind::Unsigned:
          signatureId = static_cast<std::int32_t>(id.unsignedInteger);
          break;
        case Kind::Integer:
          signatureId = static_cast<std::int32_t>(id.integer);
          break;
        case Kind::Boolean:
          signatureId = id.boolean ? 1 : 0;
          break;
        default:
          ThrowWrongType("number", id.kind);
      }
      const Value& flag = read_[read_.At(entry, "backgroundPatching")];
      if (flag.kind != Kind::Boolean) ThrowWrongType("boolean", flag.kind);
      signatures.push_back(PatchSignature{signatureId, flag.boolean});
    }
    return signatures;
  }

  Patch ReadCatalogPatch(std::uint32_t patch, const PatchMembers& member, const ProductContext& product) const {
    Patch result = ReadCommon(patch, member, product.productId);
    result.providers = {kCatalog};
    if (result.architecture == 0) {
      const std::string& fallback = DefaultArchitectureName();
      HALVO_LOG_ERROR("Patch architecture not found, using default: [{}] | Patch ID: [{}]", fallback, result.id);
      result.architecture = patch_types::ParseArchitecture(fallback);
    }
    // The product's members are asked for from the last to the first, as the compiler
    // evaluates the arguments of the call that builds the path.
    const std::string libraryProductId = read_.Text(read_.Required(0, product.libraryProductId, "libraryProductId"));
    const std::string productName = read_.Text(read_.Required(0, product.productName, "productName"));
    const std::string vendorName = read_.Text(read_.Required(0, product.vendorName, "vendorName"));
    result.libraryPatchId = MakeManifestPath(vendorName, productName, result.availableVersion, libraryProductId);
    result.title = MakeTitle(read_.Text(Required(patch, member, kTitle)), result.architecture);
    return result;
  }

  mutable ValueReader read_;
  std::vector<std::uint32_t> elements_;
  std::vector<std::uint32_t> patches_;
  std::unordered_map<int, std::size_t> patchesPerEngine_;
};

// The reader's side of the parse: each product of the "products" member is gathered from the
// parser's events, read into its records and dropped; everything else of the document is built
// as a JSON value (the products member staying an empty container), for the overrides and the
// log line.
class PolicyEvents {
 public:
  // With a text given, the products' compact text for the log line is written over the part of
  // that text the parser has already read (the compact text of what was read is rarely longer
  // than what was read; where it would overtake the parser, the rest goes to a buffer of its own).
  // reached is where the parser stands in the text.
  PolicyEvents(Json& document, std::string* text, const char* const* reached)
      : rest_(document), text_(text), reached_(reached) {}

  void Null() { Scalar(Value{}, [&] { rest_.null(); }); }
  void Boolean(bool flag) {
    Value value;
    value.kind = Kind::Boolean;
    value.boolean = flag;
    Scalar(value, [&] { rest_.boolean(flag); });
  }
  void Integer(std::int64_t number) {
    Value value;
    value.kind = Kind::Integer;
    value.integer = number;
    Scalar(value, [&] { rest_.number_integer(number); });
  }
  void Unsigned(std::uint64_t number) {
    Value value;
    value.kind = Kind::Unsigned;
    value.unsignedInteger = number;
    Scalar(value, [&] { rest_.number_unsigned(number); });
  }
  void Float(double number) {
    Value value;
    value.kind = Kind::Float;
    value.number = number;
    Scalar(value, [&] {
      std::string unused;
      rest_.number_float(number, unused);
    });
  }
  void String(std::string_view text) {
    if (InProduct()) {
      product_.String(text);
      ProductValueDone();
      return;
    }
    std::string copy(text);
    rest_.string(copy);
    if (ProductsValue()) {
      product_.String(text);
      ReadSingleValue();
    }
  }
  void Key(std::string_view key) {
    if (inProducts_ && depth_ >= 3) {
      product_.Key(key);
      return;
    }
    // The names of products given as an object's members are not part of the products.
    if (inProducts_ && depth_ == 2) return;
    if (depth_ == 1) StartMember(key);
    std::string copy(key);
    rest_.key(copy);
  }
  void StartObject() { Start(Kind::Object); }
  void StartArray() { Start(Kind::Array); }
  void EndObject() { End(true); }
  void EndArray() { End(false); }

  std::unordered_map<std::string, PolicyProduct> TakeProducts() { return std::move(products_); }
  std::unordered_map<int, std::size_t> TakePatchesPerEngine() { return std::move(reader_.PatchesPerEngine()); }

  // Logs the document as compact JSON text, the products put back in their place. The line is
  // made in the text's own buffer around the products' text and handed to the logger whole.
  void LogDocument(Json& document) {
    if (!seen_ || !document.is_object() || !document.contains("products") || document.at("products").is_null()) {
      LogPolicy(__FILE__, __LINE__, document.dump());
      return;
    }
    static const std::string kMarker = R"("\u0001products\u0001")";
    document["products"] = "\x01products\x01";
    const std::string rest = document.dump();
    const auto at = rest.find(kMarker);
    if (at == std::string::npos) {
      LogPolicy(__FILE__, __LINE__, rest);
      return;
    }
    std::string& line = *text_;
    line.resize(written_);
    if (spilled_) {
      line += spill_;
      std::string().swap(spill_);
    }
    std::string head(kPolicyLogPrefix);
    head.append(rest, 0, at);
    head += '[';
    line.insert(0, head);
    line += ']';
    line.append(rest, at + kMarker.size());
    Logger::Instance().LogWhole(LogLevel::info, __FILE__, __LINE__, kPolicyLogFormat, std::move(line));
  }

 private:
  // The next value belongs to a product (or is one).
  bool InProduct() const { return inProducts_ && depth_ >= 2; }
  // The next value is the "products" member itself.
  bool ProductsValue() const { return inProducts_ && depth_ == 1; }

  void StartMember(std::string_view key) {
    inProducts_ = key == "products";
    if (!inProducts_) return;
    // The last "products" member of the document counts, as in a JSON object.
    products_.clear();
    reader_.PatchesPerEngine().clear();
    written_ = 0;
    productCount_ = 0;
    spill_.clear();
    spilled_ = false;
    seen_ = true;
  }

  template <typename ToRest>
  void Scalar(const Value& value, ToRest toRest) {
    if (InProduct()) {
      product_.Scalar(value);
      ProductValueDone();
      return;
    }
    toRest();
    if (ProductsValue()) {
      product_.Scalar(value);
      ReadSingleValue();
    }
  }

  void Start(Kind kind) {
    if (InProduct()) {
      product_.Open(kind);
    } else if (kind == Kind::Object) {
      rest_.start_object(static_cast<std::size_t>(-1));
    } else {
      rest_.start_array(static_cast<std::size_t>(-1));
    }
    ++depth_;
  }

  void End(bool object) {
    --depth_;
    if (InProduct()) {
      product_.Close();
      ProductValueDone();
    } else if (object) {
      rest_.end_object();
    } else {
      rest_.end_array();
    }
  }

  // A "products" that is a single value is read as one product, as iterating it would;
  // anything but null fails the read with the library's type error.
  void ReadSingleValue() {
    if (product_[0].kind != Kind::Null) reader_.Read(products_);
    product_.Clear();
  }

  void ProductValueDone() {
    if (!product_.Complete()) return;
    reader_.Read(products_);
    if (text_ != nullptr) {
      piece_.clear();
      if (productCount_++ != 0) piece_ += ',';
      reader_.AppendCompact(piece_);
      Keep(piece_);
    }
    product_.Clear();
  }

  void Keep(std::string_view piece) {
    const auto free = static_cast<std::size_t>(*reached_ - text_->data());
    if (!spilled_ && written_ + piece.size() <= free) {
      std::memcpy(text_->data() + written_, piece.data(), piece.size());
      written_ += piece.size();
      return;
    }
    spilled_ = true;
    spill_.append(piece);
  }

  nlohmann::detail::json_sax_dom_parser<Json> rest_;
  std::string* text_;
  const char* const* reached_;
  int depth_ = 0;  // containers open around the next event
  bool inProducts_ = false;
  bool seen_ = false;
  ProductValues product_;
  ProductRecordReader reader_{product_};
  std::unordered_map<std::string, PolicyProduct> products_;
  std::string piece_;
  std::size_t written_ = 0;
  std::size_t productCount_ = 0;
  bool spilled_ = false;
  std::string spill_;
};

// The JSON library's parser as the source of the events.
class LibraryEvents {
 public:
  explicit LibraryEvents(PolicyEvents& events) : events_(events) {}
  bool null() {
    events_.Null();
    return true;
  }
  bool boolean(bool value) {
    events_.Boolean(value);
    return true;
  }
  bool number_integer(Json::number_integer_t value) {
    events_.Integer(value);
    return true;
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    events_.Unsigned(value);
    return true;
  }
  bool number_float(Json::number_float_t value, const std::string&) {
    events_.Float(value);
    return true;
  }
  bool string(std::string& value) {
    events_.String(value);
    return true;
  }
  bool binary(Json::binary_t&) { return true; }  // JSON text holds none
  bool start_object(std::size_t) {
    events_.StartObject();
    return true;
  }
  bool key(std::string& value) {
    events_.Key(value);
    return true;
  }
  bool end_object() {
    events_.EndObject();
    return true;
  }
  bool start_array(std::size_t) {
    events_.StartArray();
    return true;
  }
  bool end_array() {
    events_.EndArray();
    return true;
  }
  // The library's own error, as its parser raises it.
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    throw error;
  }

 private:
  PolicyEvents& events_;
};


// ---- A quick reader of JSON text --------------------------------------------------------
//
// The library's parser reads a policy character by character through its input adapter and
// copies every string twice; for a large policy that is most of the read. This reader gives the
// same events for the texts it takes on: well-formed JSON without a byte-order mark whose
// numbers are integers of up to 18 digits or convert as the library converts them. It first
// reads the whole text without handing anything over; only when that read found nothing it
// leaves to the library does it read again and hand the events over. Every other text (any
// fault among them) is read by the library's parser, so its errors and their positions stay
// the library's.

struct NoEvents {
  void Null() {}
  void Boolean(bool) {}
  void Integer(std::int64_t) {}
  void Unsigned(std::uint64_t) {}
  void Float(double) {}
  void String(std::string_view) {}
  void Key(std::string_view) {}
  void StartObject() {}
  void StartArray() {}
  void EndObject() {}
  void EndArray() {}
};

template <typename Events>
class QuickReader {
 public:
  static constexpr bool kEmits = !std::is_same_v<Events, NoEvents>;

  QuickReader(const char* begin, const char* end, const char** reached, Events& events)
      : at_(begin), end_(end), reached_(reached), events_(events) {}

  // False as soon as the text holds anything left to the library, or containers nested deeper
  // than a document may be (the nesting check then says where).
  bool Read() {
    SkipSpace();
    if (at_ == end_ || static_cast<unsigned char>(*at_) == 0xEF) return false;
    std::vector<bool> inArray;  // the open containers, innermost last
    while (true) {
      // A value starts here.
      if (at_ == end_) return false;
      const char c = *at_;
      if (c == '{' || c == '[') {
        if (inArray.size() >= json_utils::kMaxDocumentNesting) return false;
        ++at_;
        Mark();
        if (c == '{') {
          events_.StartObject();
        } else {
          events_.StartArray();
        }
        SkipSpace();
        if (at_ != end_ && *at_ == (c == '{' ? '}' : ']')) {
          ++at_;
          Mark();
          if (c == '{') {
            events_.EndObject();
          } else {
            events_.EndArray();
          }
        } else {
          inArray.push_back(c == '[');
          if (c == '{' && !Key()) return false;
          continue;
        }
      } else if (!Scalar()) {
        return false;
      }
      // A value ended: close the containers it ends, up to the next value.
      while (true) {
        SkipSpace();
        if (inArray.empty()) return at_ == end_;
        if (at_ == end_) return false;
        const bool array = inArray.back();
        if (*at_ == ',') {
          ++at_;
          SkipSpace();
          if (!array && !Key()) return false;
          break;
        }
        if (*at_ != (array ? ']' : '}')) return false;
        ++at_;
        Mark();
        inArray.pop_back();
        if (array) {
          events_.EndArray();
        } else {
          events_.EndObject();
        }
      }
    }
  }

  // True when a blank stood between two tokens anywhere in what was read.
  bool Spaced() const { return spaced_; }

 private:
  void SkipSpace() {
    const char* const from = at_;
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
    if (at_ != from) spaced_ = true;
  }
  void Mark() {
    if constexpr (kEmits) *reached_ = at_;
  }

  // A member's name and the colon after it.
  bool Key() {
    if (at_ == end_ || *at_ != '"') return false;
    std::string_view key;
    if (!Text(key)) return false;
    Mark();
    events_.Key(key);
    SkipSpace();
    if (at_ == end_ || *at_ != ':') return false;
    ++at_;
    SkipSpace();
    return true;
  }

  bool Scalar() {
    const char c = *at_;
    if (c == '"') {
      std::string_view text;
      if (!Text(text)) return false;
      Mark();
      events_.String(text);
      return true;
    }
    if (c == 't') return Literal("true", [&] { events_.Boolean(true); });
    if (c == 'f') return Literal("false", [&] { events_.Boolean(false); });
    if (c == 'n') return Literal("null", [&] { events_.Null(); });
    return Number();
  }

  template <typename Emit>
  bool Literal(std::string_view word, Emit emit) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) return false;
    at_ += word.size();
    Mark();
    emit();
    return true;
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  bool Number() {
    const char* start = at_;
    const bool negative = *at_ == '-';
    if (negative) ++at_;
    if (at_ == end_ || !IsDigit(*at_)) return false;
    if (*at_ == '0') {
      ++at_;
    } else {
      while (at_ != end_ && IsDigit(*at_)) ++at_;
    }
    const char* digitsEnd = at_;
    bool integer = true;
    if (at_ != end_ && *at_ == '.') {
      integer = false;
      ++at_;
      if (at_ == end_ || !IsDigit(*at_)) return false;
      while (at_ != end_ && IsDigit(*at_)) ++at_;
    }
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
      integer = false;
      ++at_;
      if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
      if (at_ == end_ || !IsDigit(*at_)) return false;
      while (at_ != end_ && IsDigit(*at_)) ++at_;
    }
    const char* digits = start + (negative ? 1 : 0);
    if (integer && digitsEnd - digits <= 18) {
      std::uint64_t value = 0;
      for (const char* d = digits; d != digitsEnd; ++d) value = value * 10 + static_cast<std::uint64_t>(*d - '0');
      Mark();
      if (negative) {
        events_.Integer(-static_cast<std::int64_t>(value));
      } else {
        events_.Unsigned(value);
      }
      return true;
    }
    return Convert(start, integer, negative);
  }

  // The library's conversion of a number token: an integer as such while it fits, anything
  // else as a double read with the locale's decimal point; a double out of range is its fault.
  bool Convert(const char* start, bool integer, bool negative) {
    char token[64];
    const auto size = static_cast<std::size_t>(at_ - start);
    if (size >= sizeof token) return false;
    std::memcpy(token, start, size);
    token[size] = '\0';
    char* tokenEnd = nullptr;
    if (integer) {
      errno = 0;
      if (negative) {
        const long long value = std::strtoll(token, &tokenEnd, 10);
        if (errno == 0) {
          Mark();
          events_.Integer(value);
          return true;
        }
      } else {
        const unsigned long long value = std::strtoull(token, &tokenEnd, 10);
        if (errno == 0) {
          Mark();
          events_.Unsigned(value);
          return true;
        }
      }
    }
    const lconv* locale = std::localeconv();
    const char point = locale->decimal_point == nullptr ? '.' : *locale->decimal_point;
    std::replace(token, token + size, '.', point);
    const double value = std::strtod(token, &tokenEnd);
    if (!std::isfinite(value)) return false;
    Mark();
    events_.Float(value);
    return true;
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // The four hexadecimal digits after "\u"; -1 when they are not.
  int CodeUnit() {
    if (end_ - at_ < 4) return -1;
    int unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = Hex(at_[i]);
      if (digit < 0) return -1;
      unit = unit * 16 + digit;
    }
    at_ += 4;
    return unit;
  }
  // A well-formed UTF-8 sequence of two to four bytes, as the library accepts them.
  bool Utf8() {
    const auto byte = [this](std::ptrdiff_t i) { return static_cast<unsigned char>(at_[i]); };
    const unsigned char lead = byte(0);
    int length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (end_ - at_ < length) return false;
    if (byte(1) < low || byte(1) > high) return false;
    for (int i = 2; i < length; ++i) {
      if (byte(i) < 0x80 || byte(i) > 0xBF) return false;
    }
    at_ += length;
    return true;
  }

  // A string from its opening quote: its characters as they stand in the text when it holds no
  // escape, else decoded.
  bool Text(std::string_view& text) {
    ++at_;
    const char* start = at_;
    bool escaped = false;
    while (true) {
      // The plain run up to a quote, a backslash, a control character or a byte beyond ASCII.
      at_ = PlainRunEnd(at_, end_);
      if (at_ == end_) return false;
      const auto u = static_cast<unsigned char>(*at_);
      if (u == '"') break;
      if (u < 0x20) return false;
      if (u >= 0x80) {
        if (!Utf8()) return false;
        continue;
      }
      // A backslash.
      if (!escaped) {
        escaped = true;
        if constexpr (kEmits) decoded_.assign(start, at_);
      } else if constexpr (kEmits) {
        decoded_.append(runStart_, at_);
      }
      ++at_;
      if (at_ == end_) return false;
      const char e = *at_++;
      char plain = 0;
      switch (e) {
        case '"':
          plain = '"';
          break;
        case '\\':
          plain = '\\';
          break;
        case '/':
          plain = '/';
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          const int unit = CodeUnit();
          if (unit < 0) return false;
          std::uint32_t point = static_cast<std::uint32_t>(unit);
          if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') return false;
            at_ += 2;
            const int second = CodeUnit();
            if (second < 0xDC00 || second > 0xDFFF) return false;
            point = 0x10000 + ((point - 0xD800) << 10) + (static_cast<std::uint32_t>(second) - 0xDC00);
          }
          if constexpr (kEmits) string_utils::AppendUtf8(decoded_, static_cast<char32_t>(point));
          runStart_ = at_;
          continue;
        }
        default:
          return false;
      }
      if constexpr (kEmits) decoded_ += plain;
      runStart_ = at_;
    }
    if (escaped) {
      if constexpr (kEmits) {
        decoded_.append(runStart_, at_);
        text = decoded_;
      }
    } else {
      text = std::string_view(start, static_cast<std::size_t>(at_ - start));
    }
    ++at_;  // the closing quote
    return true;
  }

  const char* at_;
  const char* end_;
  const char** reached_;
  Events& events_;
  std::string decoded_;
  const char* runStart_ = nullptr;
  bool spaced_ = false;
};

// What one read of the whole text finds before any event is handed over.
struct TextSurvey {
  bool quick = false;    // the quick reader takes the text on
  bool compact = false;  // no blank between tokens
};

// Surveys the text with the quick reader. A text it leaves to the library goes through the
// nesting check, which raises an error for a document nested too deep, and says whether it is
// compact.
TextSurvey SurveyText(std::string_view text) {
  NoEvents none;
  const char* unused = nullptr;
  QuickReader<NoEvents> reader(text.data(), text.data() + text.size(), &unused, none);
  if (reader.Read()) return {true, !reader.Spaced()};
  return {false, json_utils::CheckDocumentNestingAndCompactness(text)};
}

// Reads the text into the events: with the quick reader when it takes the text on, else with
// the library's parser.
void ParseEvents(std::string& text, bool quick, const char** reached, PolicyEvents& events) {
  if (quick) {
    QuickReader<PolicyEvents>(text.data(), text.data() + text.size(), reached, events).Read();
    return;
  }
  LibraryEvents handler(events);
  Json::sax_parse(ReadingIterator(text.data(), reached), ReadingIterator(text.data() + text.size(), reached), &handler);
}

}  // namespace

void SetIs32BitOsQuery(std::function<bool()> is32BitOs) {
  auto& bitness = Bitness();
  std::lock_guard lock(bitness.mutex);
  bitness.query = std::move(is32BitOs);
  bitness.is32Bit.reset();
}

std::string MakeManifestPath(const std::string& vendorName, const std::string& productName, const std::string& version,
                             const std::string& libraryProductId) {
  std::string id = libraryProductId;
  if (id.compare(0, kKeltoPrefix.size(), kKeltoPrefix) == 0) id.erase(0, kKeltoPrefix.size());
  for (const std::string* part : {&vendorName, &productName, &version, static_cast<const std::string*>(&id)}) {
    CheckManifestPart(*part);
  }
  // An empty vendor leaves the letter folder empty.
  const std::string letter =
      vendorName.empty() ? std::string() : std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(vendorName[0]))));
  return fmt::format("manifests/{}/{}/{}/{}/{}/{}.Final.json", "Windows", letter, vendorName, productName, version, id);
}

std::string MakeTitle(const std::string& title, int architecture) {
  if (architecture == 0) return title;
  return fmt::format("{} ({})", title, patch_types::ArchitectureName(architecture));
}

ParsedPolicy Deserialize(std::string text) {
  // A compact text is logged as it is; anything else is written out compact again.
  const TextSurvey survey = SurveyText(text);
  const bool compact = survey.compact;
  const char* reached = text.data();
  Json document;
  PolicyEvents events(document, compact ? nullptr : &text, &reached);
  ParseEvents(text, survey.quick, &reached, events);
  if (document.is_null() || ((document.is_object() || document.is_array()) && document.empty())) {
    throw std::runtime_error("Software Policy is empty");
  }
  ParsedPolicy policy;
  policy.overrides = ReadOverrides(document);
  policy.products = events.TakeProducts();
  policy.patchesPerEngine = events.TakePatchesPerEngine();
  if (compact) {
    LogPolicy(__FILE__, __LINE__, std::move(text));
  } else {
    events.LogDocument(document);
  }
  return policy;
}

}  // namespace halvo::policy_patches_serializer
