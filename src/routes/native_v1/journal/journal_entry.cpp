/*
 * Reads stored journal entries with their lines and document links and presents them as a JSON
 * tree, as the same JSON in text form, or as a search text. Entry reads end in
 * read_stored_entries, which fills plain row structs; the builders then work from those rows
 * without touching the database. All three builders walk the kEntryMembers table, so a change to
 * what an entry or line shows must be made in each of them to keep them in agreement. Parsed-JSON
 * caches live for one call. Public functions turn database and JSON-writing failures into internal
 * errors, while an id without an entry in the book ends as not found.
 */
#include "routes/native_v1/journal/journal_entry.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error/api_error.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/chart_of_accounts/dimension_links.h"
#include "routes/native_v1/journal/entry_members.h"
#include "routes/native_v1/journal/line_search_text.h"
#include "routes/native_v1/request_frame/canonical_json.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "text/json_reader.h"

namespace corvane {

namespace {

using nlohmann::json;

// `"name":` of each member as the writer writes it, in the members' order.
const std::array<std::string, std::size(kEntryMembers)>& entry_member_key_texts() {
    // Built on the first call and shared from then on; initialization of a function-local static
    // is thread-safe. The array takes its size from kEntryMembers, so a new member gets its key
    // text without a change here.
    static const std::array<std::string, std::size(kEntryMembers)> texts = [] {
        std::array<std::string, std::size(kEntryMembers)> list;
        for (size_t index = 0; index < list.size(); ++index) {
            // append_json_string adds the quotes and any escapes, so a member named id becomes
            // "id": with the colon from the next line.
            append_json_string(list[index], kEntryMembers[index].name);
            list[index] += ':';
        }
        return list;
    }();
    return texts;
}

// One entry's stored rows as a batch read leaves them, before they are shown.
struct StoredEntry : JournalEntryRows {
    // Set when the entry query returns a row for this slot. Without it, a slot whose id matched
    // nothing would look like an entry with empty columns and no lines.
    bool found = false;
};

// One element of "lines", its members put in in byte order of their names.
json line_to_json(const JournalLineRow& row, json tax_detail) {
    json line = json::object();
    json::object_t& members = line.get_ref<json::object_t&>();
    // Hinting at the end makes each insertion cheap as long as names arrive in ascending order. A
    // name out of order would still land in its sorted place, only with a slower search; a name
    // put twice would keep its first value.
    auto put = [&](const char* name, json value) { members.emplace_hint(members.end(), name, std::move(value)); };
    put("account_id", row.account_id);
    put("credit_functional", row.credit_functional);
    put("credit_source", row.credit_source);
    put("debit_functional", row.debit_functional);
    put("debit_source", row.debit_source);
    put("description", optional_to_json(row.description));
    put("dimension_json", optional_to_json(row.dimension_json));
    put("dimensions", json(extract_dimensions_from_text(row.dimension_json)));
    put("exchange_rate", row.exchange_rate);
    put("id", row.id);
    put("line_no", row.line_no);
    put("source_currency", row.source_currency);
    put("tax_amount_override", optional_to_json(row.tax_amount_override));
    put("tax_claimable_ratio", optional_to_json(row.tax_claimable_ratio));
    put("tax_code_id", optional_to_json(row.tax_code_id));
    put("tax_detail", std::move(tax_detail));
    put("tax_override_reason", optional_to_json(row.tax_override_reason));
    return line;
}

// The lines of a batch mostly repeat a few stored tax details: each text is read once.
class TaxDetails {
public:
    // Returns a copy, since each line's tree must own its value. Absent text gives JSON null
    // without touching the cache; a text that cannot be parsed is cached as null too, so it is not
    // tried again for the next line.
    json of(const std::optional<std::string>& text) {
        if (!text) return nullptr;
        auto it = parsed_.find(*text);
        if (it == parsed_.end()) it = parsed_.emplace(*text, journal_line_tax_detail(text)).first;
        return it->second;
    }

private:
    std::unordered_map<std::string, json> parsed_;
};

// Members go in in byte order of their names, each at the end of the map: a page of
// entries builds thousands of them.
json stored_entry_to_json(JournalEntryRows& stored, TaxDetails& tax_details) {
    // The rows are taken non-const because the id lists are handed over with std::move below:
    // treat them as spent once the tree is built.
    json entry = json::object();
    json::object_t& members = entry.get_ref<json::object_t&>();
    for (const EntryMember& member : kEntryMembers) {
        json value;
        switch (member.part) {
            case EntryPart::column: value = optional_to_json(stored.columns[member.column]); break;
            case EntryPart::attachment_ids: value = std::move(stored.attachment_ids); break;
            case EntryPart::external_doc_ids: value = std::move(stored.external_doc_ids); break;
            case EntryPart::lines:
                value = json::array();
                for (const JournalLineRow& line : stored.lines)
                    value.push_back(line_to_json(line, tax_details.of(line.tax_detail_json)));
                break;
        }
        members.emplace_hint(members.end(), std::string(member.name), std::move(value));
    }
    return entry;
}

// Keeps a missing value apart from an empty one: no value writes the bare word null, an empty
// string writes a pair of quotes.
void append_optional_json_string(std::string& out, const std::optional<std::string>& text) {
    if (text)
        append_json_string(out, *text);
    else
        out += "null";
}

// Writes entries as write_json_text writes stored_entry_to_json's tree, without the tree.
// The stored JSON of the lines (tax details, dimension links) mostly repeats a few texts:
// each is written once.
class EntryTextWriter {
public:
    // Appends to out without clearing it. The members come out in table order, whereas the tree
    // sorts its keys, so the two agree only while kEntryMembers is in byte order of the names.
    void write(std::string& out, const JournalEntryRows& stored) {
        out += '{';
        bool first = true;
        const auto& key_texts = entry_member_key_texts();
        for (size_t index = 0; index < std::size(kEntryMembers); ++index) {
            const EntryMember& member = kEntryMembers[index];
            if (!first) out += ',';
            first = false;
            out += key_texts[index];
            switch (member.part) {
                case EntryPart::column: append_optional_json_string(out, stored.columns[member.column]); break;
                case EntryPart::attachment_ids: write_ids(out, stored.attachment_ids); break;
                case EntryPart::external_doc_ids: write_ids(out, stored.external_doc_ids); break;
                case EntryPart::lines:
                    out += '[';
                    // This index shadows the one over the members. That is harmless here because
                    // member and the key text were already taken with the outer one.
                    for (size_t index = 0; index < stored.lines.size(); ++index) {
                        if (index > 0) out += ',';
                        write_line(out, stored.lines[index]);
                    }
                    out += ']';
                    break;
            }
        }
        out += '}';
    }

private:
    static void write_ids(std::string& out, const std::vector<std::string>& ids) {
        out += '[';
        for (size_t index = 0; index < ids.size(); ++index) {
            if (index > 0) out += ',';
            append_json_string(out, ids[index]);
        }
        out += ']';
    }

    // Must list the same members, in the same order and with the same null handling, as
    // line_to_json; nothing but this correspondence keeps the text equal to the written tree.
    void write_line(std::string& out, const JournalLineRow& line) {
        auto text = [&](const char* key, const std::string& value) {
            out += key;
            append_json_string(out, value);
        };
        auto optional_text = [&](const char* key, const std::optional<std::string>& value) {
            out += key;
            append_optional_json_string(out, value);
        };
        // The key literals carry the punctuation: the first one opens the object and each later
        // one starts with its comma. A member put before account_id would have to take over the
        // opening brace.
        text(R"({"account_id":)", line.account_id);
        text(R"(,"credit_functional":)", line.credit_functional);
        text(R"(,"credit_source":)", line.credit_source);
        text(R"(,"debit_functional":)", line.debit_functional);
        text(R"(,"debit_source":)", line.debit_source);
        optional_text(R"(,"description":)", line.description);
        optional_text(R"(,"dimension_json":)", line.dimension_json);
        out += R"(,"dimensions":)";
        out += dimensions_text(line.dimension_json);
        text(R"(,"exchange_rate":)", line.exchange_rate);
        text(R"(,"id":)", line.id);
        out += R"(,"line_no":)";
        append_json_text(out, line.line_no);
        text(R"(,"source_currency":)", line.source_currency);
        optional_text(R"(,"tax_amount_override":)", line.tax_amount_override);
        optional_text(R"(,"tax_claimable_ratio":)", line.tax_claimable_ratio);
        optional_text(R"(,"tax_code_id":)", line.tax_code_id);
        out += R"(,"tax_detail":)";
        if (line.tax_detail_json)
            out += written(tax_details_, *line.tax_detail_json,
                           [&] { return journal_line_tax_detail(line.tax_detail_json); });
        else
            out += "null";
        optional_text(R"(,"tax_override_reason":)", line.tax_override_reason);
        out += '}';
    }

    // A null column has no text to serve as a map key, so its result is kept in a member of its
    // own, computed at the first line without dimensions and reused for the rest.
    const std::string& dimensions_text(const std::optional<std::string>& stored) {
        if (!stored) {
            if (!no_dimensions_) no_dimensions_ = write_json_text(json(extract_dimensions_from_text(std::nullopt)));
            return *no_dimensions_;
        }
        return written(dimensions_, *stored, [&] { return json(extract_dimensions_from_text(stored)); });
    }

    template <typename Read>
    static const std::string& written(std::unordered_map<std::string, std::string>& texts, const std::string& stored,
                                      const Read& read) {
        // read runs only when the text is not in the map yet. The returned reference stays valid
        // when later texts are added, because an unordered_map does not move its elements on
        // rehashing.
        auto it = texts.find(stored);
        if (it == texts.end()) it = texts.emplace(stored, write_json_text(read())).first;
        return it->second;
    }

    // Two maps rather than one, since the same stored text would be turned into different JSON as
    // a tax detail and as dimension links; a shared map would hand one's result to the other.
    std::unordered_map<std::string, std::string> tax_details_;
    std::unordered_map<std::string, std::string> dimensions_;
    std::optional<std::string> no_dimensions_;
};

// Writes the search text value_search_blob makes of stored_entry_to_json's tree, without the
// tree: a large entry's tree costs more to build and free than its rows cost to read.
void write_entry_search_text(std::string& blob, const JournalEntryRows& stored) {
    using namespace entry_search_text;
    // Room for the lines at once: a large entry's text would otherwise be copied into a new
    // buffer at each doubling. A line's text is at most its members and its stored texts'.
    const auto size = [](const std::optional<std::string>& text) { return text ? text->size() : 0; };
    // The dimension text counts twice because a line shows it both raw and as extracted links. A
    // line with a 36-byte id, a 36-byte account id, a 20-byte description and nothing else adds
    // 200 + 36 + 36 + 20 = 292. The columns and link ids are not counted; the string simply grows
    // if they need more.
    std::size_t room = 0;
    for (const JournalLineRow& line : stored.lines)
        room += 200 + line.id.size() + line.account_id.size() + size(line.description) +
                size(line.tax_override_reason) + 2 * size(line.dimension_json) + size(line.tax_detail_json);
    blob.reserve(blob.size() + room);
    LineSearchText line_texts;
    // Following the member table gives the texts the order in which the tree's members would be
    // visited, which the result depends on to match the tree's search text.
    for (const EntryMember& member : kEntryMembers) {
        switch (member.part) {
            case EntryPart::column: append_optional_text(blob, stored.columns[member.column]); break;
            case EntryPart::attachment_ids:
                for (const std::string& id : stored.attachment_ids) append_text(blob, id);
                break;
            case EntryPart::external_doc_ids:
                for (const std::string& id : stored.external_doc_ids) append_text(blob, id);
                break;
            case EntryPart::lines:
                for (const JournalLineRow& line : stored.lines) line_texts.append(blob, line);
                break;
        }
    }
}

// The rows of the entries of those ids, in that order, with one statement for the entries,
// one for their lines and one for their links.
std::vector<StoredEntry> read_stored_entries(db::Connection& conn, std::string_view book_id,
                                             const std::vector<std::string>& entry_ids) {
    // The ids travel as one JSON array bound to a single parameter and unpacked by json_each, so
    // the SQL text stays the same for any number of ids and the cached statements can be reused.
    const std::string ids = json_text_array(entry_ids);
    std::unordered_map<std::string_view, size_t> position;
    // The keys are views into entry_ids, which must stay unchanged while the map is used. The ids
    // must be distinct: emplace keeps the first position, so a repeated id leaves its second slot
    // unfilled and the call ends in ENTRY_NOT_FOUND.
    for (size_t i = 0; i < entry_ids.size(); ++i) position.emplace(entry_ids[i], i);
    std::vector<StoredEntry> entries(entry_ids.size());
    // The read fills the slot of each id found; every place it finds a row for is its own.
    auto slot_of = [&](const db::Statement& row) -> StoredEntry& {
        // Column 0 holds the entry's id in all three queries. Looking the slot up by id restores
        // the asked order whatever order rows arrive in: for ids b, a the row of a goes to slot 1.
        auto it = position.find(row.column_text_view(0).value_or(""));
        if (it == position.end()) throw ApiError::internal("entry batch read returned an unasked entry");
        return entries[it->second];
    };

    // The id is the first of the entry's columns.
    static const std::string entry_sql = "SELECT " + std::string(kJournalEntryColumns) +
                                         " FROM journal_entries WHERE book_id = ?1 AND id IN (SELECT value FROM "
                                         "json_each(?2))";
    auto& entry_rows = conn.cached(entry_sql);
    entry_rows.bind_all(book_id, ids);
    // The book is checked in this query, so an entry of another book yields no row and is reported
    // as not found just like an unknown id.
    while (entry_rows.step()) {
        StoredEntry& entry = slot_of(entry_rows);
        read_journal_entry_columns(entry_rows, entry.columns);
        entry.found = true;
    }
    // Reset before the check below can throw, so the connection's cached statement is ready for
    // its next use either way. One missing id fails the whole batch.
    entry_rows.reset();
    for (const StoredEntry& entry : entries)
        if (!entry.found) throw ApiError::not_found("ENTRY_NOT_FOUND", "entry not found");

    static const std::string line_sql = "SELECT entry_id, " + std::string(kJournalLineColumns) +
                                        " FROM journal_lines WHERE entry_id IN (SELECT value FROM json_each(?1)) "
                                        "ORDER BY entry_id, line_no";
    // The line query has no book condition of its own. It relies on the check above having passed,
    // which proves that every asked id belongs to the book; reading lines before that check would
    // lose this guarantee.
    auto& line_rows = conn.cached(line_sql);
    line_rows.bind_all(ids);
    while (line_rows.step()) read_journal_line_row(line_rows, 1, slot_of(line_rows).lines.emplace_back());
    line_rows.reset();

    // Document links in (created_at, id) order, split into the entry's two id lists.
    auto& link_rows = conn.cached(R"(
        SELECT entry_id, attachment_id, external_doc_id FROM document_links
        WHERE book_id = ?1 AND entry_id IN (SELECT value FROM json_each(?2))
        ORDER BY entry_id, created_at ASC, id ASC)");
    link_rows.bind_all(book_id, ids);
    while (link_rows.step()) {
        StoredEntry& entry = slot_of(link_rows);
        // The two columns are looked at independently: a null adds nothing, and a row with both
        // ids set would add to both lists. The query's order becomes the order within each list.
        if (auto id = link_rows.column_optional_text(1)) entry.attachment_ids.push_back(std::move(*id));
        if (auto id = link_rows.column_optional_text(2)) entry.external_doc_ids.push_back(std::move(*id));
    }
    link_rows.reset();
    return entries;
}

// One TaxDetails serves the whole batch, so a tax detail repeated across entries is parsed once
// and not once per entry.
std::vector<JournalEntry> read_entries(db::Connection& conn, std::string_view book_id,
                                       const std::vector<std::string>& entry_ids) {
    std::vector<StoredEntry> stored = read_stored_entries(conn, book_id, entry_ids);
    std::vector<JournalEntry> entries;
    entries.reserve(stored.size());
    TaxDetails tax_details;
    for (StoredEntry& entry : stored) entries.push_back(stored_entry_to_json(entry, tax_details));
    return entries;
}

}  // namespace

namespace {

// Copies the text because a view into a row is valid only until the statement moves on. An
// existing string is assigned in place to reuse its buffer, and a NULL clears the target so that
// no value of an earlier row survives.
void assign_optional_text(const db::Statement& row, int col, std::optional<std::string>& into) {
    std::optional<std::string_view> view = row.column_text_view(col);
    if (!view)
        into.reset();
    else if (into)
        into->assign(*view);
    else
        into.emplace(*view);
}

}  // namespace

// Column n of the row goes to columns[n], so the row must select kJournalEntryColumns from its
// first column on; the member table's column indexes point into the same array.
void read_journal_entry_columns(const db::Statement& row, JournalEntryColumns& columns) {
    for (int col = 0; col < kJournalEntryColumnCount; ++col) assign_optional_text(row, col, columns[col]);
}

// Fields are matched by position alone: the numbers below must follow the order of
// kJournalLineColumns. first is where that list starts in the row; the batch read passes 1 because
// entry_id comes before it, which puts the line's id in column 1 and dimension_json in column 16.
// Every column read here overwrites its field, so a line object may be reused.
void read_journal_line_row(const db::Statement& row, int first, JournalLineRow& line) {
    // A NULL in one of these columns becomes an empty string, unlike the optional ones, where it
    // stays distinguishable as no value.
    auto text = [&](int col, std::string& into) { into.assign(row.column_text_view(first + col).value_or("")); };
    auto optional_text = [&](int col, std::optional<std::string>& into) { assign_optional_text(row, first + col, into); };
    text(0, line.id);
    line.line_no = row.column_int64(first + 1);
    text(2, line.account_id);
    optional_text(3, line.description);
    text(4, line.source_currency);
    text(5, line.exchange_rate);
    text(6, line.debit_source);
    text(7, line.credit_source);
    text(8, line.debit_functional);
    text(9, line.credit_functional);
    optional_text(10, line.tax_code_id);
    optional_text(11, line.tax_amount_override);
    optional_text(12, line.tax_override_reason);
    optional_text(13, line.tax_claimable_ratio);
    optional_text(14, line.tax_detail_json);
    optional_text(15, line.dimension_json);
}

JournalLineRow read_journal_line_row(const db::Statement& row, int first) {
    JournalLineRow line;
    read_journal_line_row(row, first, line);
    return line;
}

// Absent text and text that parse_stored_json cannot read both give JSON null, so one damaged tax
// detail does not make the entry unreadable.
json journal_line_tax_detail(const std::optional<std::string>& tax_detail_json) {
    if (!tax_detail_json) return nullptr;
    std::optional<json> parsed = parse_stored_json(*tax_detail_json);
    return parsed ? std::move(*parsed) : json(nullptr);
}

// For a single line, parsing its tax detail directly; the batch paths go through a cache instead.
json journal_line_to_json(const JournalLineRow& row) {
    return line_to_json(row, journal_line_tax_detail(row.tax_detail_json));
}

// front() is always there, since an id that is not found throws first. The move takes the rows out
// of the temporary vector before it is destroyed, and the conversion to JournalEntryRows drops the
// found flag.
JournalEntryRows get_entry_rows_from_conn(db::Connection& conn, std::string_view book_id, std::string_view entry_id) {
    try {
        return std::move(read_stored_entries(conn, book_id, {std::string(entry_id)}).front());
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

// Takes the rows by value because building the tree may consume them; a caller that still needs
// its rows passes a copy.
JournalEntry journal_entry_from_rows(JournalEntryRows rows) {
    TaxDetails tax_details;
    return stored_entry_to_json(rows, tax_details);
}

// Leaves the rows untouched, so the same rows can also be given to journal_entry_search_text
// without a second read.
std::string journal_entry_text(const JournalEntryRows& rows) {
    try {
        std::string text;
        EntryTextWriter().write(text, rows);
        return text;
    } catch (const JsonWriteError& e) {
        throw json_error_to_internal(e);
    }
}

std::string journal_entry_search_text(const JournalEntryRows& rows) {
    try {
        std::string blob;
        write_entry_search_text(blob, rows);
        return blob;
    } catch (const JsonWriteError& e) {
        throw json_error_to_internal(e);
    }
}

JournalEntry get_entry_from_conn(db::Connection& conn, std::string_view book_id, std::string_view entry_id) {
    try {
        std::vector<JournalEntry> entries = read_entries(conn, book_id, {std::string(entry_id)});
        return std::move(entries.front());
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

// The result has the order of entry_ids, and an empty list gives an empty result. It is all or
// nothing: one unknown id throws instead of leaving a gap.
std::vector<JournalEntry> get_entries_from_conn(db::Connection& conn, std::string_view book_id,
                                               const std::vector<std::string>& entry_ids) {
    try {
        return read_entries(conn, book_id, entry_ids);
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

std::vector<std::string> get_entry_texts_from_conn(db::Connection& conn, std::string_view book_id,
                                                   const std::vector<std::string>& entry_ids) {
    try {
        std::vector<std::string> texts;
        texts.reserve(entry_ids.size());
        // One writer for all the entries, so its caches carry over from one to the next; a new
        // writer per entry would repeat the parsing of shared texts.
        EntryTextWriter writer;
        for (const StoredEntry& entry : read_stored_entries(conn, book_id, entry_ids))
            writer.write(texts.emplace_back(), entry);
        return texts;
    } catch (const db::DbError& e) {
        throw internal_db(e);
    } catch (const JsonWriteError& e) {
        throw json_error_to_internal(e);
    }
}

std::string get_entry_search_text_from_conn(db::Connection& conn, std::string_view book_id,
                                            std::string_view entry_id) {
    // Needs no handler of its own: the read translates database errors and the text builder
    // translates JSON-writing errors.
    return journal_entry_search_text(get_entry_rows_from_conn(conn, book_id, entry_id));
}

// An unknown id still fails with ENTRY_NOT_FOUND from the read. The caller's code and message are
// used when the entry exists but has another source type, or none: a null source_type is not a
// string and so counts as a mismatch.
JournalEntry get_source_typed_entry_from_conn(db::Connection& conn, std::string_view book_id,
                                              std::string_view entry_id, std::string_view expected_source_type,
                                              std::string_view not_found_code, std::string_view not_found_message) {
    JournalEntry entry = get_entry_from_conn(conn, book_id, entry_id);
    const json& source_type = entry["source_type"];
    if (!source_type.is_string() || source_type.get_ref<const std::string&>() != expected_source_type)
        throw ApiError::not_found(std::string(not_found_code), std::string(not_found_message));
    return entry;
}

std::vector<JournalEntry> list_entries_for_source_type_all(db::Connection& conn, std::string_view book_id,
                                                           std::string_view source_type) {
    // The ids are collected first and the statement ends with the try block, before the entries
    // are read. Each entry is then loaded by a read of its own, which keeps the query's order:
    // latest posting date first, and within a date the latest created.
    std::vector<std::string> ids;
    try {
        auto rows = conn.prepare(R"(
            SELECT id FROM journal_entries WHERE book_id = ?1 AND source_type = ?2
            ORDER BY posting_date DESC, created_at DESC)");
        rows.bind_all(book_id, source_type);
        while (rows.step()) ids.push_back(rows.column_text(0));
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    std::vector<JournalEntry> entries;
    entries.reserve(ids.size());
    // Outside the try block because get_entry_from_conn already translates database errors.
    for (const auto& id : ids) entries.push_back(get_entry_from_conn(conn, book_id, id));
    return entries;
}

// Falls back from document_number to entry_no to the first eight bytes of the id, so an id
// 3f2a91c4-77b0 shows as 3f2a91c4. A shorter id is returned whole, and an entry without a string
// id gives an empty string rather than an error.
std::string entry_display_number(const JournalEntry& entry) {
    if (auto number = optional_string(entry, "document_number")) return *number;
    if (auto number = optional_string(entry, "entry_no")) return *number;
    auto it = entry.find("id");
    if (it == entry.end() || !it->is_string()) return "";
    return it->get_ref<const std::string&>().substr(0, 8);
}

}  // namespace corvane
