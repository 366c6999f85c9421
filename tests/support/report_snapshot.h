#pragma once
// What a book's reports say, read once through the routes and compared after the book went
// somewhere else (a restore, an import): the same figures, identifiers aside.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "support/whole_book.h"

namespace corvane::testing {

// The report routes read, under the book's base, for a book of 2026.
struct ReportRoute {
    const char* name;
    const char* path;
};
inline constexpr ReportRoute kBookReportRoutes[] = {
    {"trial balance", "/reports/trial-balance?as_of=2026-12-31"},
    {"trial balance at the first quarter", "/reports/trial-balance?as_of=2026-03-31"},
    {"general ledger", "/reports/general-ledger?date_from=2026-01-01&date_to=2026-12-31&limit=100"},
    {"balance sheet", "/reports/balance-sheet?as_of=2026-12-31"},
    {"income statement", "/reports/income-statement?date_from=2026-01-01&date_to=2026-12-31"},
    // The cash basis counts documents as far as their applications and unapplications settled
    // them by the day.
    {"income statement on cash basis", "/reports/income-statement?date_from=2026-01-01&date_to=2026-12-31&basis=cash"},
    {"income statement on cash basis by an application's day",
     "/reports/income-statement?date_from=2026-01-01&date_to=2026-02-22&basis=cash"},
    {"cash flow", "/reports/cash-flow?date_from=2026-01-01&date_to=2026-12-31"},
    {"equity rollforward", "/reports/equity-rollforward?date_from=2026-01-01&date_to=2026-12-31"},
    {"aging", "/reports/ar-ap-aging?as_of=2026-12-31"},
    {"tax summary", "/tax-summary?as_of=2026-12-31"},
    {"payroll detail", "/reports/payroll-detail?date_from=2026-01-01&date_to=2026-12-31"},
    {"employee payroll ledger", "/reports/employee-payroll-ledger?date_from=2026-01-01&date_to=2026-12-31"},
    {"payroll liability summary", "/reports/payroll-liability-summary?date_from=2026-01-01&date_to=2026-12-31"},
    {"employer burden summary", "/reports/employer-burden-summary?date_from=2026-01-01&date_to=2026-12-31"},
    {"asset register", "/fixed-assets?limit=100"},
    {"evidence coverage", "/attachments/evidence-coverage"},
    {"task list", "/tasks"},
};

// Report name -> its answer with identifiers and instants taken out.
using ReportSnapshot = std::map<std::string, nlohmann::json>;

namespace report_snapshot_detail {

// Keys that name a record or an instant: the same book reads them differently after an
// import (new ids) or any read (generation times, page snapshots).
inline bool is_identifier_key(const std::string& key) {
    static const std::regex identifier(R"(^(id|ids|page|.*_id|.*_ids|.*Id|.*Ids|created_at|updated_at|generated_at)$)");
    return std::regex_match(key, identifier);
}

// The answer with identifier keys dropped, ids and instants inside texts replaced, and lists
// of records in one order (new ids sort records of equal keys another way).
inline nlohmann::json without_identifiers(const nlohmann::json& value) {
    static const std::regex uuid(R"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})");
    static const std::regex instant(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)");
    if (value.is_object()) {
        nlohmann::json kept = nlohmann::json::object();
        for (const auto& [key, member] : value.items())
            if (!is_identifier_key(key)) kept[key] = without_identifiers(member);
        return kept;
    }
    if (value.is_array()) {
        std::vector<nlohmann::json> items;
        for (const nlohmann::json& item : value) items.push_back(without_identifiers(item));
        if (!items.empty() && items.front().is_object())
            std::sort(items.begin(), items.end(),
                      [](const nlohmann::json& a, const nlohmann::json& b) { return a.dump() < b.dump(); });
        return items;
    }
    if (value.is_string())
        return std::regex_replace(std::regex_replace(value.get<std::string>(), uuid, "<id>"), instant, "<instant>");
    return value;
}

// Every page of a paged answer: the items of all pages in one answer.
inline nlohmann::json all_pages(const ServerClient& client, const std::string& target) {
    nlohmann::json answer = client.ok("GET", target);
    for (int pages = 1; answer.contains("page") && answer["page"].value("has_more", false) && pages < 100; ++pages) {
        const nlohmann::json next =
            client.ok("GET", target + "&cursor=" + answer["page"]["next_cursor"].get<std::string>());
        for (const nlohmann::json& item : next.value("items", nlohmann::json::array())) answer["items"].push_back(item);
        answer["page"] = next.value("page", nlohmann::json::object());
    }
    return answer;
}

}  // namespace report_snapshot_detail

// Reads every report route of the book at `base` ("/v1/books/{id}").
inline ReportSnapshot read_reports(const ServerClient& client, const std::string& base) {
    ReportSnapshot snapshot;
    for (const ReportRoute& route : kBookReportRoutes)
        snapshot[route.name] =
            report_snapshot_detail::without_identifiers(report_snapshot_detail::all_pages(client, base + route.path));
    return snapshot;
}

// Each report reads as before; a difference is shown as the first changes that turn the
// earlier answer into the later one.
inline void expect_same_reports(const ReportSnapshot& before, const ReportSnapshot& after, const std::string& where) {
    for (const auto& [name, answer] : before) {
        const auto found = after.find(name);
        if (found == after.end()) {
            ADD_FAILURE() << where << ": " << name << " not read";
            continue;
        }
        if (found->second == answer) continue;
        const nlohmann::json patch = nlohmann::json::diff(answer, found->second);
        nlohmann::json shown = nlohmann::json::array();
        for (size_t i = 0; i < patch.size() && i < 8; ++i) shown.push_back(patch[i]);
        ADD_FAILURE() << where << ": " << name << " reads otherwise (" << patch.size() << " changes): " << shown.dump();
    }
}

}  // namespace corvane::testing
