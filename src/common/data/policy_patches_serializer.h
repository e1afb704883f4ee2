#pragma once
// Reads the software patch policy document into products and overrides.
#include <functional>
#include <string>

#include "common/data/policy_product.h"

namespace halvo::policy_patches_serializer {

// Raises std::runtime_error "Software Policy is empty" or "Unknown patch library", a
// std::runtime_error for a catalog manifest path part that could leave the manifests
// tree, and the JSON library's parse, type and key errors. Takes the text: its buffer
// becomes the "Patch Policy" log line, so the document is never held twice.
ParsedPolicy Deserialize(std::string text);

// Catalog patches without a known architecture take the device's: "X86" on a 32-bit
// system, "X64" otherwise. The composition root points this at the system information;
// the answer is asked once per process (setting a query forgets the kept answer).
void SetIs32BitOsQuery(std::function<bool()> is32BitOs);

// "manifests/Windows/<v>/<vendor>/<product>/<version>/<id>.Final.json" with <v> the
// vendor's first character lowered and a leading "Kelto." removed from the id.
std::string MakeManifestPath(const std::string& vendorName, const std::string& productName, const std::string& version,
                             const std::string& libraryProductId);
// "<title> (<architecture name>)", or the title alone for architecture 0.
std::string MakeTitle(const std::string& title, int architecture);

}  // namespace halvo::policy_patches_serializer
