// ProductCatalogue: the products the service offers, read from a catalogue folder:
//
//   <catalogue>/<identifier>/product.json          {"display_name", "category_name",
//                                                    "product_type", "thumbnail",
//                                                    "suite_identifier",
//                                                    "suite_display_name", ...}
//   <catalogue>/<identifier>/gui.json              the interface's texts about the product:
//                                                    {"summary", "description", "publisher",
//                                                     "screenshot"}
//   <catalogue>/<identifier>/<media type>.<ext>    the product's media (thumbnail.svg,
//                                                    screenshot.svg, ...), named after their
//                                                    type so the manager finds them by type
//   <catalogue>/<identifier>/<version>/manifest.json the release's package manifest
//   <catalogue>/<identifier>/<version>/release_notes.txt (optional)
//   <catalogue>/<identifier>/<version>/<payload filename>
//
// A manifest's payload "filename" is either a plain file name in the release folder or an
// absolute "file://", "http://" or "https://" address.
//
// Ownership: a value owned by BraxService, loaded once at start and read-only afterwards, so
// any thread may read it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "deployment/package_manifest.h"
#include "deployment/version.h"

namespace tolva::service {

struct CatalogueRelease {
    CV::PackageManifest manifest;
    std::filesystem::path folder;
    std::string releaseNotes;  // the text of release_notes.txt, else ""
    // Where the payload is fetched from: a URL ("file://", "http://", "https://").
    std::string payloadUrl;
};

// What the interface shows about a product beyond the service's record (gui.json).
struct CatalogueGuiData {
    std::string summary;      // one line
    std::string description;  // a paragraph
    std::string publisher;
    std::string screenshot;  // a plain file name in the product folder, "" when none
};

struct CatalogueProduct {
    std::string identifier;
    std::map<std::string, std::string> fields;  // product.json members, as text
    std::filesystem::path thumbnail;            // empty when none
    CatalogueGuiData gui;                       // empty texts without a gui.json
    std::vector<CatalogueRelease> releases;     // ascending by version
};

class ProductCatalogue {
  public:
    // Reads every product folder; folders and manifests that do not read are skipped
    // (reported through problems()).
    static ProductCatalogue load(const std::filesystem::path& folder);

    // The catalogue folder, absolute (symbolic links resolved when it exists).
    const std::filesystem::path& folder() const { return folder_; }
    const std::vector<CatalogueProduct>& products() const { return products_; }
    const CatalogueProduct* find(const std::string& identifier) const;
    // The newest release of the product that the criteria accept (empty criteria: any).
    // Nothing when the product or no matching release exists.
    const CatalogueRelease* pick(const std::string& identifier, const std::string& criteria) const;
    const CatalogueRelease* release(const std::string& identifier,
                                    const std::string& version) const;
    const std::vector<std::string>& problems() const { return problems_; }

    // Whether a payload file name is a plain name (no folders, not "." or "..").
    static bool isPlainFileName(const std::string& name);

  private:
    std::filesystem::path folder_;
    std::vector<CatalogueProduct> products_;
    std::vector<std::string> problems_;
};

}  // namespace tolva::service
