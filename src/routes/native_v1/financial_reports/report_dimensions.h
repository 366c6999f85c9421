#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "db/sqlite.h"
#include "routes/native_v1/financial_reports/account_balances.h"
#include "routes/native_v1/financial_reports/report_query.h"

// Dimension filters and dimension groups of a report request.

namespace corvane {

struct ReportDimensionGroupSpec {
    std::string dimension_id;
    std::string code;
    std::string name;
};

struct ReportDimensionContext {
    std::vector<ReportDimensionFilterSpec> filters;
    std::vector<ReportDimensionGroupSpec> group_by;
};

// The value one grouping dimension takes in a group; no value id marks the dimension's
// unassigned value.
struct ReportDimensionGroupValue {
    std::string dimension_id;
    std::string dimension_code;
    std::string dimension_name;
    std::optional<std::string> dimension_value_id;
    std::optional<std::string> dimension_value_code;
    std::optional<std::string> dimension_value_name;
};

using ReportDimensionGroupSet = std::vector<ReportDimensionGroupValue>;

// Checks every entry's form first, then resolves the filters and the grouping dimensions
// in the book; touches the database only when a dimension parameter is given.
ReportDimensionContext parse_report_dimension_context(db::Connection& conn, std::string_view book_id,
                                                      const ReportQuery& query);

// The request's filters followed by one filter per group value (an unassigned filter for
// an unassigned value).
std::vector<ReportDimensionFilterSpec> merge_report_dimension_filters(
    const std::vector<ReportDimensionFilterSpec>& filters, const ReportDimensionGroupSet& group);

// The distinct value combinations of the grouping dimensions on the lines, in order of
// first occurrence.
std::vector<ReportDimensionGroupSet> collect_report_dimension_group_sets(
    const std::vector<FinalizedLine>& lines, const std::vector<ReportDimensionGroupSpec>& group_by);

// The same, gathered one line's stored dimension links at a time.
class ReportDimensionGroupCollector {
public:
    explicit ReportDimensionGroupCollector(const std::vector<ReportDimensionGroupSpec>& group_by)
        : group_by_(group_by) {}
    void add(const std::optional<std::string>& dimension_json);
    std::vector<ReportDimensionGroupSet> take() { return std::move(sets_); }

private:
    static constexpr std::size_t kMaxSeenTexts = 4096;
    const std::vector<ReportDimensionGroupSpec>& group_by_;
    std::unordered_set<std::string> seen_texts_;
    std::unordered_set<std::string> seen_;
    std::vector<ReportDimensionGroupSet> sets_;
};

std::string report_dimension_group_key(const ReportDimensionGroupSet& group);
std::string report_dimension_group_label(const ReportDimensionGroupSet& group);

using ReportBuilder = std::function<nlohmann::json(const std::vector<ReportDimensionFilterSpec>&)>;

// Adds group_by and groups, each group's report rebuilt with its merged filters; the first
// failing group fails the whole report.
nlohmann::json add_report_dimension_groups(nlohmann::json report, const std::vector<ReportDimensionGroupSpec>& group_by,
                                           const std::vector<ReportDimensionGroupSet>& group_sets,
                                           const std::vector<ReportDimensionFilterSpec>& filters,
                                           const ReportBuilder& builder);

}  // namespace corvane
