/*
 * Exercises Deserialize, the software policy reader, through small JSON builders. Product wraps
 * patches with fixed rules and a libraryProductId, and OpswatPatch and CatalogPatch give complete
 * patches of two libraries. The tests cover which documents are refused and how status words, ring
 * ids and signature ids are converted. They also cover which providers each library and vendor
 * yield, and how catalog manifest paths and titles are built and guarded. Other tests cover the
 * "Patch Policy: " log line that must carry the library's compact text of the whole document, the
 * shapes products may take, and the nesting bound checked before any other reading.
 * SetIs32BitOsQuery replaces the 32-bit system check so the default catalog architecture is fixed
 * per test.
 */
#include "common/data/policy_patches_serializer.h"

#include <gtest/gtest.h>

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/utility/json_utils.h"
#include "support/log_capture.h"

namespace halvo::policy_patches_serializer {
namespace {

using Json = nlohmann::json;

// These are read as PatchRules{1, 2, 3} below, so "auto", "manual" and "NA" map to 1, 2 and 3.
Json Rules() { return Json{{"critical", "auto"}, {"recommended", "manual"}, {"install", "NA"}}; }

// libraryPatchId is "L-" plus the uid, so "p1" yields "L-p1". patchType defaults to "patch", the
// type that gains the extra provider for Microsoft vendors further down.
Json OpswatPatch(const std::string& uid, const std::string& type = "patch") {
  return Json{{"libraryName", "opswat"}, {"uid", uid},        {"patchType", type},         {"version", "1.0"},
              {"impact", "important"},   {"title", "Title"},  {"libraryPatchId", "L-" + uid}, {"releaseDate", "2024-01-02"}};
}

// Leaves out architecture and libraryPatchId: the reader builds the id from the product's names
// and falls back to a default architecture, which it logs.
Json CatalogPatch(const std::string& uid) {
  return Json{{"libraryName", "CATALOG"}, {"uid", uid}, {"patchType", "installer"}, {"version", "24.1"},
              {"impact", "recommended"},  {"title", "Reader"}, {"releaseDate", "2024-01-02"}};
}

// libraryProductId becomes a winget patch's library id as it stands, and the last part of a
// catalog manifest path once its leading "Kelto." is dropped.
Json Product(const std::string& uid, const std::string& vendor, Json patches) {
  return Json{{"productUid", uid},           {"vendorName", vendor}, {"productName", "Reader"},
              {"libraryProductId", "Kelto.Adobe.Reader"}, {"rules", Rules()}, {"patches", std::move(patches)}};
}

// Deserialize takes text, so the document goes through its compact dump first.
ParsedPolicy Read(const Json& document) { return Deserialize(document.dump()); }

// Returns the exception's message, or an empty string when the read succeeds, so an empty result
// means the text was accepted.
std::string ErrorOf(const std::string& text) {
  try {
    Deserialize(text);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(PolicyDocument, EmptyDocumentsAndUnknownLibrariesAreRejected) {
  // Null, empty objects and empty arrays share one message. A bare number or string reads as a
  // policy with nothing in it, and broken JSON fails with the parser's own message.
  for (const char* text : {"null", "{}", "[]"}) EXPECT_EQ(ErrorOf(text), "Software Policy is empty") << text;
  EXPECT_EQ(Deserialize("5").products.size(), 0u);
  EXPECT_EQ(Deserialize("\"text\"").overrides.size(), 0u);
  EXPECT_NE(ErrorOf("{not json"), "");

  Json noLibrary = OpswatPatch("p1");
  noLibrary.erase("libraryName");
  Json keltowpm = OpswatPatch("p1");
  keltowpm["libraryName"] = "keltowpm";
  for (const auto& patch : {noLibrary, keltowpm}) {
    Json document{{"products", Json::array({Product("prod", "Adobe", Json::array({patch}))})}};
    // A patch with no libraryName fails with the same message as one naming a library the reader
    // does not take.
    EXPECT_EQ(ErrorOf(document.dump()), "Unknown patch library");
  }
}

TEST(PolicyDocument, ReadsOverridesAndProducts) {
  Json document{{"overrides", {{"p1", "Approve"}, {"p2", "REJECT"}, {"p3", "bogus"}}},
                {"products", Json::array({Product("prod", "Adobe", Json::array({OpswatPatch("p1")})),
                                          Product("prod", "Other", Json::array()),
                                          Json{{"productUid", "bare"}, {"rules", Rules()}}})}};
  // The ring ids include a fraction and the largest unsigned 64-bit value: 12.9 is truncated to
  // 12, and 18446744073709551615 wraps to -1 in the signed set.
  document["products"][0]["availableForThisRing"] = Json::array({1, 12.9, 18446744073709551615ull});
  const auto policy = Read(document);
  // Override words match without case, and anything unknown, such as "bogus", maps to 0 rather
  // than failing.
  EXPECT_EQ(policy.overrides, (std::unordered_map<std::string, int>{{"p1", 1}, {"p2", 3}, {"p3", 0}}));
  // Three products are given but only two ids: the second "prod" is dropped, and "bare", with only
  // an id and rules, is kept with no patches.
  ASSERT_EQ(policy.products.size(), 2u);
  const auto& product = policy.products.at("prod");
  EXPECT_EQ(product.vendorName, "Adobe") << "the first product of an id stays";
  EXPECT_EQ(product.rules, (PatchRules{1, 2, 3}));
  EXPECT_EQ(product.availableForThisRing, (std::unordered_set<std::int64_t>{1, 12, -1}));
  // Fractions beyond the int64 range read as the x86-64 conversion does.
  document["products"][0]["availableForThisRing"] = Json::array({1.2e27, -1e300, -12.5});
  const auto outOfRange = Deserialize(document.dump());
  // Both 1.2e27 and -1e300 land on the int64 minimum, and -12.5 is truncated toward zero to -12,
  // so the set holds just two members.
  EXPECT_EQ(outOfRange.products.at("prod").availableForThisRing,
            (std::unordered_set<std::int64_t>{std::numeric_limits<std::int64_t>::min(), -12}));
  const auto& patch = product.patches.at("p1");
  EXPECT_EQ(patch.productId, "prod");
  EXPECT_EQ(patch.providers, (std::set<int>{1}));
  EXPECT_EQ(patch.libraryPatchId, "L-p1");
  // An impact of "important" maps to 1. Architecture and scope stay 0 for an opswat patch that
  // names neither.
  EXPECT_EQ(patch.impact, 1);
  EXPECT_EQ(patch.title, "Title");
  EXPECT_EQ(patch.architecture, 0);
  EXPECT_EQ(patch.scope, 0);
  EXPECT_FALSE(patch.forceTerminate);
  EXPECT_TRUE(policy.products.at("bare").patches.empty());
}

TEST(PolicyDocument, MicrosoftPatchesAlsoGoToKeltoWpm) {
  struct Row {
    std::string vendor;
    std::string patchType;
    std::set<int> providers;
  } rows[] = {
      {"MICROSOFT", "patch", {1, 4}},
      {"Microsoft Corporation", "patch", {1, 4}},
      {"microsoft", "installer", {1}},
      {"Adobe", "patch", {1}},
  };
  // The vendor is recognised without regard to case and also as "Microsoft Corporation". Only a
  // patch of type "patch" gains provider 4 next to 1, while isMicrosoft depends on the vendor
  // alone.
  for (const auto& row : rows) {
    Json document{{"products", Json::array({Product("prod", row.vendor, Json::array({OpswatPatch("p", row.patchType)}))})}};
    const auto policy = Read(document);
    EXPECT_EQ(policy.products.at("prod").patches.at("p").providers, row.providers) << row.vendor;
    EXPECT_EQ(policy.products.at("prod").isMicrosoft, row.vendor != "Adobe");
  }
}

TEST(PolicyDocument, CatalogAndWingetPatchesGetTheirIdsAndTitles) {
  // Fixes the system as 64-bit, so a catalog patch without an architecture falls back to X64.
  SetIs32BitOsQuery([] { return false; });
  Json winget{{"libraryName", "winget"}, {"uid", "w1"}, {"patchType", "installer"}, {"version", "3"},
              {"impact", "optional"},    {"title", "Tool"}, {"releaseDate", "x"}};
  Json catalogArm = CatalogPatch("c2");
  catalogArm["architecture"] = "arm64";
  Json document{{"products", Json::array({Product("prod", "Adobe", Json::array({CatalogPatch("c1"), catalogArm, winget}))})}};
  test::LogCapture log;
  const auto patches = Read(document).products.at("prod").patches;

  const auto& catalog = patches.at("c1");
  // The path joins the lowercased first letter of the vendor, the vendor, the product name and the
  // version. It then adds the libraryProductId without its leading "Kelto." and the suffix
  // ".Final.json", so "Kelto.Adobe.Reader" becomes "Adobe.Reader".
  EXPECT_EQ(catalog.libraryPatchId, "manifests/Windows/a/Adobe/Reader/24.1/Adobe.Reader.Final.json");
  EXPECT_EQ(catalog.architecture, 2);
  // The title gets the architecture in parentheses, and the fallback is logged with the patch id.
  EXPECT_EQ(catalog.title, "Reader (X64)");
  EXPECT_EQ(catalog.providers, (std::set<int>{2}));
  EXPECT_TRUE(log.Contains("Patch architecture not found, using default: [X64] | Patch ID: [c1]"));
  // An explicit "arm64" is written as Arm64 in the title.
  EXPECT_EQ(patches.at("c2").title, "Reader (Arm64)");

  const auto& tool = patches.at("w1");
  // A winget patch takes the product's libraryProductId unchanged and has scope 1 and provider 3.
  // Without an architecture key it stays at 0 instead of taking the fallback the catalog patch
  // got.
  EXPECT_EQ(tool.libraryPatchId, "Kelto.Adobe.Reader");
  EXPECT_EQ(tool.architecture, 0);
  EXPECT_EQ(tool.title, "Tool");
  EXPECT_EQ(tool.scope, 1);
  EXPECT_EQ(tool.providers, (std::set<int>{3}));
}

TEST(PolicyDocument, ThirtyTwoBitSystemsDefaultCatalogPatchesToX86) {
  // With the query answering 32-bit, the same catalog patch falls back to X86.
  SetIs32BitOsQuery([] { return true; });
  Json document{{"products", Json::array({Product("prod", "Adobe", Json::array({CatalogPatch("c1")}))})}};
  EXPECT_EQ(Read(document).products.at("prod").patches.at("c1").title, "Reader (X86)");
}

TEST(PolicyDocument, ManifestPathsStayInsideTheManifestsTree) {
  // Only a single leading "Kelto." is removed: "Foo.Kelto.Bar" stays whole, and "Kelto.Kelto.Zoom"
  // keeps its second "Kelto.".
  EXPECT_EQ(MakeManifestPath("Adobe", "Reader", "24.1", "Foo.Kelto.Bar"),
            "manifests/Windows/a/Adobe/Reader/24.1/Foo.Kelto.Bar.Final.json");
  EXPECT_EQ(MakeManifestPath("Zoom", "Zoom", "5", "Kelto.Kelto.Zoom"), "manifests/Windows/z/Zoom/Zoom/5/Kelto.Zoom.Final.json");
  struct Row {
    std::string vendor, product, version, id;
  } rows[] = {
      {"..", "Reader", "1", "Kelto.X"},        {"Adobe", "../../etc", "1", "Kelto.X"}, {"Adobe", "Reader", "1\\2", "X"},
      {"Adobe", "Reader", "1", "Kelto.../x"},  {"C:", "Reader", "1", "X"},            {"Adobe", "Re\nader", "1", "X"},
      {"Adobe", "Reader", "1", "a/b"},
  };
  // Each row puts a parent reference, a slash or backslash, a colon or a line break into one part,
  // and each is refused with a runtime_error rather than cleaned.
  for (const auto& row : rows) {
    EXPECT_THROW(MakeManifestPath(row.vendor, row.product, row.version, row.id), std::runtime_error)
        << row.vendor << "|" << row.product << "|" << row.version << "|" << row.id;
  }
  // The same guard runs while a document is read: a product named ".." fails the whole read with
  // the path error.
  Json product = Product("prod", "Adobe", Json::array({CatalogPatch("c1")}));
  product["productName"] = "..";
  EXPECT_NE(ErrorOf(Json{{"products", Json::array({product})}}.dump()).find("Catalog manifest path part is not allowed"),
            std::string::npos);
}

TEST(PolicyDocument, FieldTypesAndOptionalKeys) {
  // Each row changes one key of a valid opswat patch and gives the part of the message expected,
  // or nothing when the patch must still read.
  struct Row {
    const char* key;
    Json value;
    std::string error;  // empty: reads
  } rows[] = {
      {"architecture", 64, ""},
      {"releaseDate", nullptr, "type must be string, but is null"},
      {"releaseDate", "", ""},
      {"versionLinkId", 12.9, ""},
      {"versionLinkId", "12", "type must be number, but is string"},
      {"versionLinkId", true, "type must be number, but is boolean"},
      {"title", nullptr, "type must be string, but is null"},
      {"uid", nullptr, "type must be string, but is null"},
  };
  for (const auto& row : rows) {
    Json patch = OpswatPatch("p1");
    // Null is refused for strings that must be present. A numeric architecture, an empty release
    // date and a fractional versionLinkId are accepted, while a string or boolean link id fails
    // the number check.
    patch[row.key] = row.value;
    const std::string error = ErrorOf(Json{{"products", Json::array({Product("prod", "A", Json::array({patch}))})}}.dump());
    if (row.error.empty()) {
      EXPECT_EQ(error, "") << row.key;
    } else {
      EXPECT_NE(error.find(row.error), std::string::npos) << row.key << ": " << error;
    }
  }
  Json patch = OpswatPatch("p1");
  patch["versionLinkId"] = 12.9;
  patch["releaseDate"] = "";
  test::LogCapture log;
  const auto read = Read(Json{{"products", Json::array({Product("prod", "A", Json::array({patch}))})}});
  // 12.9 is truncated to 12, and the empty releaseDate is read but logged as missing.
  EXPECT_EQ(read.products.at("prod").patches.at("p1").versionLinkId, 12);
  EXPECT_TRUE(log.Contains("Release Date not found"));
  Json missing = OpswatPatch("p1");
  missing.erase("version");
  // A missing required key gives the library's key-not-found message.
  EXPECT_NE(ErrorOf(Json{{"products", Json::array({Product("prod", "A", Json::array({missing}))})}}.dump()).find("key 'version' not found"),
            std::string::npos);
}

TEST(PolicyDocument, SignaturesInBothFormats) {
  Json patch = OpswatPatch("p1");
  // The list mixes the old bare-number form with the object form, and the bare id gets
  // backgroundPatching false.
  patch["signatures"] = Json::array({5, Json{{"id", 7}, {"backgroundPatching", true}}});
  test::LogCapture log;
  const auto read = Read(Json{{"products", Json::array({Product("prod", "A", Json::array({patch}))})}});
  EXPECT_EQ(read.products.at("prod").patches.at("p1").signatures,
            (std::vector<PatchSignature>{{5, false}, {7, true}}));
  // The single bare element produces exactly one old-format log line for the whole list.
  EXPECT_EQ(log.Count("Server is sending data in old format: "), 1);

  // A fractional id is truncated; one outside the int32 range reads as the x86-64 conversion gives.
  patch["signatures"] = Json::array({Json{{"id", 12.7}, {"backgroundPatching", false}},
                                     Json{{"id", 1e300}, {"backgroundPatching", false}},
                                     Json{{"id", -3e9}, {"backgroundPatching", true}}});
  // 12.7 becomes 12, and both 1e300 and -3e9 fall outside int32 and give INT32_MIN, each keeping
  // its own flag.
  EXPECT_EQ(Read(Json{{"products", Json::array({Product("prod", "A", Json::array({patch}))})}})
                .products.at("prod").patches.at("p1").signatures,
            (std::vector<PatchSignature>{{12, false}, {INT32_MIN, false}, {INT32_MIN, true}}));

  // backgroundPatching is required in the object form and has no default.
  patch["signatures"] = Json::array({Json{{"id", 7}}});
  EXPECT_NE(ErrorOf(Json{{"products", Json::array({Product("prod", "A", Json::array({patch}))})}}.dump()), "")
      << "a signature without its flag is refused";
}

TEST(PolicyDocument, LogsTheWholeDocumentAsCompactJson) {
  // The unknown "zeta" member is also part of the log line. document.dump() lists members in name
  // order because the library's default object keeps its keys sorted.
  Json document{{"zeta", Json::array({1, 2})},
                {"overrides", {{"p1", "approved"}}},
                {"products", Json::array({Product("a", "Adobe", Json::array({OpswatPatch("p1")})),
                                          Product("b", "Other", Json::array({OpswatPatch("p2")}))})}};
  test::LogCapture log;
  const auto policy = Read(document);
  EXPECT_EQ(policy.products.size(), 2u);
  // The whole document follows the prefix, not just the products, and the read still returns both
  // products.
  EXPECT_TRUE(log.Contains("Patch Policy: " + document.dump())) << log.Text().substr(0, 400);

  // A text with white space is written out compact.
  test::LogCapture pretty;
  // dump(2) gives an indented text, but the log must still hold the one-line compact form.
  EXPECT_EQ(Deserialize(document.dump(2)).products.size(), 2u);
  EXPECT_TRUE(pretty.Contains("Patch Policy: " + document.dump())) << pretty.Text().substr(0, 400);

  Json withoutProducts{{"overrides", {{"p1", "approved"}}}};
  test::LogCapture second;
  // A document with overrides and no products is read and logged the same way.
  EXPECT_EQ(Deserialize(withoutProducts.dump(1)).overrides.size(), 1u);
  EXPECT_TRUE(second.Contains("Patch Policy: " + withoutProducts.dump()));

  // Texts whose compact form differs in more than white space: keys in another order, escapes
  // written otherwise, and numbers in exponent form whose compact text is longer than their own.
  std::string longer = Product("c", "Other", Json::array({OpswatPatch("p3")})).dump();
  // The appended ring members use exponent forms, with an upper-case E and an explicit plus, which
  // the library writes out in another form.
  longer.insert(longer.size() - 1, R"(,"availableForThisRing":[1e9,2E9,3e+9,4e9,5e9,6e9,7e9,8e9])");
  std::string plain = Product("d", "VENDOR", Json::array({OpswatPatch("p4")})).dump();
  plain.replace(plain.find("VENDOR"), 6, R"(Escaped \/ \u00e9)");
  // The texts have members out of name order, a repeated product, a trailing space and spaces
  // around separators.
  const std::string texts[] = {
      R"({"zeta": [1, 2], "products": [)" + plain + "," + longer + "," + plain + R"(], "overrides": {}})",
      R"({"products":[)" + longer + "," + plain + "]} ",
      R"({ "products" : [ )" + plain + " ] }",
  };
  for (const auto& text : texts) {
    test::LogCapture capture;
    Deserialize(text);
    EXPECT_EQ(capture.Count("Patch Policy: "), 1) << text;
    // The expected line is the library's compact dump of the same text followed by a line end, so
    // nothing may follow the document on that line. Count requires the line to appear only once.
    EXPECT_TRUE(capture.Contains("Patch Policy: " + Json::parse(text).dump() + "\n")) << text << "\n" << capture.Text();
  }
}

// The products' text in the log line is the library's compact text for every kind of value:
// escapes, text beyond ASCII, control characters, numbers of every kind, empty and nested values.
TEST(PolicyDocument, LoggedProductsMatchTheLibrarysCompactText) {
  const std::string extras[] = {
      R"("a \"quoted\" \\ word")",
      R"("caf\u00e9 \u65e5\u672c \ud83d\ude00")",
      "\"caf\xc3\xa9 raw\"",
      R"("\u0001\u001f\b\f\n\r\t\/")",
      "\"del \x7f\"",
      R"([0, -1, 9223372036854775807, -9223372036854775808, 18446744073709551615])",
      R"([0.5, -0.0, 1e300, 1.5E-7, 2e9, 123456789.125, 1.0])",
      R"([true, false, null, [], {}, [[]], {"": {"k": []}}])",
      R"({"z": 1, "\u00e9": 2, "a\"b": 3, "A": 4, "\t": 5, "a": {"b": "c"}})",
      R"("")",
  };
  for (const auto& extra : extras) {
    // Two patches from different libraries, so both the opswat and the catalog paths run with the
    // extra member present.
    std::string product = Product("e", "Vendor", Json::array({OpswatPatch("p5"), CatalogPatch("p6")})).dump();
    product.insert(product.size() - 1, R"(, "extra" : )" + extra);
    // The same product twice: the second copy is dropped from the result yet must still appear in
    // the log.
    const std::string text = R"({"products": [ )" + product + ", " + product + R"( ], "overrides": {"p5": "approved"}})";
    test::LogCapture capture;
    Deserialize(text);
    EXPECT_TRUE(capture.Contains("Patch Policy: " + Json::parse(text).dump() + "\n")) << extra << "\n"
                                                                                        << capture.Text();
  }
}

TEST(PolicyDocument, ProductsGivenAsAnObjectOrTwice) {
  const std::string product = Product("a", "Adobe", Json::array({OpswatPatch("p1")})).dump();
  // An object in place of the products array is read through its member values, here giving one
  // product.
  EXPECT_EQ(Deserialize(R"({"products": {"first": )" + product + "}}").products.size(), 1u);
  // As in any JSON object, the last member of a name counts.
  const auto twice = Deserialize(R"({"products": [)" + product + R"(], "products": []})");
  EXPECT_TRUE(twice.products.empty());
  // Products inside a top-level array are not read, and the result is empty rather than an error.
  EXPECT_EQ(Deserialize(R"([{"products": [)" + product + "]}]").products.size(), 0u) << "only a top-level member";
}

// A single value where the products belong is read as one product: it fails the read with
// the library's type error instead of passing as a policy without products.
TEST(PolicyDocument, ProductsGivenAsASingleValueFailTheRead) {
  const struct Row {
    const char* products;
    const char* error;
  } rows[] = {
      {"true", "cannot use at() with boolean"},
      {"5", "cannot use at() with number"},
      {"\"prod\"", "cannot use at() with string"},
      {"null", ""},
  };
  for (const auto& row : rows) {
    const auto error = ErrorOf(std::string(R"({"overrides": {}, "products": )") + row.products + "}");
    // null reads as a policy without products and gives no error, unlike the other single values.
    if (*row.error == '\0') {
      EXPECT_EQ(error, "") << row.products;
    } else {
      EXPECT_NE(error.find(row.error), std::string::npos) << row.products << ": " << error;
    }
  }
}

// A document nested deeper than the bound fails with the nesting check's error and the byte it
// names, before anything else is read or said of it, however well-formed it is otherwise; one at
// the bound is read.
TEST(PolicyDocument, NestingBeyondTheBoundFailsTheReadFirst) {
  // Builds depth opening brackets followed by as many closing ones, a well-formed array nested
  // depth deep.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string product = Product("a", "Adobe", Json::array({OpswatPatch("p1")})).dump();
  const std::string head = R"({"products": [)" + product + R"(], "deep": )";
  const std::size_t bound = json_utils::kMaxDocumentNesting;
  // The top-level object counts as a level, so bound brackets reach bound + 1, and the byte named
  // is the last opening bracket at zero-based offset head.size() + bound - 1. For a bound of 3 and
  // a 10-byte head, the brackets sit at bytes 10, 11 and 12, and 12 is named.
  const std::string beyond =
      fmt::format("The document is nested deeper than {} levels (at byte {})", bound, head.size() + bound - 1);
  // One bracket short of the bound reads. At the bound the read fails the same way whether white
  // space or trailing garbage follows, or a product lacking productUid comes first, so depth is
  // checked over the whole text before it is parsed.
  const struct Row {
    std::string text;
    std::string error;
  } rows[] = {
      {head + nested(bound - 1) + "}", ""},
      {head + nested(bound) + "}", beyond},
      {head + nested(bound) + "} ", beyond},
      // A fault after the deep part, or a product the reader refuses before it.
      {head + nested(bound) + "} x", beyond},
      {R"({"products": [{"vendorName": "no id"}], "deep": )" + nested(bound) + "}",
       fmt::format("The document is nested deeper than {} levels (at byte {})", bound,
                   std::string(R"({"products": [{"vendorName": "no id"}], "deep": )").size() + bound - 1)},
  };
  for (const auto& row : rows) {
    test::LogCapture log;
    // ErrorOf is compared exactly, so both the message and the byte offset must match.
    EXPECT_EQ(ErrorOf(row.text), row.error) << row.text.substr(0, 200);
    if (!row.error.empty()) {
      // On refusal, not even the document's log line is written.
      EXPECT_FALSE(log.Contains("Patch Policy: ")) << log.Text().substr(0, 400);
    }
  }
}

}  // namespace
}  // namespace halvo::policy_patches_serializer
