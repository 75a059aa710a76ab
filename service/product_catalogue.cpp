/*
 * Builds the product catalogue by walking a folder tree once and answers lookups on the result.
 * load reads each product folder: product.json fields, a thumbnail, gui.json texts and one
 * manifest per release folder. Anything unreadable goes into problems_ instead of stopping the
 * load. Release folders whose manifest name matches the product are kept with a resolved payload
 * URL and sorted by version. find, pick and release are read-only searches over products_, with
 * pick relying on that ascending order to return the newest match.
 */
#include "service/product_catalogue.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "deployment/version_criteria.h"
#include "foundation/json.h"

namespace tolva::service {

namespace fs = std::filesystem;

namespace {

// A file that is missing or cannot be opened yields an empty string.
std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string fileUrl(const fs::path& file) {
    return "file://" + fs::absolute(file).lexically_normal().string();
}

// Reads <product folder>/gui.json into the product; a file that is there but does not read
// is reported and leaves the texts empty.
void readGuiData(const fs::path& productFolder, CatalogueProduct& product,
                 std::vector<std::string>& problems) {
    const fs::path file = productFolder / "gui.json";
    std::error_code ec;
    // A missing gui.json is not a problem; only one that exists and fails to parse is reported.
    if (!fs::exists(file, ec))
        return;
    const auto doc = CV::json::tryParse(readText(file));
    if (!doc || !doc->IsObject()) {
        problems.push_back("gui data does not read: " + file.string());
        return;
    }
    // Missing and non-string members give "". The length-based copy keeps strings with embedded
    // NUL characters whole.
    auto member = [&](const char* name) {
        const auto it = doc->FindMember(name);
        return it != doc->MemberEnd() && it->value.IsString()
                   ? std::string(it->value.GetString(), it->value.GetStringLength())
                   : std::string();
    };
    product.gui.summary = member("summary");
    product.gui.description = member("description");
    product.gui.publisher = member("publisher");
    const std::string screenshot = member("screenshot");
    // The screenshot is kept only when it names a regular file directly inside the product folder.
    if (ProductCatalogue::isPlainFileName(screenshot) &&
        fs::is_regular_file(productFolder / screenshot, ec))
        product.gui.screenshot = screenshot;
}

}  // namespace

bool ProductCatalogue::isPlainFileName(const std::string& name) {
    // "p.tar" passes; "", ".", "..", "sub/p.tar" and "sub\\p.tar" fail, as does any name holding a
    // NUL character.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\") == std::string::npos && name.find('\0') == std::string::npos;
}

ProductCatalogue ProductCatalogue::load(const fs::path& folder) {
    ProductCatalogue c;
    std::error_code ec;
    // canonical fails for a folder that does not exist; the fallback still stores an absolute,
    // normalised path.
    c.folder_ = fs::canonical(folder, ec);
    if (ec)
        c.folder_ = fs::absolute(folder, ec).lexically_normal();
    std::vector<fs::path> productFolders;
    // A missing or unreadable catalogue folder ends this loop with no entries, which gives an
    // empty catalogue.
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.is_directory())
            productFolders.push_back(e.path());
    // Sorting by path puts products in name order. Release folders are gathered unsorted and
    // ordered by version further down.
    std::sort(productFolders.begin(), productFolders.end());
    for (const auto& pf : productFolders) {
        CatalogueProduct product;
        product.identifier = pf.filename().string();
        if (!CV::PackageManifest::isValidIdentifier(product.identifier)) {
            c.problems_.push_back("not a product identifier: " + pf.string());
            continue;
        }
        // Only string members are kept; numbers, booleans, arrays and objects in product.json are
        // dropped.
        if (auto doc = CV::json::tryParse(readText(pf / "product.json")); doc && doc->IsObject()) {
            for (auto it = doc->MemberBegin(); it != doc->MemberEnd(); ++it) {
                if (it->value.IsString())
                    product.fields[it->name.GetString()] = it->value.GetString();
            }
        }
        if (auto it = product.fields.find("thumbnail"); it != product.fields.end() &&
                                                        isPlainFileName(it->second) &&
                                                        fs::is_regular_file(pf / it->second)) {
            product.thumbnail = pf / it->second;
        }
        readGuiData(pf, product, c.problems_);
        for (const auto& e : fs::directory_iterator(pf, ec)) {
            if (!e.is_directory())
                continue;
            CatalogueRelease r;
            r.folder = e.path();
            // The manifest's name must equal the product folder's name, so a release cannot appear
            // under another product.
            const auto doc = CV::json::tryParse(readText(e.path() / "manifest.json"));
            if (!doc || !doc->IsObject() || !r.manifest.deserialize(*doc) ||
                r.manifest.name() != product.identifier) {
                c.problems_.push_back("manifest does not read: " + e.path().string());
                continue;
            }
            const std::string& payload = r.manifest.payload().filename;
            // Addresses with one of the three schemes are used as given. A plain name is turned
            // into a file URL inside the release folder. Anything else, such as "sub/p.tar", skips
            // the release.
            if (payload.rfind("file://", 0) == 0 || payload.rfind("http://", 0) == 0 ||
                payload.rfind("https://", 0) == 0) {
                r.payloadUrl = payload;
            } else if (isPlainFileName(payload)) {
                r.payloadUrl = fileUrl(e.path() / payload);
            } else {
                c.problems_.push_back("payload is neither a file name nor an address: " +
                                      e.path().string());
                continue;
            }
            if (fs::is_regular_file(e.path() / "release_notes.txt"))
                r.releaseNotes = readText(e.path() / "release_notes.txt");
            product.releases.push_back(std::move(r));
        }
        // A product without a single usable release is dropped and reported.
        if (product.releases.empty()) {
            c.problems_.push_back("no release: " + pf.string());
            continue;
        }
        // Ascending by version, which pick depends on when it walks from the back.
        std::sort(product.releases.begin(), product.releases.end(),
                  [](const CatalogueRelease& a, const CatalogueRelease& b) {
                      return a.manifest.version() < b.manifest.version();
                  });
        c.products_.push_back(std::move(product));
    }
    return c;
}

const CatalogueProduct* ProductCatalogue::find(const std::string& identifier) const {
    for (const auto& p : products_)
        if (p.identifier == identifier)
            return &p;
    return nullptr;
}

// With releases 1.0, 1.2 and 2.0 and criteria that accept only 1.x, the loop tries 2.0 first and
// then returns 1.2. Criteria that do not parse, other than "" and "*", give nothing.
const CatalogueRelease* ProductCatalogue::pick(const std::string& identifier,
                                               const std::string& criteria) const {
    const CatalogueProduct* p = find(identifier);
    if (!p)
        return nullptr;
    const bool any = criteria.empty() || criteria == "*";
    const CV::VersionCriteria vc(criteria);
    if (!any && !vc.isValid())
        return nullptr;
    for (auto it = p->releases.rbegin(); it != p->releases.rend(); ++it)
        if (any || vc.matches(it->manifest.version()))
            return &*it;
    return nullptr;
}

const CatalogueRelease* ProductCatalogue::release(const std::string& identifier,
                                                  const std::string& version) const {
    const CatalogueProduct* p = find(identifier);
    if (!p)
        return nullptr;
    for (const auto& r : p->releases)
        if (r.manifest.version().toString() == version ||
            CV::Version(version) == r.manifest.version())
            return &r;
    return nullptr;
}

}  // namespace tolva::service
