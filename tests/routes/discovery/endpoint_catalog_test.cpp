/*
 * Checks the endpoint catalog as a whole: against the router in both directions, then its size,
 * order, entry form and schema names, and last the endpoint() and op() builders that make an
 * entry. All but the builder test read the catalog from shared_catalog(), and the order test also
 * builds a fresh one and compares the two. The totals and positions are exact, so adding, moving
 * or removing an endpoint means updating the counts and the index table together with the catalog.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "routes/discovery/catalog_lookup.h"
#include "routes/route_table.h"

using namespace corvane;
using corvane::testing::shared_catalog;
using nlohmann::json;

// Every catalog operation is served by a registered template with its method, and every
// method registered on a template is described by a catalog operation.
TEST(EndpointCatalog, CatalogAndRouterCoverEachOther) {
    const auto& table = route_table();
    // Pairs of route index and method. Two catalog paths that match the same template with the
    // same method collapse into one pair, which keeps the final count comparable with the
    // registrations.
    std::set<std::pair<size_t, std::string>> described;
    for (const auto& entry : shared_catalog()) {
        std::string path = entry["path"];
        // A catalog path is a template and the router matches real paths, so the parameters are
        // filled in first. ASSERT ends the test on a miss, because match is dereferenced below.
        auto match = table.router.match(corvane::testing::concrete_path(path));
        ASSERT_TRUE(match) << path << " falls under no registered template";
        for (const auto& operation : entry["operations"]) {
            std::string method = operation["method"];
            EXPECT_NE(table.find(match->route, method), nullptr)
                << method << " " << path << " is not registered on " << table.router.pattern(match->route);
            described.emplace(match->route, method);
        }
    }
    size_t registrations = 0;
    for (size_t route = 0; route < table.router.size(); ++route) {
        for (const auto& reg : table.methods[route]) {
            ++registrations;
            EXPECT_TRUE(described.count({route, reg.method}))
                << reg.method << " " << table.router.pattern(route) << " is registered but not described";
        }
    }
    // Equal sizes close a gap left by the lookups: a method registered twice on one route would
    // pass them all and still make registrations larger than the set.
    EXPECT_EQ(described.size(), registrations);
}

TEST(EndpointCatalog, SizesAndMethodMix) {
    const auto& catalog = shared_catalog();
    ASSERT_TRUE(catalog.is_array());
    EXPECT_EQ(catalog.size(), 251u);
    std::map<std::string, int> methods;
    std::map<std::string, int> pairs;  // "GET+POST", ...
    std::set<std::string> paths, schemas;
    // The totals check each other: 200 entries with one operation and 14 + 37 with two make 251
    // entries and 200 + 2 * 51 = 302 operations, which is also 121 + 16 + 165.
    int operations = 0, single = 0, get_without_request = 0, post_without_request = 0;
    for (const auto& entry : catalog) {
        EXPECT_TRUE(paths.insert(entry["path"].get<std::string>()).second) << entry["path"] << " twice";
        const auto& ops = entry["operations"];
        if (ops.size() == 1) ++single;
        // The key keeps the order of the operations, so an entry listing POST before GET would
        // count as POST+GET and fail the comparison.
        if (ops.size() == 2) pairs[ops[0]["method"].get<std::string>() + "+" + ops[1]["method"].get<std::string>()]++;
        for (const auto& operation : ops) {
            ++operations;
            std::string method = operation["method"];
            methods[method]++;
            ASSERT_TRUE(operation.contains("response_schema")) << method << " " << entry["path"];
            schemas.insert(operation["response_schema"].get<std::string>());
            if (operation.contains("request_schema")) {
                schemas.insert(operation["request_schema"].get<std::string>());
            } else {
                // Adds 1 or 0 from the comparison. A PATCH without a request schema would land in
                // neither counter.
                get_without_request += method == "GET";
                post_without_request += method == "POST";
            }
        }
    }
    EXPECT_EQ(operations, 302);
    EXPECT_EQ(methods, (std::map<std::string, int>{{"GET", 121}, {"PATCH", 16}, {"POST", 165}}));
    EXPECT_EQ(single, 200);
    EXPECT_EQ(pairs, (std::map<std::string, int>{{"GET+PATCH", 14}, {"GET+POST", 37}}));
    EXPECT_EQ(get_without_request, 121);
    EXPECT_EQ(post_without_request, 25);
    EXPECT_EQ(schemas.size(), 262u);
}

TEST(EndpointCatalog, OrderAndSamePerBuild) {
    const auto& catalog = shared_catalog();
    struct Case {
        size_t index;
        std::string path;
    } cases[] = {
        {0, "/health"},
        {2, "/api/discovery"},
        {26, "/api/admin/restore"},
        {27, "/v1"},
        {30, "/v1/describe"},
        {39, "/v1/books/{book_id}"},
        {43, "/v1/books/{book_id}:replace"},
        {99, "/v1/books/{book_id}/invoices/{invoice_id}"},
        {100, "/v1/books/{book_id}/invoices/{invoice_id}:void"},
        {227, "/v1/books/{book_id}/reports/trial-balance"},
        {238, "/v1/books/{book_id}/reports/{report_name}"},
        {250, "/v1/books/{book_id}/tasks/{task_id}"},
    };
    // The table counts from 0 and the failure message from 1: index 250 is entry 251, the last.
    for (const auto& c : cases) EXPECT_EQ(catalog[c.index]["path"], c.path) << "entry " << c.index + 1;
    EXPECT_EQ(endpoint_catalog(), catalog) << "every build must give the same catalog";
}

TEST(EndpointCatalog, EntryKeysAndSummaries) {
    for (const auto& entry : shared_catalog()) {
        std::vector<std::string> keys;
        for (auto it = entry.begin(); it != entry.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"operations", "path", "summary"})) << entry["path"];
        std::string summary = entry["summary"];
        EXPECT_FALSE(summary.empty());
        EXPECT_EQ(summary.back(), '.') << entry["path"] << ": " << summary;
    }
    // This entry needs no token, so its operation carries neither scope nor headers, just the
    // method and the response schema.
    std::string dumped = corvane::testing::catalog_entry("/v1/openapi.yaml").dump();
    EXPECT_EQ(dumped,
              R"({"operations":[{"method":"GET","response_schema":"OpenApiDocument"}],"path":"/v1/openapi.yaml",)"
              R"("summary":"Canonical checked-in OpenAPI document."})");
}

TEST(EndpointCatalog, OperationsKeepCatalogSchemas) {
    using corvane::testing::catalog_operation;
    // No GET names a request schema: what a read takes is its query parameters.
    for (const auto& entry : shared_catalog()) {
        for (const auto& operation : entry["operations"]) {
            if (operation["method"] == "GET") {
                EXPECT_FALSE(operation.contains("request_schema")) << entry["path"];
            }
        }
    }
    EXPECT_EQ(catalog_operation("GET", "/api/admin/backups")["query_params"][0]["name"], "backup_directory");
    // Shared request schemas.
    EXPECT_EQ(catalog_operation("POST", "/v1/books/{book_id}/transfers/{transfer_id}:reverse")["request_schema"],
              "EntryReversal");
    EXPECT_EQ(catalog_operation("POST", "/v1/books/{book_id}/opening-balances")["request_schema"],
              "EntryCreateRequest");
    // Cancelling a sales receipt names a request schema, cancelling a receipt names none; the two
    // paths look alike but must stay apart.
    EXPECT_EQ(
        catalog_operation("POST", "/v1/books/{book_id}/sales-receipts/{sales_receipt_id}:cancel")["request_schema"],
        "DocumentActionRequest");
    EXPECT_FALSE(
        catalog_operation("POST", "/v1/books/{book_id}/receipts/{receipt_id}:cancel").contains("request_schema"));
}

TEST(EndpointCatalog, BuildersCompleteOperationsInOrder) {
    // op() gives only what it is told; endpoint() adds the contract keys from path and method,
    // here the scope read for the GET and admin for the PATCH.
    json entry = endpoint("/v1/books/{book_id}/tax-codes/{tax_code_id}", "Fetch one tax code or update it.",
                          {op("GET", std::nullopt, "TaxCode"), op("PATCH", "TaxCodePatchRequest", "TaxCode")});
    ASSERT_EQ(entry["operations"].size(), 2u);
    EXPECT_EQ(entry["operations"][0]["method"], "GET");
    EXPECT_EQ(entry["operations"][0]["required_scope"], "read");
    EXPECT_EQ(entry["operations"][1]["method"], "PATCH");
    EXPECT_EQ(entry["operations"][1]["request_schema"], "TaxCodePatchRequest");
    EXPECT_EQ(entry["operations"][1]["required_scope"], "admin");
    // With both schemas absent their keys are left out rather than written as null.
    EXPECT_EQ(op("POST", std::nullopt, std::nullopt), json({{"method", "POST"}}));
}
