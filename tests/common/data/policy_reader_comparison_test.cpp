// The event reader of the policy against the reader that built a JSON tree for each product:
// over every fuzz seed of the policy and a corpus of documents, good and broken in each way the
// document's rules name, both give the same products, overrides, error and log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/data/policy_patches_serializer.h"
#include "support/log_capture.h"
#include "support/policy_generator.h"
#include "support/test_files.h"

namespace halvo::policy_patches_serializer {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Writes one line per patch with every field, signatures as id/flag pairs separated by spaces, so
// the patches of two readers can be compared as text.
std::string DescribePatch(const Patch& patch) {
  std::string signatures;
  for (const auto& signature : patch.signatures) signatures += fmt::format("{}/{} ", signature.id, signature.backgroundPatching);
  return fmt::format("  patch [{}] product [{}] providers [{}] library id [{}] impact {} title [{}] version [{}] date [{}] "
                     "arch {} type {} scope {} signatures [{}] force {} link {}\n",
                     patch.id, patch.productId, fmt::join(patch.providers, ","), patch.libraryPatchId, patch.impact,
                     patch.title, patch.availableVersion, patch.releaseDate, patch.architecture, patch.type, patch.scope,
                     signatures, patch.forceTerminate, patch.versionLinkId);
}

// Turns a policy into text that does not depend on hash order. Overrides, products, patches and
// ring ids are copied into ordered maps and sets first, so equal policies give equal text.
std::string Describe(const ParsedPolicy& policy) {
  std::string text;
  const std::map<std::string, int> overrides(policy.overrides.begin(), policy.overrides.end());
  for (const auto& [id, status] : overrides) text += fmt::format("override [{}] {}\n", id, status);
  std::map<std::string, const PolicyProduct*> products;
  for (const auto& [id, product] : policy.products) products.emplace(id, &product);
  for (const auto& [id, product] : products) {
    const std::set<std::int64_t> ring(product->availableForThisRing.begin(), product->availableForThisRing.end());
    text += fmt::format("product [{}] uid [{}] name [{}] vendor [{}] microsoft {} rules {}/{}/{} ring [{}]\n", id,
                        product->productUid, product->productName, product->vendorName, product->isMicrosoft,
                        product->rules.critical, product->rules.recommended, product->rules.install, fmt::join(ring, ","));
    std::map<std::string, const Patch*> patches;
    for (const auto& [patchId, patch] : product->patches) patches.emplace(patchId, &patch);
    // The map key is printed next to the patch.id inside DescribePatch, so a patch stored under a
    // key other than its own id would show.
    for (const auto& [patchId, patch] : patches) text += "  key [" + patchId + "]" + DescribePatch(*patch);
  }
  return text;
}

// The log's messages without time, thread and source position.
std::string Messages(const std::string& log) {
  // Each line is cut after its first "] ". A line without one is kept whole, and every line ends
  // with a line break.
  std::istringstream lines(log);
  std::string line, messages;
  while (std::getline(lines, line)) {
    const auto at = line.find("] ");
    messages += (at == std::string::npos ? line : line.substr(at + 2)) + "\n";
  }
  return messages;
}

// Runs one reader on a text under a log capture. A thrown exception becomes a line with its
// dynamic type name and message, so the readers must agree on the exception type as well as the
// text. The log messages are appended in either case.
template <typename Reader>
std::string Outcome(Reader read, const std::string& text) {
  test::LogCapture log;
  std::string outcome;
  try {
    outcome = Describe(read(text));
  } catch (const std::exception& e) {
    outcome = std::string("error ") + typeid(e).name() + ": " + e.what() + "\n";
  }
  return outcome + Messages(log.Text());
}

// Builds one signature in the object form.
Json Signature(int id, bool flag) { return Json{{"id", id}, {"backgroundPatching", flag}}; }

// A policy using every key the reader knows, with patches of all three engines, a Microsoft
// product and an old-format signature.
Json FullPolicy() {
  const Json rules{{"critical", "auto"}, {"recommended", "manual"}, {"install", "install"}};
  const Json opswat{{"libraryName", "opswat"}, {"uid", "p-1"},  {"patchType", "patch"}, {"architecture", "x64"},
                    {"releaseDate", "2024-01-01"}, {"versionLinkId", 7}, {"version", "1.0"}, {"impact", "critical"},
                    {"title", "Tool 1.0"},  {"libraryPatchId", "L-1"},
                    {"signatures", Json::array({Signature(3, true), 4})}};
  // Has no architecture or libraryPatchId and an empty releaseDate, so the reader's
  // default-architecture and missing-date log lines appear.
  const Json catalog{{"libraryName", "CATALOG"}, {"uid", "p-2"},         {"patchType", "installer"},
                     {"releaseDate", ""},          {"version", "24.1"},    {"impact", "recommended"},
                     {"title", "Reader"}};
  const Json winget{{"libraryName", "winget"}, {"uid", "p-3"},    {"patchType", "installer"}, {"architecture", "x86"},
                    {"releaseDate", "2024-02-02"}, {"version", "2.0"}, {"impact", "low"}, {"title", "Tool 2.0"}};
  const Json product{{"productUid", "prod-1"},
                     {"vendorName", "Microsoft Corporation"},
                     {"productName", "Tool"},
                     {"libraryProductId", "Kelto.Vendor.Tool"},
                     {"rules", rules},
                     {"availableForThisRing", Json::array({1, 2})},
                     {"patches", Json::array({opswat, catalog, winget})}};
  // The copy has a new uid and Adobe as vendor, so one product is Microsoft and one is not, while
  // both carry the same patch ids.
  Json second = product;
  second["productUid"] = "prod-2";
  second["vendorName"] = "Adobe";
  return Json{{"overrides", {{"p-1", "approved"}, {"p-2", "rejected"}}}, {"products", Json::array({product, second})}};
}

// Each path the reader reads, under the products' first element.
std::vector<Json::json_pointer> KnownPaths() {
  // Fifteen product-level paths plus sixteen per patch for three patches, 63 in all. Some, such as
  // the catalog patch's signatures, are absent from FullPolicy and are skipped by Corpus.
  std::vector<Json::json_pointer> paths;
  for (const char* path :
       {"/overrides", "/overrides/p-1", "/products", "/products/0", "/products/0/productUid", "/products/0/vendorName",
        "/products/0/productName", "/products/0/libraryProductId", "/products/0/rules", "/products/0/rules/critical",
        "/products/0/rules/recommended", "/products/0/rules/install", "/products/0/availableForThisRing",
        "/products/0/availableForThisRing/0", "/products/0/patches"}) {
    paths.emplace_back(path);
  }
  for (int patch = 0; patch < 3; ++patch) {
    // The empty key names the patch object itself.
    for (const char* key : {"", "/libraryName", "/uid", "/patchType", "/architecture", "/releaseDate", "/versionLinkId",
                            "/version", "/impact", "/title", "/libraryPatchId", "/signatures", "/signatures/0",
                            "/signatures/0/id", "/signatures/0/backgroundPatching", "/signatures/1"}) {
      paths.emplace_back(fmt::format("/products/0/patches/{}{}", patch, key));
    }
  }
  return paths;
}

// The same document written with its members in another order than the library's.
std::string Reversed(const Json& value) {
  if (value.is_object()) {
    std::vector<std::string> members;
    for (const auto& [key, member] : value.items()) members.push_back(Json(key).dump() + ": " + Reversed(member));
    std::reverse(members.begin(), members.end());
    return "{" + fmt::format("{}", fmt::join(members, ", ")) + "}";
  }
  if (value.is_array()) {
    std::vector<std::string> elements;
    for (const auto& element : value) elements.push_back(Reversed(element));
    return "[" + fmt::format("{}", fmt::join(elements, ", ")) + "]";
  }
  return value.dump();
}

std::vector<std::string> Corpus() {
  std::vector<std::string> texts;
  // Each document goes in as three texts: compact, indented by one space, and with members
  // reversed, so the readers meet several layouts of the same content.
  const auto add = [&texts](const Json& document) {
    texts.push_back(document.dump());
    texts.push_back(document.dump(1));
    texts.push_back(Reversed(document));
  };
  const Json full = FullPolicy();
  add(full);
  // Fifteen values of every JSON kind, including a fraction, numbers beyond int32 and a huge
  // double, each put in place of every known member.
  const std::vector<Json> wrongValues = {nullptr, true, false, 5, -5, 12.9, -3e9, 1e300, "3", "", "x64",
                                         Json::array(), Json::array({1, "a"}), Json::object(),
                                         Json{{"b", 1}, {"a", "t"}}};
  for (const auto& path : KnownPaths()) {
    // Paths missing from FullPolicy are skipped, so document[path] never creates a member there.
    if (!full.contains(path)) continue;
    for (const auto& value : wrongValues) {
      Json document = full;
      document[path] = value;
      add(document);
    }
    // Besides the wrong values, the member is also removed. Its parent is either an object, erased
    // by name, or an array, erased at the index parsed from the path's last token.
    Json document = full;
    const auto parent = path.parent_pointer();
    if (document[parent].is_object()) {
      document[parent].erase(path.back());
    } else {
      document[parent].erase(static_cast<std::size_t>(std::stoul(path.back())));
    }
    add(document);
  }
  // A catalog product missing several of the members its path is made of.
  for (const auto& keys : std::vector<std::vector<std::string>>{{"vendorName", "libraryProductId"},
                                                                {"vendorName", "productName"},
                                                                {"productName", "libraryProductId"},
                                                                {"vendorName", "productName", "libraryProductId"}}) {
    // Each group of catalog path parts is first removed from the first product.
    Json document = full;
    for (const auto& key : keys) document["products"][0].erase(key);
    add(document);
    // The same document then gets 5 for each removed key, so the parts are of the wrong type
    // instead of absent.
    for (const auto& key : keys) document["products"][0][key] = 5;
    add(document);
  }
  // Arrays given as objects, in and out of name order.
  for (const char* path : {"/products", "/products/0/patches", "/products/0/availableForThisRing"}) {
    Json document = full;
    Json object;
    int index = 0;
    // Keys run k9, k8 and so on as the elements go by. The library's sorted object therefore lists
    // the elements in reverse array order, while Reversed lists them in array order.
    for (const auto& element : document[Json::json_pointer(path)]) object[fmt::format("k{}", 9 - index++)] = element;
    document[Json::json_pointer(path)] = object;
    add(document);
    // "k0" sorts first and holds a string where an element belongs.
    object["k0"] = "not an element";
    document[Json::json_pointer(path)] = object;
    add(document);
  }
  // Repeated names and ids.
  const std::string product = full["products"][0].dump();
  const std::string patch = full["products"][0]["patches"][0].dump();
  // The same product id twice.
  texts.push_back(R"({"products": [)" + product + "," + product + "]}");
  // A repeated products name whose later value is empty, and an override id given twice with
  // different words.
  texts.push_back(R"({"products": [)" + product + R"(], "products": [], "overrides": {"a": "approved", "a": "rejected"}})");
  texts.push_back(R"({"products": [)" + product + R"(], "products": null})");
  texts.push_back(R"({"products": [)" + product + R"(], "products": 5})");
  // overrides given twice, the later one null.
  texts.push_back(R"({"overrides": {"a": 5}, "overrides": null, "products": [)" + product + "]}");
  // productUid and rules repeated inside one product, the first rules being a number, followed by
  // the same patch twice.
  texts.push_back(R"({"products": [{"productUid": "a", "productUid": "b", "rules": 1, "rules": )" +
                  full["products"][0]["rules"].dump() + R"(, "patches": [)" + patch + "," + patch + "]}]}");
  // A patch whose uid is given twice, and a signature whose id is given twice after an old-format
  // element.
  texts.push_back(R"({"products": [{"productUid": "a", "rules": )" + full["products"][0]["rules"].dump() +
                  R"(, "patches": [{"uid": "x", "libraryName": "opswat", "uid": "y", "patchType": "patch", "version": "1",)"
                  R"( "impact": "low", "title": "t", "libraryPatchId": "l", "signatures": [7, {"id": 1, "backgroundPatching": true, "id": 2}]}]}]})");
  // Products as single values and documents without products.
  for (const char* value : {"true", "5", "-5", "1.5", "\"prod\"", "null", "[]", "{}", "[[]]", "[5]", "[null]", "[{}]"}) {
    // Products as single values, as arrays with wrong elements, and as empty containers.
    texts.push_back(std::string(R"({"overrides": {}, "products": )") + value + "}");
  }
  // Whole texts at the edges: refused and empty documents, overrides of wrong shapes, whole and
  // cut byte-order marks, trailing text, numbers out of range, escapes and raw bytes in strings,
  // and grammar errors.
  for (const char* text : {"null", "{}", "[]", "5", "\"text\"", "{not json", "", " ", "[{\"products\": [5]}]",
                           "{\"overrides\": {\"p\": \"approved\"}}", "{\"overrides\": 5}", "{\"overrides\": []}",
                           "{\"overrides\": {\"p\": 5}}", "{\"overrides\": {\"b\": 5, \"a\": true}}",
                           "\xEF\xBB\xBF{\"products\": []}", "\xEF\xBB{}", "{\"products\": []} x", "{\"products\": [1e999]}",
                           "{\"products\": [], \"n\": [1e400]}", "{\"products\": [], \"n\": 18446744073709551616}",
                           "{\"products\": [], \"n\": -9223372036854775809}", "{\"products\": [], \"n\": 01}",
                           "{\"products\": [], \"s\": \"\\ud800\"}", "{\"products\": [], \"s\": \"\\udc00x\"}",
                           "{\"products\": [], \"s\": \"\\ud83d\\ude00\"}", "{\"products\": [], \"s\": \"\\u0000\"}",
                           "{\"products\": [], \"s\": \"a\tb\"}", "{\"products\": [], \"s\": \"\xC3\x28\"}",
                           "{\"products\": [], \"s\": \"\xE0\x80\x80\"}", "{\"products\": [], \"s\": \"\xF4\x90\x80\x80\"}",
                           "{\"products\": [], \"s\": \"\xED\xA0\x80\"}", "{\"products\": [], \"s\": \"\\x\"}",
                           "{\"products\": [],}", "{\"products\": [5,]}", "{\"products\" []}", "[1 2]", "{\"a\":1 \"b\":2}",
                           "{\"products\": [], \"n\": -}", "{\"products\": [], \"n\": 1.}", "{\"products\": [], \"n\": 1e}",
                           "{\"products\": [], \"n\": tru}", "{\"products\": [], \"n\": nul}", "{\"products\": [], \"n\": -0}",
                           "{\"products\": [], \"n\": -0.0}", "{\"products\": [], \"n\": 1E+2}", "{\"products\": []}\n\n",
                           "\n{\"products\": []}", "{\"products\": [], \"s\": \"\x7f\"}"}) {
    texts.push_back(text);
  }
  // Broken texts around a broken product: the first fault met while reading counts.
  Json broken = full;
  broken["products"][1]["productUid"] = 5;
  const std::string brokenText = broken.dump(1);
  // Prefixes of the indented text every 97 bytes, most of them cut mid-value, some ending before
  // and some after the product with a numeric uid.
  for (std::size_t cut = 1; cut < brokenText.size(); cut += 97) texts.push_back(brokenText.substr(0, cut));
  const std::string fullText = Reversed(full);
  // Prefixes of the reversed text every 53 bytes, so the cuts fall elsewhere in a differently
  // ordered document.
  for (std::size_t cut = 1; cut < fullText.size(); cut += 53) texts.push_back(fullText.substr(0, cut));
  // Values of every kind around the products, and the generated policy of the benchmarks.
  for (const char* extra : {R"("a \"quoted\" \\ word")", R"("caf\u00e9 \u65e5\u672c \ud83d\ude00")", "\"caf\xc3\xa9 raw\"",
                            R"("\u0001\u001f\b\f\n\r\t\/")", "\"del \x7f\"",
                            R"([0, -1, 9223372036854775807, -9223372036854775808, 18446744073709551615])",
                            R"([0.5, -0.0, 1e300, 1.5E-7, 2e9, 123456789.125, 1.0])",
                            R"([true, false, null, [], {}, [[]], {"": {"k": []}}])",
                            R"({"z": 1, "\u00e9": 2, "a\"b": 3, "A": 4, "\t": 5, "a": {"b": "c"}, "a": 7})"}) {
    // Each extra value sits at the top level and inside each copied product, in a spaced and an
    // unspaced layout. The last extra repeats the name "a".
    std::string withExtra = product;
    withExtra.insert(withExtra.size() - 1, std::string(R"(, "extra" : )") + extra);
    texts.push_back(std::string(R"({"zeta": )") + extra + R"(, "products": [ )" + withExtra + ", " + withExtra +
                    R"( ], "overrides": {"p-1": "approved"}})");
    texts.push_back(std::string(R"({"zeta":)") + extra + R"(,"products":[)" + withExtra + "]}");
  }
  std::ostringstream generated;
  // The generated benchmark policy goes in both as written and after a parse and compact dump.
  test::WritePolicy(120, generated);
  texts.push_back(generated.str());
  texts.push_back(Json::parse(generated.str()).dump());
  // The fuzz seeds.
  for (const auto& entry : fs::directory_iterator(fs::path(HALVO_FUZZ_CORPUS_DIR) / "software_policy")) {
    texts.push_back(test::ReadText(entry.path()));
  }
  return texts;
}

TEST(PolicyReaders, TheEventReaderBuildsWhatTheTreeReaderBuilt) {
  // Fixes the answer as 64-bit, so catalog patches without an architecture default the same way in
  // both readers on any machine.
  SetIs32BitOsQuery([] { return false; });
  const auto corpus = Corpus();
  int errors = 0;
  for (const auto& text : corpus) {
    // DeserializeWithTrees is the reference. Any difference in products, error or log messages
    // fails for that text, which is shown by its first 2000 bytes.
    const std::string byTrees = Outcome(DeserializeWithTrees, text);
    const std::string byEvents = Outcome(Deserialize, text);
    EXPECT_EQ(byEvents, byTrees) << text.substr(0, 2000);
    // Counts only the texts the tree reader refused. rfind at position 0 tests for the prefix.
    if (byTrees.rfind("error ", 0) == 0) ++errors;
  }
  // The corpus holds both readable and refused documents.
  EXPECT_GT(errors, 100);
  // Both counts must exceed 100, taken from the tree reader's outcomes.
  EXPECT_GT(static_cast<int>(corpus.size()) - errors, 100);
  SetIs32BitOsQuery(nullptr);
}

}  // namespace
}  // namespace halvo::policy_patches_serializer
