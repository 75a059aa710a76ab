/*
 * Answers the products request from a job. The job asks the service for its product list and for
 * its interface catalogue data, builds one JSON object from both and writes it to the request.
 * groupBySuite turns the flat list into one group per suite, or per product without a suite, in
 * first-seen order. The service calls are a pair of replaceable functions, filled with
 * client-backed defaults at construction. The job copies them and the log pointer rather than
 * using the resource itself.
 */
#include "resources/products_resource.h"

#include <exception>

#include "foundation/job_manager.h"
#include "foundation/logger.h"
#include "servicelink/brax_service_client.h"

namespace CV {

namespace {

json::Value productRecord(const BraxProduct& product, json::Allocator& a) {
    json::Value record(rapidjson::kObjectType);
    // Every field goes in as a string, whatever it holds.
    for (const auto& [name, value] : product.fields())
        json::set(record, name, std::string_view(value), a);
    return record;
}

// "tl": the service's list grouped by suite; null when the list cannot be had.
json::Value productGroups(const ProductsResource::ServiceCalls& calls, LoggingComponent* log,
                          json::Allocator& a) {
    std::vector<BraxProduct> products;
    const int rc = calls.listProducts(products);
    if (rc != 0) {
        LogLine(log, kLogError) << "Error querying for products: " << rc;
        // A default Value is JSON null, so the member is present but null.
        return json::Value();
    }
    return ProductsResource::groupBySuite(products, a);
}

// "newGuiProducts": the "products" array of the service's interface catalogue data.
json::Value guiProducts(const ProductsResource::ServiceCalls& calls, LoggingComponent* log,
                        json::Allocator& a) {
    std::string reply;
    const int rc = calls.guiData(reply);
    if (rc != 0) {
        LogLine(log, kLogError) << "Error querying for Gui data: " << rc;
        return json::Value();
    }
    std::string error;
    const auto doc = json::tryParse(reply, &error);
    // An unparsable reply, a non-object, or a missing or non-array "products" all end in the same
    // log line; only a parse failure adds its reason.
    const json::Value* products = doc && doc->IsObject() ? json::find(*doc, "products") : nullptr;
    if (!products || !products->IsArray()) {
        LogLine(log, kLogError) << "Error reading Gui data"
                                << (error.empty() ? std::string() : ": " + error);
        return json::Value();
    }
    // Deep-copies the array into the answer's allocator, since the parsed document is freed on
    // return.
    return json::Value(*products, a);
}

ProductsResource::ServiceCalls withDefaults(ProductsResource::ServiceCalls calls) {
    if (!calls.listProducts)
        calls.listProducts = [](std::vector<BraxProduct>& products) {
            BraxServiceClient client;
            return client.listProducts(products);
        };
    if (!calls.guiData)
        calls.guiData = [](std::string& reply) {
            BraxServiceClient client;
            return client.productGuiData(reply);
        };
    return calls;
}

}  // namespace

ProductsResource::ProductsResource(JobManager& jobs, ServiceCalls calls)
    : jobs_(jobs),
      calls_(withDefaults(std::move(calls))),
      log_(Logger::instance().getComponent(kLogComponent)) {
    // The pool is created with its strand and one thread only when no pool of that name exists
    // yet.
    if (!jobs_.pool(kPoolName))
        jobs_.createPoolWithStrand(kPoolName, kStrandName, 1);
}

ProductsResource::~ProductsResource() = default;

json::Value ProductsResource::groupBySuite(const std::vector<BraxProduct>& products,
                                           json::Allocator& a) {
    json::Value groups(rapidjson::kObjectType);
    for (const BraxProduct& product : products) {
        const std::string suite = product.get("suite_identifier");
        const bool isSuite = !suite.empty();
        const std::string key = isSuite ? suite : product.get("identifier");
        // For products A (suite "s"), B (no suite, identifier "b") and C (suite "s") the groups
        // are "s" with [A, C], then "b" with [B]; a group's display name comes from the first
        // product seen for it.
        auto it = groups.FindMember(key.c_str());
        if (it == groups.MemberEnd()) {
            std::string displayName =
                isSuite ? product.get("suite_display_name") : product.get("display_name");
            if (displayName.empty())
                displayName = key;
            json::Value group(rapidjson::kObjectType);
            json::set(group, "identifier", std::string_view(key), a);
            json::set(group, "displayName", std::string_view(displayName), a);
            json::set(group, "isSuite", isSuite, a);
            json::set(group, "products", json::Value(rapidjson::kArrayType), a);
            groups.AddMember(json::text(key, a), std::move(group), a);
            // Looked up again because adding a member can move the member array, leaving the old
            // iterator not pointing at the new group.
            it = groups.FindMember(key.c_str());
        }
        it->value["products"].PushBack(productRecord(product, a), a);
    }
    return groups;
}

HandlerStatus ProductsResource::handleGet(const RefPtr<ServerRequest>& request) {
    // Captures copies of the calls and the log pointer, not this, so the job can run on after the
    // resource is gone.
    auto run = [request, calls = calls_, log = log_] {
        json::Document answer(rapidjson::kObjectType);
        auto& a = answer.GetAllocator();
        // An exception from either call or from building the JSON drops the whole answer: only a
        // failure status is set and no body is written.
        try {
            json::set(answer, "tl", productGroups(calls, log, a), a);
            json::set(answer, "newGuiProducts", guiProducts(calls, log, a), a);
        } catch (const std::exception& e) {
            LogLine(log, kLogError) << "Products failed: " << e.what();
            if (request->writer())
                request->writer()->setStatus(kStatusFailure);
            return;
        }
        if (const auto& writer = request->writer()) {
            writer->setContentType("application/json");
            writer->write(json::write(answer));
        }
        // The reply leaves when this job lets the request go.
    };
    // The strand runs product jobs one after another, so requests from here reach the service one
    // at a time.
    if (!jobs_.submit(std::move(run), kPoolName, kStrandName))
        return kStatusFailure;  // the program is stopping
    return kStatusHandled;
}

}  // namespace CV
