// CV::ProductsResource: the "products" resource of the interface, the page's view of the
// service's catalogue:
//
//   GET /kr_api/products → "application/json"
//       {"tl": the service's products grouped by suite (below),
//        "newGuiProducts": the "products" array of the service's interface catalogue data}
//
// "tl" is an object with one member per group, in the order the service lists the products:
// a product with a "suite_identifier" belongs to the group of that suite; a product without
// one is a group of its own under its own identifier (so the page shows it as a tile of its
// own, and a suite and a product can never share a key: identifiers are unique). A group is
// {"identifier", "displayName" (the suite's "suite_display_name", else the product's
// "display_name"), "isSuite", "products": the service's product records (all values text)}.
// An installed product appears once per installed version, as the service lists it.
//
// A member whose service call fails is null: "tl" when the list cannot be asked for or does
// not read ("Error querying for products"), "newGuiProducts" when the service cannot be asked
// ("Error querying for Gui data") or its answer is not {"products": [...]} ("Error reading
// Gui data"); the reasons go to the "Products" log. The answer itself is always 200.
//
// Ownership: shared by the main view's API root and the controller. Threads: routing on any
// thread; the service is asked from a job on "job.pool.brax" / "job.strand.brax" (created
// with one thread when missing, as the controller does), one client per operation, so the
// routing thread never waits for the service. The reply leaves when that job lets the
// request go.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "resources/server_resource_handler.h"

namespace CV {

class BraxProduct;
class JobManager;
class LoggingComponent;

class ProductsResource : public ServerResourceHandlerBase {
  public:
    static constexpr const char* kName = "products";
    static constexpr const char* kPoolName = "job.pool.brax";
    static constexpr const char* kStrandName = "job.strand.brax";
    static constexpr const char* kLogComponent = "Products";

    // The service operations the resource uses, each returning the client's result code (0
    // on success). The defaults use a BraxServiceClient each; tests may put others in.
    struct ServiceCalls {
        std::function<int(std::vector<BraxProduct>&)> listProducts;
        std::function<int(std::string& reply)> guiData;
    };

    explicit ProductsResource(JobManager& jobs, ServiceCalls calls = {});
    ~ProductsResource() override;

    HandlerStatus handleGet(const RefPtr<ServerRequest>& request) override;
    std::string name() const override { return kName; }

    // The "tl" object for a product list, grouped as described above.
    static json::Value groupBySuite(const std::vector<BraxProduct>& products, json::Allocator& a);

  private:
    JobManager& jobs_;
    ServiceCalls calls_;
    LoggingComponent* log_;
};

}  // namespace CV
