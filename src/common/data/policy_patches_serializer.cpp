#include "common/data/policy_patches_serializer.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/data/patch_types.h"
#include "common/logger/logger.h"
#include "common/utility/json_utils.h"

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

[[noreturn]] void ThrowNotANumber(const Json& value) {
  throw Json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(), &value);
}

// A fractional number beyond the int64 range reads as this value.
constexpr std::int64_t kOutOfRangeInteger = std::numeric_limits<std::int64_t>::min();
constexpr std::int32_t kOutOfRangeInt32 = std::numeric_limits<std::int32_t>::min();
constexpr double kInt64LowerBound = -9223372036854775808.0;  // -2^63
constexpr double kInt64UpperBound = 9223372036854775808.0;   // 2^63

std::int64_t ReadInt64(const Json& value) {
  if (value.is_number_unsigned()) return static_cast<std::int64_t>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double number = std::trunc(value.get<double>());
    // Converting a double outside the range is undefined; give what the x86-64 conversion gives.
    if (!(number >= kInt64LowerBound && number < kInt64UpperBound)) return kOutOfRangeInteger;
    return static_cast<std::int64_t>(number);
  }
  ThrowNotANumber(value);
}

// The member of that name; nullptr when the value is no object or has no such member. One
// look-up where asking whether it is there and then taking it would make two.
const Json* FindMember(const Json& object, std::string_view key) {
  const auto member = object.find(key);
  return member != object.end() ? &*member : nullptr;
}

std::string OptionalText(const Json& object, std::string_view key) {
  const Json* member = FindMember(object, key);
  return member != nullptr ? member->get<std::string>() : std::string();
}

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

PatchRules ReadRules(const Json& product) {
  const auto& rules = product.at("rules");
  PatchRules result;
  result.critical = patch_types::ParseApprovalRule(rules.at("critical").get<std::string>());
  result.recommended = patch_types::ParseApprovalRule(rules.at("recommended").get<std::string>());
  result.install = patch_types::ParseInstallRule(rules.at("install").get<std::string>());
  return result;
}

std::unordered_set<std::int64_t> ReadRingAvailability(const Json& product) {
  std::unordered_set<std::int64_t> ring;
  const Json* values = FindMember(product, "availableForThisRing");
  if (values == nullptr || values->is_null()) return ring;
  for (const auto& value : *values) ring.insert(ReadInt64(value));
  return ring;
}

int ReadPatchLibrary(const Json& patch) {
  const Json* name = FindMember(patch, "libraryName");
  if (name == nullptr || name->is_null()) return 0;
  return patch_types::ParseLibrary(name->get<std::string>());
}

std::int64_t ReadVersionLinkId(const Json& patch) {
  const Json* id = FindMember(patch, "versionLinkId");
  if (id == nullptr || id->is_null()) return 0;
  return ReadInt64(*id);
}

Patch ReadCommon(const Json& patch, const std::string& productId) {
  Patch result;
  result.id = patch.at("uid").get<std::string>();
  result.type = patch_types::ParsePatchType(patch.at("patchType").get<std::string>());
  result.architecture = patch_types::ParseArchitecture(json_utils::GetStringOrLiteral(patch, "architecture", ""));
  result.releaseDate = OptionalText(patch, "releaseDate");
  result.versionLinkId = ReadVersionLinkId(patch);
  result.impact = patch_types::ParseImpact(patch.at("impact").get<std::string>());
  result.availableVersion = patch.at("version").get<std::string>();
  result.productId = productId;
  result.forceTerminate = false;
  if (result.releaseDate.empty()) HALVO_LOG_ERROR("Release Date not found");
  return result;
}

std::vector<PatchSignature> ReadSignatures(const Json& patch) {
  std::vector<PatchSignature> signatures;
  const Json* entries = FindMember(patch, "signatures");
  if (entries == nullptr || !entries->is_array()) return signatures;
  for (const auto& entry : *entries) {
    if (entry.is_number_unsigned()) {
      HALVO_LOG_ERROR("Server is sending data in old format: {}", patch.dump());
      signatures.push_back(PatchSignature{static_cast<std::int32_t>(entry.get<std::uint64_t>()), false});
      continue;
    }
    const auto& id = entry.at("id");
    // A fractional id outside the range reads as the x86-64 conversion gives; converting it is undefined.
    const std::int32_t signatureId =
        id.is_number_float() ? json_utils::ToInt32(id).value_or(kOutOfRangeInt32) : id.get<std::int32_t>();
    signatures.push_back(PatchSignature{signatureId, entry.at("backgroundPatching").get<bool>()});
  }
  return signatures;
}

Patch ReadOpswatPatch(const Json& patch, const std::string& productId) {
  Patch result = ReadCommon(patch, productId);
  result.providers = {kOpswat};
  result.libraryPatchId = patch.at("libraryPatchId").get<std::string>();
  result.title = patch.at("title").get<std::string>();
  result.signatures = ReadSignatures(patch);
  return result;
}

Patch ReadCatalogPatch(const Json& patch, const Json& product) {
  const std::string productId = product.at("productUid").get<std::string>();
  Patch result = ReadCommon(patch, productId);
  result.providers = {kCatalog};
  if (result.architecture == 0) {
    const std::string& fallback = DefaultArchitectureName();
    HALVO_LOG_ERROR("Patch architecture not found, using default: [{}] | Patch ID: [{}]", fallback, result.id);
    result.architecture = patch_types::ParseArchitecture(fallback);
  }
  result.libraryPatchId =
      MakeManifestPath(product.at("vendorName").get<std::string>(), product.at("productName").get<std::string>(),
                       result.availableVersion, product.at("libraryProductId").get<std::string>());
  result.title = MakeTitle(patch.at("title").get<std::string>(), result.architecture);
  return result;
}

Patch ReadWingetPatch(const Json& patch, const std::string& productId, const std::string& libraryProductId) {
  Patch result = ReadCommon(patch, productId);
  result.providers = {kWinget};
  result.libraryPatchId = libraryProductId;
  result.title = MakeTitle(patch.at("title").get<std::string>(), result.architecture);
  result.scope = kMachineScope;
  return result;
}

std::unordered_map<std::string, Patch> ReadPatches(const Json& product, bool isMicrosoft) {
  std::unordered_map<std::string, Patch> patches;
  const Json* elements = FindMember(product, "patches");
  if (elements == nullptr || elements->is_null()) return patches;
  const std::string productId = product.at("productUid").get<std::string>();
  for (const auto& element : *elements) {
    const int library = ReadPatchLibrary(element);
    Patch patch;
    if (library == kOpswat) {
      patch = ReadOpswatPatch(element, productId);
    } else if (library == kCatalog) {
      patch = ReadCatalogPatch(element, product);
    } else if (library == kWinget) {
      patch = ReadWingetPatch(element, productId, product.at("libraryProductId").get<std::string>());
    } else {
      throw std::runtime_error("Unknown patch library");
    }
    if (isMicrosoft && patch.type == kTypePatch && library == kOpswat) patch.providers.insert(kKeltoWpm);
    std::string id = patch.id;
    patches.try_emplace(std::move(id), std::move(patch));
  }
  return patches;
}

void ReadProduct(const Json& element, std::unordered_map<std::string, PolicyProduct>& products) {
  PolicyProduct product;
  product.productUid = element.at("productUid").get<std::string>();
  product.vendorName = OptionalText(element, "vendorName");
  product.productName = OptionalText(element, "productName");
  product.isMicrosoft = ContainsIgnoringCase(product.vendorName, "Microsoft");
  product.rules = ReadRules(element);
  product.availableForThisRing = ReadRingAvailability(element);
  product.patches = ReadPatches(element, product.isMicrosoft);
  std::string id = product.productUid;
  products.try_emplace(std::move(id), std::move(product));
}

constexpr std::string_view kPolicyLogPrefix = "Patch Policy: ";
constexpr std::string_view kPolicyLogFormat = "Patch Policy: {}";

// The policy is logged whole, however long: not cut as ordinary records are.
void LogPolicy(const char* sourcePath, int line, std::string text) {
  text.insert(0, kPolicyLogPrefix);
  Logger::Instance().LogWhole(LogLevel::info, sourcePath, line, kPolicyLogFormat, std::move(text));
}

// True when the text is written between quotes as it is: printable ASCII that needs no escape.
bool IsPlainText(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
  });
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

// Appends the text dump() gives for the value. The bulk of a policy (objects, arrays, plain
// strings, integers, booleans) is written here, without the library's character-by-character
// escaping; anything else (text to escape or other than ASCII, fractional numbers) goes through
// dump() itself, so the text is always the library's.
void AppendCompact(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        if (IsPlainText(key)) {
          AppendQuoted(key, out);
        } else {
          out += Json(key).dump();
        }
        out += ':';
        AppendCompact(member, out);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        AppendCompact(element, out);
      }
      out += ']';
      return;
    }
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (IsPlainText(text)) {
        AppendQuoted(text, out);
        return;
      }
      break;
    }
    case Json::value_t::number_integer:
      AppendInteger(value.get<std::int64_t>(), out);
      return;
    case Json::value_t::number_unsigned:
      AppendInteger(value.get<std::uint64_t>(), out);
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::null:
      out += "null";
      return;
    default:
      break;
  }
  out += value.dump();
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

// Reads each product as soon as the parser has it and drops it from the document, so
// that a large policy never stands in memory as one whole JSON tree.
class ProductReader {
 public:
  // With a text given, the products' compact text for the log line is written over the part of
  // that text the parser has already read (the compact text of what was read is rarely longer
  // than what was read; where it would overtake the parser, the rest goes to a buffer of its own).
  // reached is where the parser stands in the text.
  ProductReader(std::string* text, const char* const* reached) : text_(text), reached_(reached) {}

  bool operator()(int depth, Json::parse_event_t event, Json& parsed) {
    using Event = Json::parse_event_t;
    if (depth == 0 && event == Event::object_start) topIsObject_ = true;
    if (depth == 1 && event == Event::key && topIsObject_) {
      inProducts_ = parsed.is_string() && parsed.get_ref<const std::string&>() == "products";
      if (inProducts_) {
        // The last "products" member of the document counts, as in a JSON object.
        products_.clear();
        written_ = 0;
        productCount_ = 0;
        spill_.clear();
        spilled_ = false;
        seen_ = true;
      }
      return true;
    }
    // A "products" that is a single value is read as one product, as iterating it would;
    // anything but null fails the read with the library's type error.
    if (inProducts_ && depth == 1 && event == Event::value) {
      if (!parsed.is_null()) ReadProduct(parsed, products_);
      return true;
    }
    if (inProducts_ && depth == 2 && (event == Event::object_end || event == Event::array_end || event == Event::value)) {
      ReadProduct(parsed, products_);
      if (text_ != nullptr) {
        piece_.clear();
        if (productCount_++ != 0) piece_ += ',';
        AppendCompact(parsed, piece_);
        Keep(piece_);
      }
      return false;
    }
    return true;
  }

  std::unordered_map<std::string, PolicyProduct> TakeProducts() { return std::move(products_); }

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

  std::string* text_;
  const char* const* reached_;
  bool topIsObject_ = false;
  bool inProducts_ = false;
  bool seen_ = false;
  std::unordered_map<std::string, PolicyProduct> products_;
  std::string piece_;
  std::size_t written_ = 0;
  std::size_t productCount_ = 0;
  bool spilled_ = false;
  std::string spill_;
};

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
  const bool compact = json_utils::CheckDocumentNestingAndCompactness(text);
  const char* reached = text.data();
  ProductReader reader(compact ? nullptr : &text, &reached);
  Json document = Json::parse(ReadingIterator(text.data(), &reached), ReadingIterator(text.data() + text.size(), &reached),
                              [&reader](int depth, Json::parse_event_t event, Json& parsed) {
                                return reader(depth, event, parsed);
                              });
  if (document.is_null() || ((document.is_object() || document.is_array()) && document.empty())) {
    throw std::runtime_error("Software Policy is empty");
  }
  ParsedPolicy policy;
  policy.overrides = ReadOverrides(document);
  policy.products = reader.TakeProducts();
  if (compact) {
    LogPolicy(__FILE__, __LINE__, std::move(text));
  } else {
    reader.LogDocument(document);
  }
  return policy;
}

}  // namespace halvo::policy_patches_serializer
