/*
 * Turns statement line rows into JSON objects and adds the entries matched to them.
 * bank_line_to_json copies the columns and sets defaults for the view; a single read or a batch
 * pass then gathers the entries and gives them to fill_match_view, which replaces those defaults.
 * Link rows are the first source of entries, and the row's own matched_entry_id is the fallback
 * for a line without links. The fallback has to read that field before the view is filled, because
 * filling overwrites it.
 */
#include "routes/native_v1/bank_reconciliation/statement_line_records.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "text/unicode.h"

namespace corvane {

namespace {

nlohmann::json matched_entry(std::string entry_id, std::string posting_date, std::string source_type) {
    return {{"entry_id", std::move(entry_id)}, {"posting_date", std::move(posting_date)},
            {"source_type", std::move(source_type)}};
}

// The five view fields from the line's matched entries, replacing whatever it held.
void fill_match_view(nlohmann::json& line, nlohmann::json entries) {
    nlohmann::json ids = nlohmann::json::array();
    for (const auto& entry : entries)
        if (auto it = entry.find("entry_id"); it != entry.end() && it->is_string()) ids.push_back(*it);
    const std::string statement_date = string_member_or(line, "statement_date");
    // One entry posted on another day than the statement date sets the flag, so the search stops
    // there. The dates are compared as text, which relies on both being written in the same form.
    bool cross_day = false;
    for (const auto& entry : entries) {
        auto it = entry.find("posting_date");
        if (it != entry.end() && it->is_string() && it->get_ref<const std::string&>() != statement_date) {
            cross_day = true;
            break;
        }
    }
    // Derived anew from the entries: one entry gives its id, none or several give null. A stored
    // id whose entry was not found therefore disappears from the view. Both ids and entries are
    // read here before they are moved into the line.
    line["matched_entry_id"] = ids.size() == 1 ? ids.front() : nlohmann::json(nullptr);
    line["match_count"] = entries.size();
    line["matched_entry_ids"] = std::move(ids);
    line["matched_entries"] = std::move(entries);
    line["cross_day_match"] = cross_day;
}

std::string line_id_or_internal(const nlohmann::json& line) {
    auto it = line.find("id");
    if (it == line.end() || !it->is_string()) throw ApiError::internal("bank line id missing");
    return it->get<std::string>();
}

// "?2, ?3, ..." for `count` parameters after the book id.
std::string numbered_placeholders(size_t count) {
    // Numbering starts at 2 because ?1 is the book id: a count of 3 gives "?2, ?3, ?4". A count of
    // 0 gives empty text, and the batch function leaves out its queries in that case.
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) out += ", ";
        out += "?" + std::to_string(i + 2);
    }
    return out;
}

}  // namespace

std::string code_name_label(const std::string& code, const std::string& name) {
    // Trimming only decides whether the code is blank; a code that is not blank is shown with
    // whatever spaces it has.
    return trim_unicode_view(code).empty() ? name : code + " \u00b7 " + name;
}

nlohmann::json bank_line_to_json(const db::Statement& row) {
    // The line's own columns and its account's code and name, by name: a list's query
    // selects columns of its own beside them.
    static constexpr std::string_view kColumns[] = {
        "id",          "book_id",   "account_id",   "statement_date", "amount",       "currency",
        "description", "source",    "reference",    "status",         "matched_entry_id", "exception_kind",
        "note",        "matched_at", "reviewed_at", "created_at",     "updated_at",   "account_code",
        "account_name"};
    nlohmann::json line = nlohmann::json::object();
    for (int col = 0; col < row.column_count(); ++col) {
        const std::string name = row.column_name(col);
        if (std::find(std::begin(kColumns), std::end(kColumns), name) == std::end(kColumns)) continue;
        // Values are taken as text whatever the column holds, so the amount is a string in the
        // JSON, not a number. NULL becomes a JSON null, which keeps the key present.
        line[name] = row.is_null(col) ? nlohmann::json(nullptr) : nlohmann::json(row.column_text(col));
    }
    const std::string code = string_member_or(line, "account_code");
    const std::string name = string_member_or(line, "account_name");
    line["account_label"] = code_name_label(code, name);
    // Placeholders until fill_match_view runs. matched_entry_id is deliberately not among them: it
    // keeps its stored value, which the fallback lookups need.
    line["matched_entry_ids"] = nlohmann::json::array();
    line["match_count"] = 0;
    line["matched_entries"] = nlohmann::json::array();
    line["cross_day_match"] = false;
    return line;
}

// Reads the row, then its links, and only for a line without links the entry named by the stored
// matched_entry_id. The account is joined with an inner join, so a line whose account row is
// absent counts as not found.
nlohmann::json get_bank_line_from_conn(db::Connection& conn, std::string_view book_id, std::string_view line_id) {
    // Cached: every statement-line write reads its line before and after.
    std::optional<nlohmann::json> found = read_json_row(conn, R"SQL(
            SELECT
                l.*,
                a.code AS account_code,
                a.name AS account_name
            FROM bank_statement_lines l
            JOIN accounts a ON a.id = l.account_id
            WHERE l.book_id = ?1 AND l.id = ?2)SQL",
                                                        [](const db::Statement& row) { return bank_line_to_json(row); },
                                                        book_id, line_id);
    if (!found) throw ApiError::not_found("BANK_LINE_NOT_FOUND", "bank statement line not found");
    nlohmann::json line = std::move(*found);
    const std::string id = line_id_or_internal(line);
    nlohmann::json entries = nlohmann::json::array();
    // Links written by one match are given a common timestamp, so the id in the ORDER BY settles
    // the order among them and keeps matched_entries the same from read to read.
    for (nlohmann::json& entry : read_json_rows(
             conn, R"SQL(
            SELECT
                m.entry_id,
                je.posting_date,
                je.source_type
            FROM bank_line_matches m
            JOIN journal_entries je ON je.id = m.entry_id
            WHERE m.book_id = ?1
              AND m.bank_line_id = ?2
            ORDER BY m.created_at, m.id)SQL",
             [](const db::Statement& row) {
                 return matched_entry(row.column_text(0), row.column_text(1), row.column_text(2));
             },
             book_id, id))
        entries.push_back(std::move(entry));

    if (entries.empty()) {
        if (auto stored_id = optional_string(line, "matched_entry_id")) {
            // A failed fallback lookup only means the line shows no matched entry.
            try {
                if (auto entry = read_json_row(
                        conn, "SELECT posting_date, source_type FROM journal_entries WHERE book_id = ?1 AND id = ?2",
                        [&](const db::Statement& row) {
                            return matched_entry(*stored_id, row.column_text(0), row.column_text(1));
                        },
                        book_id, *stored_id))
                    entries.push_back(std::move(*entry));
            } catch (const ApiError&) {
            }
        }
    }
    // Comes last because it overwrites matched_entry_id, which the fallback above still reads.
    fill_match_view(line, std::move(entries));
    return line;
}

// Builds the same view as get_bank_line_from_conn, but with queries for the whole page instead of
// for each line. Each line id takes one bound parameter, so the page size must stay within
// SQLite's limit on parameters. A database error in the fallback query fails the whole page here,
// whereas the single read drops an ApiError from its fallback and shows no entry.
void hydrate_bank_line_resolutions_batch(db::Connection& conn, std::string_view book_id,
                                         std::vector<nlohmann::json>& lines) {
    std::vector<std::string> ids;
    for (const auto& line : lines)
        if (auto it = line.find("id"); it != line.end() && it->is_string()) ids.push_back(it->get<std::string>());
    // With no usable id the lines keep their defaults. If just some lines lack one, the filling
    // loop at the end refuses the page with an internal error.
    if (ids.empty()) return;

    std::unordered_map<std::string, nlohmann::json> groups;
    std::set<std::string> fallback_ids;
    std::unordered_map<std::string, std::pair<std::string, std::string>> fallback_entries;
    try {
        db::Statement links = conn.prepare(
            "SELECT m.bank_line_id, m.entry_id, je.posting_date, je.source_type "
            "FROM bank_line_matches m JOIN journal_entries je ON je.id = m.entry_id "
            "WHERE m.book_id = ?1 AND m.bank_line_id IN (" + numbered_placeholders(ids.size()) +
            ") ORDER BY m.created_at, m.id");
        links.bind(1, book_id);
        for (size_t i = 0; i < ids.size(); ++i) links.bind(static_cast<int>(i + 2), ids[i]);
        // Rows of different lines may arrive interleaved. Appending each to its line's group keeps
        // the link order within a line, as in the single read.
        while (links.step()) {
            auto& group = groups[links.column_text(0)];
            if (group.is_null()) group = nlohmann::json::array();
            group.push_back(matched_entry(links.column_text(1), links.column_text(2), links.column_text(3)));
        }

        // Only lines that found no links ask for the fallback. The set drops an entry id shared by
        // several lines, so it is bound once.
        for (const auto& line : lines) {
            auto it = line.find("id");
            if (it == line.end() || !it->is_string() || groups.count(it->get<std::string>())) continue;
            if (auto stored_id = optional_string(line, "matched_entry_id")) fallback_ids.insert(*stored_id);
        }
        if (!fallback_ids.empty()) {
            db::Statement entries = conn.prepare(
                "SELECT id, posting_date, source_type FROM journal_entries WHERE book_id = ?1 AND id IN (" +
                numbered_placeholders(fallback_ids.size()) + ")");
            entries.bind(1, book_id);
            // Starts at 2 to agree with numbered_placeholders, which was given the size of this
            // same set.
            int index = 2;
            for (const auto& id : fallback_ids) entries.bind(index++, id);
            while (entries.step())
                fallback_entries[entries.column_text(0)] = {entries.column_text(1), entries.column_text(2)};
        }
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }

    for (auto& line : lines) {
        const std::string id = line_id_or_internal(line);
        nlohmann::json entries = nlohmann::json::array();
        if (auto group = groups.find(id); group != groups.end()) {
            // Moving the group avoids copying its entries, and it is erased right after, so its
            // emptied value is not read again.
            entries = std::move(group->second);
            groups.erase(group);  // a repeated line id finds no group the second time
        } else if (auto stored_id = optional_string(line, "matched_entry_id")) {
            // A stored id that names no entry of this book leaves the list empty, and the line is
            // shown without a match.
            if (auto found = fallback_entries.find(*stored_id); found != fallback_entries.end())
                entries.push_back(matched_entry(*stored_id, found->second.first, found->second.second));
        }
        fill_match_view(line, std::move(entries));
    }
}

}  // namespace corvane
