/*
 * Holds the rules and queries for dimensions and their values that the routes build on. Payload
 * fields pass through the normalisers, which fold them, apply defaults and reject unknown choices,
 * before insert_dimension stores them. Lookups are bound to a book, so an id from another book
 * counts as not found. The number of journal lines that name a value is not stored: it is counted
 * from the lines' dimension JSON and attached to value objects afterwards, so a value fresh from
 * load_dimension_value does not have it yet.
 */
#include "routes/native_v1/chart_of_accounts/dimension_service.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "crypto/crypto.h"
#include "error/api_error.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/chart_of_accounts/dimension_links.h"
#include "routes/native_v1/chart_of_accounts/dimension_records.h"
#include "routes/native_v1/journal/document_numbering.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "text/ascii.h"

namespace corvane {

namespace {

using nlohmann::json;

// Compared with the folded input as it stands, so entries must be lower case. The error text in
// normalize_dimension_kind_value repeats this list and has to change with it.
constexpr std::array<std::string_view, 7> kDimensionKinds = {"project", "department", "location", "channel",
                                                             "branch",  "property",   "custom"};
constexpr std::array<std::string_view, 3> kAssignmentScopes = {"header", "line", "both"};

}  // namespace

// The vector is built on the first call and lives until the program ends, so the returned
// reference stays valid.
const std::vector<std::string>& default_dimension_scopes() {
    static const std::vector<std::string> scopes(kDimensionScopes.begin(), kDimensionScopes.end());
    return scopes;
}

// Expects fields that are already normalised and a code already checked for conflicts; neither is
// tested here.
json insert_dimension(db::Connection& conn, std::string_view book_id, const DimensionFields& fields,
                      const HeaderList& headers) {
    const std::string applies_to_text = serialize_dimension_applies_to(fields.applies_to);
    const std::string now = now_or_internal();
    const std::string id = crypto::uuid_v4();
    // Built from the values about to be stored instead of being read back, so its members must
    // stay the same as those of dimension_to_json. Both counts are 0 because no value can refer to
    // an id made just now.
    json dimension = {{"id", id},
                      {"book_id", book_id},
                      {"code", fields.code},
                      {"name", fields.name},
                      {"kind", fields.kind},
                      {"applies_to", fields.applies_to},
                      {"assignment_scope", fields.assignment_scope},
                      {"status", fields.status},
                      {"active_value_count", 0},
                      {"total_value_count", 0},
                      {"created_at", now},
                      {"updated_at", now}};
    run_cached(conn, R"(
        INSERT INTO dimensions (id, book_id, code, name, kind, applies_to_json, assignment_scope, status,
                                created_at, updated_at)
        VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9))",
               id, book_id, fields.code, fields.name, fields.kind, applies_to_text, fields.assignment_scope,
               fields.status, now);
    // Comes after the INSERT, so a failed insert leaves no audit entry. With nothing before a
    // creation, the "before" side is none.
    write_audit(conn, std::string(book_id), "dimension", id, "create", headers, std::nullopt, dimension);
    return dimension;
}

// Status is not looked at: an inactive dimension is returned too, and callers that need an active
// one test for it themselves.
json get_dimension(db::Connection& conn, std::string_view book_id, std::string_view dimension_id) {
    static const std::string sql = std::string("SELECT ") + std::string(kDimensionSelectColumns) +
                                   " FROM dimensions d WHERE d.id = ?1 AND d.book_id = ?2";
    auto dimension = read_json_row(conn, sql, dimension_to_json, dimension_id, book_id);
    if (!dimension) throw ApiError::not_found("DIMENSION_NOT_FOUND", "dimension not found");
    return std::move(*dimension);
}

// Ignores case through lower(), which in SQLite folds only ASCII letters by default. No match is
// an empty optional, not an error.
std::optional<std::string> find_dimension_id_by_code(db::Connection& conn, std::string_view book_id,
                                                     std::string_view code) {
    try {
        auto& stmt = conn.cached("SELECT id FROM dimensions WHERE book_id = ?1 AND lower(code) = lower(?2)");
        stmt.bind_all(book_id, code);
        std::optional<std::string> id;
        // The id is copied into a string before the reset, after which the row's column data can
        // no longer be relied on.
        if (stmt.step()) id = stmt.column_text(0);
        stmt.reset();
        return id;
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

std::optional<std::string> find_dimension_id_by_name(db::Connection& conn, std::string_view book_id,
                                                     std::string_view name) {
    try {
        // Names may repeat within a book, so the order and limit pick the dimension created first.
        auto& stmt = conn.cached(
            "SELECT id FROM dimensions WHERE book_id = ?1 AND lower(name) = lower(?2) "
            "ORDER BY created_at ASC LIMIT 1");
        stmt.bind_all(book_id, name);
        std::optional<std::string> id;
        if (stmt.step()) id = stmt.column_text(0);
        stmt.reset();
        return id;
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

std::string normalize_dimension_kind_value(const std::optional<std::string>& kind) {
    auto folded = folded_choice(kind);
    if (!folded) return "custom";
    if (std::ranges::find(kDimensionKinds, *folded) == kDimensionKinds.end())
        throw validation_failed("kind must be project, department, location, channel, branch, property, or custom",
                                "kind");
    return *folded;
}

// Trims and lower-cases each scope and keeps the first of equal ones in the order sent: [" Sales",
// "banking", "SALES"] becomes ["sales", "banking"]. An absent member means the default scopes,
// while an empty array is an error.
std::vector<std::string> normalize_dimension_applies_to_values(const json& payload) {
    const json* member = payload_field(payload, "applies_to");
    if (!member) return default_dimension_scopes();
    if (!member->is_array()) throw validation_failed("applies_to must be an array", "applies_to");
    if (member->empty()) throw validation_failed("applies_to must contain at least one scope", "applies_to");
    std::vector<std::string> scopes;
    for (const json& element : *member) {
        // The type test has to come first, since get_ref throws on an element that is not a
        // string.
        if (!element.is_string() || trim_white_space(element.get_ref<const std::string&>()).empty())
            throw validation_failed("applies_to must contain non-empty strings", "applies_to");
        std::string scope = ascii_lower(trim_white_space(element.get_ref<const std::string&>()));
        if (std::ranges::find(kDimensionScopes, scope) == kDimensionScopes.end())
            throw validation_failed(
                "applies_to entries must be sales, purchases, banking, inventory, payroll, assets, taxes, "
                "general_ledger, or reporting",
                "applies_to");
        // Tested after folding, so spellings that differ only in case or outer blanks count as one
        // scope.
        if (std::find(scopes.begin(), scopes.end(), scope) == scopes.end()) scopes.push_back(std::move(scope));
    }
    return scopes;
}

std::string normalize_dimension_assignment_scope(const std::optional<std::string>& scope) {
    auto folded = folded_choice(scope);
    if (!folded) return "line";
    if (std::ranges::find(kAssignmentScopes, *folded) == kAssignmentScopes.end())
        throw validation_failed("assignment_scope must be header, line, or both", "assignment_scope");
    return *folded;
}

std::string serialize_dimension_applies_to(const std::vector<std::string>& scopes) {
    try {
        // dump throws on text that is not valid UTF-8; the catch turns that into an internal
        // ApiError.
        return json(scopes).dump();
    } catch (const json::exception& e) {
        throw ApiError::internal(std::string("failed to serialize applies_to: ") + e.what());
    }
}

// The join supplies the dimension's code, name and status. As an inner join, it finds a value only
// if its dimension row exists.
json load_dimension_value(db::Connection& conn, std::string_view book_id, std::string_view value_id) {
    static const std::string sql = std::string("SELECT ") + std::string(kDimensionValueSelectColumns) +
                                   " FROM dimension_values v JOIN dimensions d ON d.id = v.dimension_id"
                                   " WHERE v.id = ?1 AND v.book_id = ?2";
    auto value = read_json_row(conn, sql, dimension_value_to_json, value_id, book_id);
    if (!value) throw ApiError::not_found("DIMENSION_VALUE_NOT_FOUND", "dimension value not found");
    return std::move(*value);
}

json get_dimension_value(db::Connection& conn, std::string_view book_id, std::string_view value_id) {
    // Wrapped in a vector of one so that single values and lists get their count through the same
    // function.
    std::vector<json> one = {load_dimension_value(conn, book_id, value_id)};
    attach_dimension_value_tagged_line_counts(one, load_dimension_value_tagged_line_counts(conn, book_id));
    return std::move(one.front());
}

bool dimension_value_code_exists_ci(db::Connection& conn, std::string_view book_id, std::string_view dimension_id,
                                    std::string_view code, const std::optional<std::string>& excluded_id) {
    try {
        // Without an excluded id, ?4 is NULL and the IS NULL test lets each row through. It is
        // needed because id <> NULL is not true in SQL, so the comparison alone would find
        // nothing.
        auto& stmt = conn.cached(R"(
            SELECT id FROM dimension_values
            WHERE book_id = ?1 AND dimension_id = ?2 AND lower(code) = lower(?3) AND (?4 IS NULL OR id <> ?4)
            LIMIT 1)");
        stmt.bind_all(book_id, dimension_id, code, excluded_id);
        const bool found = stmt.step();
        stmt.reset();
        return found;
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

// A requested code is returned unchanged or refused as taken. Otherwise each dimension has its own
// sequence, for "d1" named "dimension_value_code:d1", and the callback reports candidates already
// in use, such as codes typed in by hand.
std::string resolve_dimension_value_code(db::Connection& conn, std::string_view book_id,
                                         std::string_view dimension_id,
                                         const std::optional<std::string>& requested_code) {
    if (requested_code) {
        if (dimension_value_code_exists_ci(conn, book_id, dimension_id, *requested_code))
            throw ApiError::conflict("DIMENSION_VALUE_CODE_EXISTS", "code already exists for this dimension");
        return *requested_code;
    }
    const std::string sequence = "dimension_value_code:" + std::string(dimension_id);
    return draw_unused_sequence_number(conn, book_id, sequence, "DV", [&](const std::string& candidate) {
        return dimension_value_code_exists_ci(conn, book_id, dimension_id, candidate);
    });
}

// Counts lines, not links: a line that names v1 twice and v2 once adds 1 to each. Lines count
// whatever the state of their entry, and a value named on no line has no key in the result.
DimensionValueLineCounts load_dimension_value_tagged_line_counts(db::Connection& conn, std::string_view book_id) {
    DimensionValueLineCounts counts;
    try {
        auto& stmt = conn.cached(R"(
            SELECT jl.dimension_json FROM journal_lines jl JOIN journal_entries je ON je.id = jl.entry_id
            WHERE je.book_id = ?1 AND jl.dimension_json IS NOT NULL AND trim(jl.dimension_json) <> '')");
        stmt.bind(1, book_id);
        std::unordered_set<std::string> counted_on_line;
        while (stmt.step()) {
            // Emptied for each line, as repeats matter only within one line; kept across lines, it
            // would hold each count at 1.
            counted_on_line.clear();
            for (const json& link : extract_dimensions_from_text(stmt.column_text(0))) {
                if (!link.is_object()) continue;
                auto member = link.find("dimension_value_id");
                if (member == link.end() || !member->is_string()) continue;
                std::string value_id(trim_white_space(member->get_ref<const std::string&>()));
                // insert reports false for an id already seen on this line, which skips the second
                // count.
                if (value_id.empty() || !counted_on_line.insert(value_id).second) continue;
                ++counts[value_id];
            }
        }
        stmt.reset();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    return counts;
}

void attach_dimension_value_tagged_line_counts(std::vector<json>& values, const DimensionValueLineCounts& counts) {
    for (json& value : values) {
        if (!value.is_object()) throw ApiError::internal("dimension value payload must be a JSON object");
        int64_t count = 0;
        auto id = value.find("id");
        if (id != value.end() && id->is_string()) {
            // The id is trimmed just as the keys were when counting, so both sides meet on the
            // same text. An id without a key keeps the count 0.
            auto found = counts.find(std::string(trim_white_space(id->get_ref<const std::string&>())));
            if (found != counts.end()) count = found->second;
        }
        value["tagged_line_count"] = count;
    }
}

}  // namespace corvane
