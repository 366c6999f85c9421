#include "routes/discovery/protected_routes.h"

#include <unordered_set>

#include "routes/discovery/query_param.h"
#include "routes/operations.h"

namespace corvane {

namespace {

constexpr std::string_view kReportNames[] = {
    "trial-balance",
    "general-ledger",
    "income-statement",
    "balance-sheet",
    "cash-flow",
    "equity-rollforward",
    "ar-ap-aging",
    "payroll-detail",
    "employee-payroll-ledger",
    "payroll-liability-summary",
    "employer-burden-summary",
    "{report_name}",
};

// Health probes and the self-description: a client without a token can learn the API
// before it asks for one.
constexpr std::string_view kOpenTemplates[] = {
    "/health",      "/api/health", "/api/discovery",   "/v1", "/v1/schemas", "/v1/schemas/{schema_name}",
    "/v1/describe", "/v1/openapi", "/v1/openapi.yaml",
};

// Every catalog template but the open ones, taken once from the operation table so that a
// new route is protected unless it is deliberately opened. Lookups take a string_view and
// never allocate, since each catalog build asks this for all of its operations.
const std::unordered_set<std::string_view>& protected_templates() {
    static const std::unordered_set<std::string_view> set = [] {
        std::unordered_set<std::string_view> templates;
        for (const auto& op : operation_table()) templates.insert(op.path);
        for (auto open : kOpenTemplates) templates.erase(open);
        return templates;
    }();
    return set;
}

}  // namespace

bool is_report_contract_path(std::string_view path) {
    if (!path.starts_with(kReportPrefix)) return false;
    auto name = path.substr(kReportPrefix.size());
    for (auto report : kReportNames)
        if (name == report) return true;
    return false;
}

bool is_protected_route(std::string_view path) {
    if (is_report_contract_path(path)) return true;
    return protected_templates().contains(path);
}

}  // namespace corvane
