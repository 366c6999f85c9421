/*
 * Turns rows of a table described by CashDocumentTable into completed documents: the row's own
 * keys plus tax fields, attachment ids and lines. There are two ways out. complete_cash_documents
 * builds JSON trees for the single read, the search text pass and the list's completion callback,
 * while CashDocumentPageWriter gathers column values and writes a list page directly as text. Both
 * must give the same members, so a change to one belongs in the other too. In both, the lines are
 * loaded first, because the tax step is handed them instead of reading them again.
 */
#include "routes/native_v1/sales_receipts_expenses/cash_document_records.h"

#include <algorithm>

#include "error/api_error.h"
#include "routes/native_v1/attachments/document_link_fields.h"
#include "routes/native_v1/document_lines/document_source_lines.h"
#include "routes/native_v1/posted_documents/document_list_paging.h"
#include "routes/native_v1/posted_documents/document_search_text.h"
#include "routes/native_v1/request_frame/canonical_json.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/tax_engine/document_tax_summaries.h"

namespace corvane {

using nlohmann::json;

// Finds columns by name, not position, so the select list must give every key in table.keys a
// column or alias of that name. Values are carried as text, so an amount arrives as a JSON string,
// not a number. A NULL column still gets its member, with null as the value.
json cash_document_row_to_json(const SqlRow& row, const CashDocumentTable& table) {
    json document = json::object();
    for (std::string_view key : table.keys) {
        const std::optional<std::string> value = row.optional_text(key);
        document[std::string(key)] = value ? json(*value) : json(nullptr);
    }
    return document;
}

void complete_cash_documents(db::Connection& conn, const CashDocumentTable& table, std::string_view book_id,
                             std::vector<json>& documents) {
    // The lines are read once: the tax summary adds up what they carry.
    const DocumentLinesByEntry lines = load_document_lines_of(conn, book_id, documents, table.direction);
    // Only the address of the local lines is passed, so they must stay alive until this call
    // returns.
    attach_document_tax_fields(conn, book_id, documents, PreloadedDocumentLines{&lines, table.direction});
    attach_document_attachment_fields(conn, book_id, documents);
    attach_document_source_lines(documents, lines);
}

namespace cash_document_records {

// Writes a page of documents as complete_cash_documents completes them and the JSON writer
// writes them, with the same reads in the same order, without a tree.
class CashDocumentPageWriter final : public DocumentPageWriter {
public:
    // Keeps a reference to the table, and the member names are views into its keys, so the table
    // must outlive the writer. The member order is worked out once here and reused for each
    // document.
    explicit CashDocumentPageWriter(const CashDocumentTable& table) : table_(table), members_(member_order(table)) {}

    // Copies the row's values out, because SQLite's column values last only until the statement
    // steps on. Nothing is completed here: write() needs the whole page so that it can read for
    // all entries at once.
    void take_row(const SqlRow& row) override {
        // Column positions are looked up on the first row and reused, so all rows given to one
        // writer must come from the same select list.
        if (columns_.empty())
            for (std::string_view key : table_.keys) columns_.push_back(row.index(key));
        std::vector<std::optional<std::string>>& values = rows_.emplace_back();
        values.reserve(columns_.size());
        // Values are stored in the order of table_.keys. Member::key and key_value both index a
        // row by that position.
        for (int column : columns_) values.push_back(row.statement().column_optional_text(column));
    }

    std::vector<std::string> write(db::Connection& conn, std::string_view book_id, std::size_t count) override {
        // Cuts off rows beyond the page and never adds empty ones: 51 rows with a count of 50
        // leave 50, while 20 rows with a count of 50 stay 20.
        rows_.resize(std::min(count, rows_.size()));
        std::vector<std::string> entry_ids;  // per document, "" for none
        std::vector<std::string> listed;     // the documents' non-blank ones, in order
        for (const auto& row : rows_) {
            // entry_ids stays parallel to rows_, while listed drops the blanks. Ids "a", NULL, "b"
            // give entry_ids "a", "", "b" and listed "a", "b", so only entry_ids may be indexed by
            // row.
            const std::string* id = key_value(row, "journal_entry_id");
            entry_ids.emplace_back(id ? trim_white_space(*id) : std::string_view());
            if (!entry_ids.back().empty()) listed.push_back(entry_ids.back());
        }
        // Serves twice: the tax summaries add it up through a pointer, and the loop below writes
        // each document's lines from it.
        const DocumentLinesByEntry lines =
            load_document_input_lines_for_entries(conn, book_id, listed, table_.direction);
        const DocumentTaxSummaries summaries =
            load_document_tax_summaries(conn, book_id, listed, PreloadedDocumentLines{&lines, table_.direction});
        std::vector<DocumentTaxFieldTexts> tax_fields;
        // key_value gives null for a key the table does not list, as with amount_due for expenses
        // and sales receipts.
        for (std::size_t index = 0; index < rows_.size(); ++index)
            tax_fields.push_back(document_tax_field_texts(summaries, entry_ids[index],
                                                          key_value(rows_[index], "amount_total"),
                                                          key_value(rows_[index], "amount_due")));
        const auto links = load_document_link_payloads(conn, book_id, listed);

        // Sized up front, since each JsonObjectText writes into its own element and growing the
        // vector would move the strings.
        std::vector<std::string> texts(rows_.size());
        for (std::size_t index = 0; index < rows_.size(); ++index) {
            const DocumentTaxFieldTexts& tax = tax_fields[index];
            const auto found = links.find(entry_ids[index]);
            const std::vector<DocumentInputLine>* entry_lines = loaded_entry_lines(lines, entry_ids[index]);
            JsonObjectText document(texts[index]);
            for (const Member& member : members_) {
                switch (member.part) {
                    case Part::key: document.optional_text(member.name, rows_[index][member.key]); break;
                    case Part::subtotal: document.text(member.name, tax.subtotal_amount); break;
                    case Part::tax: document.text(member.name, tax.tax_amount); break;
                    case Part::gross: document.text(member.name, tax.gross_amount_total); break;
                    case Part::gross_due:
                        // The one member that can be missing altogether: without a value its name
                        // is not written either, not even with null.
                        if (tax.gross_amount_due) document.text(member.name, *tax.gross_amount_due);
                        break;
                    case Part::attachments: {
                        // A document with no links gets an empty array. The shared empty vector
                        // lets both arms of the conditional be const lvalues, so the ids are not
                        // copied.
                        static const std::vector<std::string> kNone;
                        write_array(document.member(member.name),
                                    found == links.end() ? kNone : found->second.attachment_ids, &append_json_string);
                        break;
                    }
                    case Part::lines: {
                        static const std::vector<DocumentInputLine> kNone;
                        write_array(document.member(member.name), entry_lines ? *entry_lines : kNone,
                                    &append_document_input_line_text);
                        break;
                    }
                }
            }
            document.close();
        }
        return texts;
    }

private:
    // What a member of the completed document holds.
    enum class Part { key, subtotal, tax, gross, gross_due, attachments, lines };
    // The name is a view, of a table key or of a literal, and owns nothing.
    struct Member {
        std::string_view name;
        Part part;
        std::size_t key = 0;  // of the row keys, for Part::key
    };

    // The members in byte order of their names. A completed field replaces a row key of its
    // name, as it does in the tree.
    static std::vector<Member> member_order(const CashDocumentTable& table) {
        std::vector<Member> members;
        // The last member put under a name wins. Row keys go in first, so if a table listed
        // "tax_amount" among its keys, the row's value would give way to the computed one.
        auto put = [&](Member member) {
            std::erase_if(members, [&](const Member& m) { return m.name == member.name; });
            members.push_back(member);
        };
        for (std::size_t key = 0; key < table.keys.size(); ++key) put({table.keys[key], Part::key, key});
        put({"subtotal_amount", Part::subtotal});
        put({"tax_amount", Part::tax});
        put({"gross_amount_total", Part::gross});
        put({"gross_amount_due", Part::gross_due});
        put({"attachment_ids", Part::attachments});
        put({"lines", Part::lines});
        // nlohmann::json keeps object members sorted by key, so the text needs the same order to
        // match the tree: "amount_total", then "attachment_ids", then "book_id". Names are unique
        // by now, so there are no ties.
        std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.name < b.name; });
        return members;
    }

    // Null means either that the column is NULL or that the table has no such key. Otherwise the
    // pointer leads into the row itself and holds only while that row is unchanged.
    const std::string* key_value(const std::vector<std::optional<std::string>>& row, std::string_view key) const {
        for (std::size_t index = 0; index < table_.keys.size(); ++index)
            if (table_.keys[index] == key) return row[index] ? &*row[index] : nullptr;
        return nullptr;
    }

    // Puts the comma before each element but the first, so no values give [] and two give [x,y].
    // The append function writes one bare value to the end of the text.
    template <typename Value, typename Append>
    static void write_array(std::string& out, const std::vector<Value>& values, Append append) {
        out += '[';
        for (std::size_t index = 0; index < values.size(); ++index) {
            if (index > 0) out += ',';
            append(out, values[index]);
        }
        out += ']';
    }

    const CashDocumentTable& table_;
    const std::vector<Member> members_;
    std::vector<int> columns_;
    // One entry per row taken, each as wide as table_.keys.
    std::vector<std::vector<std::optional<std::string>>> rows_;
};

}  // namespace cash_document_records

// Gathers all ids before the first batch, so the select is finished by the time search texts are
// written. Opens no transaction itself, so what remains of earlier batches after a failure is up
// to the caller.
std::size_t keep_missing_cash_document_search_texts(db::Connection& conn, const CashDocumentTable& table,
                                                    const PostedDocumentKind& kind, std::string_view book_id) {
    // Bounds both the bound parameters of one statement, which SQLite limits, and the number of
    // document trees held at once.
    constexpr std::size_t kBatch = 500;
    const std::string alias(table.alias);
    std::vector<std::string> missing;
    try {
        // The table and columns come from the fixed description; the book is bound.
        db::Statement select = conn.prepare("SELECT " + alias + ".id FROM " + std::string(table.from_clause) +
                                            " WHERE " + alias + ".book_id = ?1 AND NOT EXISTS (SELECT 1 FROM "
                                            "document_search_texts s WHERE s.document_id = " + alias + ".id)");
        select.bind(1, book_id);
        while (select.step()) missing.push_back(select.column_text(0));
        // The last batch takes what is left: 1200 ids run as 500, 500 and 200.
        for (std::size_t first = 0; first < missing.size(); first += kBatch) {
            const std::size_t count = std::min(kBatch, missing.size() - first);
            std::string ids;
            // Builds numbered placeholders, so a count of 3 gives "?1, ?2, ?3". They start at 1,
            // as SQLite parameters do, hence the i + 1 in the bind below.
            for (std::size_t i = 0; i < count; ++i) ids += (i == 0 ? "?" : ", ?") + std::to_string(i + 1);
            // By id alone, which were read from the book: a condition on the book would let
            // SQLite walk the book's list index for every batch.
            db::Statement rows = conn.prepare("SELECT " + std::string(table.select_list) + " FROM " +
                                              std::string(table.from_clause) + " WHERE " + alias + ".id IN (" + ids + ")");
            for (std::size_t i = 0; i < count; ++i) rows.bind(static_cast<int>(i + 1), missing[first + i]);
            std::vector<json> documents;
            // Made once before stepping: it reads whichever row the statement currently stands on.
            const SqlRow row(rows);
            while (rows.step()) documents.push_back(cash_document_row_to_json(row, table));
            // Must come before the texts are kept, so that they are drawn from the completed
            // documents and not from bare rows.
            complete_cash_documents(conn, table, book_id, documents);
            for (const json& document : documents) keep_document_search_text(conn, kind, book_id, document);
        }
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
    return missing.size();
}

// The book is part of the condition, so an id that belongs to another book ends in the same
// not-found error as an unknown one.
json get_cash_document(db::Connection& conn, const CashDocumentTable& table, std::string_view book_id,
                       std::string_view document_id) {
    // The SQL text comes from the table's fixed description; the ids are bound.
    const std::string sql = "SELECT " + std::string(table.select_list) + " FROM " + std::string(table.from_clause) +
                            " WHERE " + std::string(table.alias) + ".id = ?1 AND " + std::string(table.alias) +
                            ".book_id = ?2";
    std::vector<json> documents;
    try {
        db::Statement& select = conn.cached(sql);
        select.bind(1, document_id).bind(2, book_id);
        const SqlRow row(select);
        if (select.step()) documents.push_back(cash_document_row_to_json(row, table));
        // The statement is cached on the connection and outlives this call. Resetting it ends its
        // read and leaves it ready for the next use.
        select.reset();
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
    // Leaves before completion, so front() below has a document to return.
    if (documents.empty())
        throw ApiError::not_found(std::string(table.not_found_code), std::string(table.not_found_message));
    complete_cash_documents(conn, table, book_id, documents);
    return std::move(documents.front());
}

std::string list_cash_documents(db::Connection& conn, const CashDocumentTable& table,
                                const TrimmedColumnListSpec& spec, const SqlResourceListSource& source,
                                std::string_view book_id, const CursorPageQuery& query) {
    // Carries both ways to complete a page: the callback for JSON trees, and the factory for the
    // text writer. The factory makes a new writer each time because a writer accumulates rows. The
    // lambdas hold the table by reference, which is enough as the list is used only within this
    // call.
    const DocumentListPaging list{
        spec.spec(), source, std::string(table.alias) + ".book_id", table.keys,
        [&table](db::Connection& c, std::string_view book, std::vector<json>& documents) {
            complete_cash_documents(c, table, book, documents);
        },
        nullptr, spec.doubtful_orders(), table.table,
        [&table] { return std::make_unique<cash_document_records::CashDocumentPageWriter>(table); }};
    return list_posted_documents_text(conn, list, book_id, query);
}

}  // namespace corvane
