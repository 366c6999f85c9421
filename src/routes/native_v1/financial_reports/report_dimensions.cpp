/*
 * Turns the dimension parameters of a request into checked filters and grouping dimensions, and
 * puts the grouped report together. parse_report_dimension_context runs first; its group_by tells
 * a ReportDimensionGroupCollector which dimensions to look for in the lines' stored links. The
 * sets collected then go to add_report_dimension_groups, which merges each with the request's
 * filters and hands the result to a builder callback, so a group's report is made from an ordinary
 * filter list.
 */
#include "routes/native_v1/financial_reports/report_dimensions.h"

#include <set>
#include <unordered_set>

#include "error/api_error.h"
#include "routes/native_v1/chart_of_accounts/dimension_links.h"
#include "routes/native_v1/chart_of_accounts/dimension_service.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "text/unicode.h"

namespace corvane {

namespace report_dimensions {

struct RawFilter {
    std::string dimension_id;
    std::optional<std::string> value_id;
};

// A text of nothing but whitespace counts as not given.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string trimmed = trim_unicode(*text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::string string_member(const nlohmann::json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Unlike string_member, keeps a missing or non-string member apart from an empty text.
std::optional<std::string> optional_string_member(const nlohmann::json& link, const char* key) {
    auto it = link.find(key);
    if (it == link.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The dimension_id and dimension_value_id parameters give at most one filter. When both are set
// they are passed on as they stand, and parse_report_dimension_context checks later that they
// belong together; a value alone takes its dimension from the value's own record.
std::optional<RawFilter> single_filter(db::Connection& conn, std::string_view book_id, const ReportQuery& query) {
    // Absent parameters mean no filter, but ones that are present and blank get past this test and
    // end in the validation error below.
    if (!query.dimension_id && !query.dimension_value_id) return std::nullopt;
    std::optional<std::string> dimension = non_blank(query.dimension_id);
    std::optional<std::string> value = non_blank(query.dimension_value_id);
    if (dimension) return RawFilter{*dimension, value};
    if (!value) throw validation_failed("dimension_id or dimension_value_id is required", "dimension_id");
    // Only the value's dimension is read: its tagged line count would cost a read of every line.
    const nlohmann::json record = load_dimension_value(conn, book_id, *value);
    // The record comes from the book and not from the request, so a missing dimension is an
    // internal error and not a validation error.
    std::optional<std::string> owner = optional_string_member(record, "dimension_id");
    if (!owner || trim_unicode_view(*owner).empty())
        throw ApiError::internal("dimension value record is missing its dimension_id");
    return RawFilter{*owner, value};
}

// Splits at the first colon and trims both sides: " d1 : v1 " gives d1 and v1, "d1" alone gives a
// filter without a value, "d1:a:b" gives the value "a:b", and "d1:" or ":v1" is refused.
RawFilter entry_filter(const std::string& entry) {
    const std::string trimmed = trim_unicode(entry);
    if (trimmed.empty()) throw validation_failed("dimension_filter entries must not be empty", "dimension_filter");
    const std::size_t colon = trimmed.find(':');
    if (colon == std::string::npos) return RawFilter{trimmed, std::nullopt};
    std::string dimension = trim_unicode(std::string_view(trimmed).substr(0, colon));
    std::string value = trim_unicode(std::string_view(trimmed).substr(colon + 1));
    if (dimension.empty() || value.empty())
        throw validation_failed("dimension_filter entries must use dimension_id[:dimension_value_id]",
                                "dimension_filter");
    return RawFilter{std::move(dimension), std::move(value)};
}

}  // namespace report_dimensions

ReportDimensionContext parse_report_dimension_context(db::Connection& conn, std::string_view book_id,
                                                      const ReportQuery& query) {
    using report_dimensions::RawFilter;
    std::vector<RawFilter> raw;
    // The single filter goes in ahead of the dimension_filter entries and from here on is treated
    // like them, so repeating it as an entry is a duplicate.
    if (auto single = report_dimensions::single_filter(conn, book_id, query)) raw.push_back(std::move(*single));
    for (const auto& entry : query.dimension_filter) raw.push_back(report_dimensions::entry_filter(entry));
    std::vector<std::string> group_ids;
    for (const auto& entry : query.group_by_dimension_id) {
        std::string id = trim_unicode(entry);
        if (id.empty())
            throw validation_failed("group_by_dimension_id entries must not be empty", "group_by_dimension_id");
        group_ids.push_back(std::move(id));
    }

    ReportDimensionContext context;
    if (raw.empty() && group_ids.empty()) return context;

    std::set<std::string> keys;
    for (auto& filter : raw) {
        // The record returned is dropped: the call is here only so that its failure stops the
        // request.
        get_dimension(conn, book_id, filter.dimension_id);
        if (filter.value_id) {
            const nlohmann::json value = load_dimension_value(conn, book_id, *filter.value_id);
            // A value record without a dimension_id compares as an empty optional, which equals no
            // text, so it is refused here too.
            if (report_dimensions::optional_string_member(value, "dimension_id") != filter.dimension_id)
                throw validation_failed("dimension_value_id does not belong to dimension_id", "dimension_filter");
        }
        // The key is "d1:v1" for one value and "d1:*" for a filter without a value. Two filters on
        // d1 with different values both pass, as do "d1" and "d1:v1" together; only an exact
        // repeat is refused.
        if (!keys.insert(filter.dimension_id + ":" + filter.value_id.value_or("*")).second)
            throw validation_failed("duplicate dimension filters are not allowed", "dimension_filter");
        // The last member marks an unassigned filter. Request filters leave it false;
        // merge_report_dimension_filters sets it for groups.
        context.filters.push_back(ReportDimensionFilterSpec{filter.dimension_id, filter.value_id, false});
    }
    std::set<std::string> seen_groups;
    for (const auto& id : group_ids) {
        if (!seen_groups.insert(id).second)
            throw validation_failed("duplicate group_by_dimension_id values are not allowed", "group_by_dimension_id");
        const nlohmann::json dimension = get_dimension(conn, book_id, id);
        // The code and name are copied into the spec so that groups can be labelled without
        // another lookup; a missing one becomes an empty text.
        context.group_by.push_back(ReportDimensionGroupSpec{id, report_dimensions::string_member(dimension, "code"),
                                                            report_dimensions::string_member(dimension, "name")});
    }
    return context;
}

std::vector<ReportDimensionFilterSpec> merge_report_dimension_filters(
    const std::vector<ReportDimensionFilterSpec>& filters, const ReportDimensionGroupSet& group) {
    // Nothing is replaced or dropped: a request filter on d1 stays in the list beside the group's
    // filter on d1 and v1.
    std::vector<ReportDimensionFilterSpec> merged = filters;
    for (const auto& value : group)
        merged.push_back(ReportDimensionFilterSpec{value.dimension_id, value.dimension_value_id,
                                                   !value.dimension_value_id.has_value()});
    return merged;
}

// Makes one set from one line's links, holding a value for each grouping dimension in the order of
// group_by_. That fixed order is what lets the key built from a set identify its combination.
void ReportDimensionGroupCollector::add(const std::optional<std::string>& dimension_json) {
    using report_dimensions::optional_string_member;
    if (group_by_.empty()) return;
    // A text seen before gives the same groups again.
    if (dimension_json) {
        if (seen_texts_.contains(*dimension_json)) return;
        // Bounds the memory spent on texts. Forgetting them costs only a second parse, since seen_
        // still holds the key of every set already collected.
        if (seen_texts_.size() >= kMaxSeenTexts) seen_texts_.clear();
        seen_texts_.insert(*dimension_json);
    }
    const DimensionLinkList links = extract_dimensions_from_text(dimension_json);
    ReportDimensionGroupSet set;
    for (const auto& spec : group_by_) {
        // Starts with no value id, code or name; if no link names this dimension, the set keeps it
        // that way as the unassigned value.
        ReportDimensionGroupValue value{spec.dimension_id, spec.code, spec.name, {}, {}, {}};
        for (const auto& link : links) {
            if (optional_string_member(link, "dimension_id") != spec.dimension_id) continue;
            value.dimension_value_id = optional_string_member(link, "dimension_value_id");
            value.dimension_value_code = optional_string_member(link, "dimension_value_code");
            value.dimension_value_name = optional_string_member(link, "dimension_value_name");
            // The first link of the dimension decides; later ones for the same dimension are not
            // looked at.
            break;
        }
        set.push_back(std::move(value));
    }
    // Sets are told apart by dimension and value ids alone, so when two lines carry different
    // names for one value, the code and name of the line seen first are kept.
    if (seen_.insert(report_dimension_group_key(set)).second) sets_.push_back(std::move(set));
}

std::vector<ReportDimensionGroupSet> collect_report_dimension_group_sets(
    const std::vector<FinalizedLine>& lines, const std::vector<ReportDimensionGroupSpec>& group_by) {
    // The collector keeps a reference to group_by, which must therefore outlive it. take() moves
    // the sets out, so it belongs after the last add().
    ReportDimensionGroupCollector collector(group_by);
    for (const auto& line : lines) collector.add(line.dimension_json);
    return collector.take();
}

// Two dimensions, the second without a value, give "d1=v1|d2=unassigned". The collector removes
// duplicates by this text, and the report shows it as the group's key.
std::string report_dimension_group_key(const ReportDimensionGroupSet& group) {
    std::string key;
    for (const auto& value : group) {
        if (!key.empty()) key += "|";
        key += value.dimension_id + "=" + value.dimension_value_id.value_or("unassigned");
    }
    return key;
}

// Prefers the value's name, then its code: a value named Sales followed by an unassigned dimension
// named Region reads "Sales / Unassigned Region".
std::string report_dimension_group_label(const ReportDimensionGroupSet& group) {
    std::string label;
    for (const auto& value : group) {
        if (!label.empty()) label += " / ";
        if (value.dimension_value_name)
            label += *value.dimension_value_name;
        else if (value.dimension_value_code)
            label += *value.dimension_value_code;
        else
            label += "Unassigned " + value.dimension_name;
    }
    return label;
}

nlohmann::json add_report_dimension_groups(nlohmann::json report, const std::vector<ReportDimensionGroupSpec>& group_by,
                                           const std::vector<ReportDimensionGroupSet>& group_sets,
                                           const std::vector<ReportDimensionFilterSpec>& filters,
                                           const ReportBuilder& builder) {
    // Without grouping the report keeps its shape, with neither key added. With grouping but no
    // sets, groups is still written, as an empty array.
    if (group_by.empty()) return report;
    // Writes an absent id, code or name as an explicit null, so every dimension object has the
    // same keys.
    auto optional_json = [](const std::optional<std::string>& text) {
        return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
    };
    nlohmann::json groups = nlohmann::json::array();
    for (const auto& set : group_sets) {
        nlohmann::json dimensions = nlohmann::json::array();
        for (const auto& value : set)
            dimensions.push_back({{"dimension_id", value.dimension_id},
                                  {"dimension_code", value.dimension_code},
                                  {"dimension_name", value.dimension_name},
                                  {"dimension_value_id", optional_json(value.dimension_value_id)},
                                  {"dimension_value_code", optional_json(value.dimension_value_code)},
                                  {"dimension_value_name", optional_json(value.dimension_value_name)}});
        // The builder runs once per set, in the order of the sets, and an exception from it leaves
        // this function before the report is touched.
        groups.push_back({{"key", report_dimension_group_key(set)},
                          {"label", report_dimension_group_label(set)},
                          {"dimensions", std::move(dimensions)},
                          {"report", builder(merge_report_dimension_filters(filters, set))}});
    }
    nlohmann::json specs = nlohmann::json::array();
    for (const auto& spec : group_by)
        specs.push_back({{"dimension_id", spec.dimension_id},
                         {"dimension_code", spec.code},
                         {"dimension_name", spec.name}});
    report["group_by"] = std::move(specs);
    report["groups"] = std::move(groups);
    return report;
}

}  // namespace corvane
