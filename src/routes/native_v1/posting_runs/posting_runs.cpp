/*
 * Ties journal entries to the stored runs that posted them and reads back the rows those runs
 * hold. A source type picks a run kind, whose constant table name is spliced into the SQL while
 * ids and dates are bound as parameters. The reversal hook goes from entry to run, changes its
 * status and audits it; the two row readers differ only in the SQL they hand to a shared
 * collector. Stored JSON passes through one checked parser, so a damaged column ends in an
 * internal error instead of being read as empty.
 */
#include "routes/native_v1/posting_runs/posting_runs.h"

#include "error/api_error.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/request_frame/frame_errors.h"

namespace corvane {

using nlohmann::json;

namespace {

// Lookup by source type searches only this list, so a kind left out of it has its runs left
// unchanged when their entries are reversed.
const PostingRunKind* const kRunKinds[] = {&kTaxPostingRunKind, &kFxRemeasurementRunKind};

std::optional<std::string> run_id_for_entry(db::Connection& conn, const PostingRunKind& kind,
                                            std::string_view book_id, std::string_view entry_id) {
    const std::string sql = "SELECT id FROM " + std::string(kind.table) +
                            " WHERE book_id = ?1 AND generated_entry_ids_json LIKE ?2 LIMIT 1";
    // The quotes make the match cover a whole id: for entry e1 the pattern is %"e1"%, which finds
    // ["e1","e2"] but not ["e12"].
    const std::string pattern = "%\"" + std::string(entry_id) + "\"%";
    const std::optional<json> id = read_json_row(
        conn, sql, [](const db::Statement& row) { return json(row.column_text(0)); }, book_id, pattern);
    return id ? std::optional<std::string>(id->get<std::string>()) : std::nullopt;
}

// Each run's stored rows, in stored order, of the runs `sql` selects (details_json first).
template <typename... Params>
std::vector<json> stored_rows_of_runs(db::Connection& conn, const std::string& sql, const Params&... params) {
    std::vector<json> rows;
    for_each_cached_row(
        conn, sql,
        [&](const db::Statement& run) {
            // Rows of different runs end up in one flat list, with no mark of the run they came
            // from. Elements may be of any JSON type here, hence the false.
            for (json& row : stored_run_array(run.column_text(0), false)) rows.push_back(std::move(row));
        },
        params...);
    return rows;
}

}  // namespace

const PostingRunKind* posting_run_kind_for_source_type(std::string_view source_type) {
    for (const PostingRunKind* kind : kRunKinds)
        if (kind->source_type == source_type) return kind;
    return nullptr;
}

std::string generated_entry_ids_text(const std::vector<std::string>& entry_ids) {
    return json(entry_ids).dump();
}

json stored_run_array(const std::string& text, bool strings_only) {
    json value;
    try {
        value = json::parse(text);
    } catch (const std::exception& e) {
        throw json_error_to_internal(e);
    }
    // Valid JSON such as {} or null parses without error, so the shape needs its own check. An
    // empty array passes.
    if (!value.is_array()) throw ApiError::internal("stored run column is not a JSON array");
    if (strings_only)
        for (const json& element : value)
            if (!element.is_string()) throw ApiError::internal("stored run entry ids are not all strings");
    return value;
}

std::optional<std::string> posted_entry_id(const json& entry) {
    const auto id = entry.find("id");
    // A value that is not an object also ends here, because find then returns end().
    if (id == entry.end() || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
}

std::vector<json> completed_run_rows(db::Connection& conn, const PostingRunKind& kind, std::string_view book_id) {
    return stored_rows_of_runs(conn,
                               "SELECT details_json FROM " + std::string(kind.table) +
                                   " WHERE book_id = ?1 AND status = 'completed'",
                               book_id);
}

// The run's status is not consulted. With a run as of 2024-01-31 whose entry is reversed by one
// posted on 2024-03-01, the run counts on 2024-02-15 and no longer on 2024-03-01. One reversed
// entry is enough to drop the whole run.
std::vector<json> run_rows_in_effect_on(db::Connection& conn, const PostingRunKind& kind, std::string_view book_id,
                                        std::string_view date) {
    return stored_rows_of_runs(conn,
                               "SELECT details_json FROM " + std::string(kind.table) +
                                   R"( r WHERE r.book_id = ?1 AND r.as_of <= ?2 AND NOT EXISTS (
                                   SELECT 1 FROM json_each(r.generated_entry_ids_json) g
                                   JOIN journal_entries e ON e.id = g.value
                                   JOIN journal_entries reversal ON reversal.id = e.reversed_by_entry_id
                                   WHERE reversal.posting_date <= ?2))",
                               book_id, date);
}

void mark_posting_run_reversed(db::Connection& conn, std::string_view book_id, std::string_view source_type,
                               std::string_view entry_id, const HeaderList& headers) {
    const PostingRunKind* kind = posting_run_kind_for_source_type(source_type);
    if (!kind) return;
    const std::optional<std::string> run_id = run_id_for_entry(conn, *kind, book_id, entry_id);
    if (!run_id) return;
    // The before image has to be loaded ahead of the UPDATE, or both audit images would show
    // "reversed".
    const json before = kind->load(conn, book_id, *run_id);
    run_cached(conn, "UPDATE " + std::string(kind->table) + " SET status = 'reversed' WHERE book_id = ?1 AND id = ?2",
               book_id, *run_id);
    const json after = kind->load(conn, book_id, *run_id);
    write_audit(conn, std::string(book_id), kind->entity_type, *run_id, "reverse", headers, before, after);
}

}  // namespace corvane
