#include "routes/native_v1/journal/entry_writer.h"

#include <sqlite3.h>

#include <algorithm>
#include <future>
#include <set>

#include "app/work_beside.h"
#include "crypto/crypto.h"
#include "db/row_batches.h"
#include "db/suspended_triggers.h"
#include "decimal/money.h"
#include "error/api_error.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/fiscal_periods/opening_balances.h"
#include "routes/native_v1/journal/document_numbering.h"
#include "routes/native_v1/journal/entry_preparation.h"
#include "routes/native_v1/journal/entry_search_text.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/request_frame/request_context.h"
#include "routes/native_v1/tax_postings/tax_usage.h"
#include "state/account_day_balances.h"

namespace corvane {

namespace {

std::optional<std::string> scaled_text(const std::optional<Decimal>& value, std::uint32_t places) {
    if (!value) return std::nullopt;
    return decimal_to_scale_text(*value, places);
}

// A prepared line as its row stores it, functional amounts at the entry's scale, source
// amounts at their places; its texts move across.
JournalLineRow line_row(PreparedLine&& line, std::uint32_t scale, std::string id) {
    const std::uint32_t source_places = line.source_places;
    return JournalLineRow{std::move(id),
                          line.line_no,
                          std::move(line.account_id),
                          std::move(line.description),
                          std::move(line.source_currency),
                          decimal_to_text(line.exchange_rate),
                          money_text(line.debit_source, source_places),
                          money_text(line.credit_source, source_places),
                          money_text(line.debit_functional, scale),
                          money_text(line.credit_functional, scale),
                          std::move(line.tax_code_id),
                          scaled_text(line.tax_amount_override, source_places),
                          std::move(line.tax_override_reason),
                          scaled_text(line.tax_claimable_ratio, 4),
                          std::move(line.tax_detail_json),
                          std::move(line.dimension_json)};
}

// Whether the entry may already have rows of the kind being written: a new entry has none to
// delete.
enum class PriorRows { none, replace };

// The rows of the prepared lines, in the prepared order, each with a new id. The prepared
// lines are used up: their rows take their texts, and a large entry is not held twice while
// the rest of it is written.
std::vector<JournalLineRow> entry_line_rows(PreparedEntry& entry) {
    // Ascending, so that a large entry's lines meet the id index of a large book in its
    // order: each leaf page is read and written once, not once for every line.
    std::vector<std::string> ids = crypto::ascending_uuid_v4s(entry.lines.size());
    std::vector<JournalLineRow> rows;
    rows.reserve(entry.lines.size());
    for (size_t index = 0; index < entry.lines.size(); ++index)
        rows.push_back(
            line_row(std::move(entry.lines[index]), entry.scale, std::move(ids[index])));
    std::vector<PreparedLine>().swap(entry.lines);
    return rows;
}

// Inserts the rows as the entry's lines; they stay put until the last statement has run:
// bound in place.
void insert_line_rows(db::Connection& conn, std::string_view entry_id, const std::vector<JournalLineRow>& rows) {
    try {
        const std::string entry_id_text(entry_id);
        db::insert_rows(
            conn,
            "INSERT INTO journal_lines (id, entry_id, line_no, account_id, description, source_currency, exchange_rate, "
            "debit_source, credit_source, debit_functional, credit_functional, tax_code_id, tax_amount_override, "
            "tax_override_reason, tax_claimable_ratio, tax_detail_json, dimension_json) VALUES ",
            17, rows.size(), [&](db::Statement& insert, int first, size_t index) {
                const JournalLineRow& row = rows[index];
                insert.bind_kept_from(first, row.id, entry_id_text, row.line_no, row.account_id, row.description,
                                 row.source_currency, row.exchange_rate, row.debit_source, row.credit_source,
                                 row.debit_functional, row.credit_functional, row.tax_code_id,
                                 row.tax_amount_override, row.tax_override_reason, row.tax_claimable_ratio,
                                 row.tax_detail_json, row.dimension_json);
            });
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

// Deletes the entry's lines and inserts the prepared ones, used up; returns the rows
// inserted, in the prepared order.
std::vector<JournalLineRow> replace_entry_lines(db::Connection& conn, std::string_view entry_id,
                                                PreparedEntry& entry, PriorRows prior = PriorRows::replace) {
    try {
        if (prior == PriorRows::replace)
            conn.cached("DELETE FROM journal_lines WHERE entry_id = ?1").bind_all(entry_id).run();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    std::vector<JournalLineRow> rows = entry_line_rows(entry);
    insert_line_rows(conn, entry_id, rows);
    return rows;
}

enum class AttachmentLinks { replace, keep };

// Deletes the document links of the entry and inserts its attachment ids, then its
// external document ids, all with one time stamp. Kept attachment links stay as they are.
void replace_entry_document_links(db::Connection& conn, std::string_view entry_id, const PreparedEntry& entry,
                                  AttachmentLinks attachment_links = AttachmentLinks::replace,
                                  PriorRows prior = PriorRows::replace) {
    const bool keep_attachments = attachment_links == AttachmentLinks::keep;
    try {
        if (prior == PriorRows::replace)
            conn.cached(keep_attachments
                            ? "DELETE FROM document_links WHERE book_id = ?1 AND entry_id = ?2 AND attachment_id IS NULL"
                            : "DELETE FROM document_links WHERE book_id = ?1 AND entry_id = ?2")
                .bind_all(entry.book_id, entry_id)
                .run();
        if ((keep_attachments || entry.attachment_ids.empty()) && entry.external_doc_ids.empty()) return;
        const std::string now = now_or_internal();
        auto& insert = conn.cached(R"(
            INSERT INTO document_links (id, book_id, entry_id, attachment_id, external_doc_id, source_ref, created_at)
            VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7))");
        auto insert_link = [&](const std::optional<std::string>& attachment_id,
                               const std::optional<std::string>& external_doc_id) {
            insert.bind_all(crypto::uuid_v4(), entry.book_id, entry_id, attachment_id, external_doc_id,
                            entry.source_ref, now);
            insert.run();
            insert.reset();
        };
        if (!keep_attachments)
            for (const auto& id : entry.attachment_ids) insert_link(id, std::nullopt);
        for (const auto& id : entry.external_doc_ids) insert_link(std::nullopt, id);
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

// Turns the deferral of foreign keys on for its lifetime. Turning it off forgets every
// violation counted meanwhile, so whoever holds it checks what it deferred itself.
class DeferredForeignKeys {
public:
    explicit DeferredForeignKeys(db::Connection& conn) : conn_(conn) { conn_.exec("PRAGMA defer_foreign_keys = ON"); }
    ~DeferredForeignKeys() {
        try {
            conn_.exec("PRAGMA defer_foreign_keys = OFF");
        } catch (const db::DbError&) {
            // The transaction's end turns it off all the same.
        }
    }
    DeferredForeignKeys(const DeferredForeignKeys&) = delete;
    DeferredForeignKeys& operator=(const DeferredForeignKeys&) = delete;

private:
    db::Connection& conn_;
};

// What the deferred account keys of the entry's lines would have refused: a line whose
// account does not exist.
void ensure_line_accounts_exist(db::Connection& conn, const std::vector<JournalLineRow>& lines) {
    std::set<std::string_view> checked;
    auto& exists = conn.cached("SELECT 1 FROM accounts WHERE id = ?1");
    for (const JournalLineRow& line : lines) {
        if (!checked.insert(line.account_id).second) continue;
        exists.bind_all(line.account_id);
        const bool found = exists.step();
        exists.reset();
        if (!found) throw db::DbError(SQLITE_CONSTRAINT_FOREIGNKEY, "FOREIGN KEY constraint failed");
    }
}

// From this many lines a finalized entry's lines go in before its row: the kept totals then
// take the whole entry in one pass when the row arrives, instead of working the entry out
// again at every line. Below it the pass saves less than the deferral costs: setting the
// pragma expires every prepared statement of the connection, so the rest of the request
// compiles its statements and trigger programs again.
constexpr size_t kLinesFirstFrom = 200;

// From this many lines a lines-first entry's lines go in past the insert triggers of
// journal_lines. With the entry's row not written yet each of these finds nothing to do:
// the kept totals, counts and list marks read the line's entry row, the kept texts of a new
// entry do not exist yet, and the ones that stand for a replaced line act only when the row
// conflicts with another, which fails a plain insert. The entry row's own triggers then take
// the whole entry. The connection's triggers are switched off meanwhile, which leaves the
// schema alone; below this many lines, the triggers cost less than compiling the writer's
// statements again after the switch. A file with any other insert trigger on the lines goes
// row by row.
constexpr size_t kLinesPastTriggersFrom = 1000;
constexpr std::string_view kJournalLines[] = {"journal_lines"};
constexpr std::string_view kLineInsertTriggersWithoutEntry[] = {
    "trg_account_day_balances_line_ai",    "trg_account_day_balances_replaced_line_bi",
    "trg_cash_flow_totals_line_ai",        "trg_cash_flow_totals_replaced_line_bi",
    "trg_dimension_day_totals_line_ai",    "trg_dimension_day_totals_replaced_line_bi",
    "trg_document_search_texts_line_ai",   "trg_document_search_texts_line_bi",
    "trg_entry_search_texts_line_ai",      "trg_entry_search_texts_line_bi",
    "trg_journal_resource_lists_line_ai",  "trg_journal_resource_lists_replaced_line_bi",
    "trg_ledger_day_counts_line_ai",       "trg_ledger_day_counts_replaced_line_bi",
    "trg_link_set_day_totals_line_ai",     "trg_link_set_day_totals_replaced_line_bi",
    "trg_tax_usage_line_ai",               "trg_tax_usage_replaced_line_bi"};

// Inserts the lines of an entry whose row is not written yet.
void insert_lines_before_entry(db::Connection& conn, std::string_view entry_id,
                               const std::vector<JournalLineRow>& rows) {
    if (rows.size() < kLinesPastTriggersFrom) return insert_line_rows(conn, entry_id, rows);
    try {
        db::SuspendedInsertTriggers suspended(conn, kJournalLines, kLineInsertTriggersWithoutEntry,
                                              db::SuspendedInsertTriggers::Aside::switched_off);
        insert_line_rows(conn, entry_id, rows);
        suspended.restore();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

// Whether the entry's rows as written are its rows as read, but for the order of its lines:
// links beyond one are read in the order of their random ids.
bool links_read_as_written(const PreparedEntry& entry) {
    return entry.attachment_ids.size() + entry.external_doc_ids.size() <= 1;
}

bool in_line_order(const std::vector<JournalLineRow>& lines) {
    return std::is_sorted(lines.begin(), lines.end(),
                          [](const JournalLineRow& a, const JournalLineRow& b) { return a.line_no < b.line_no; });
}

// The shared insert: the journal_entries row (request and agent id from the headers),
// its lines and its document links. Returns the rows written, lines in the prepared order;
// the link ids are not filled (their order is that of the links' random ids). With
// `search_text`, a large entry whose rows read back as written (lines in line order, at
// most one link) gets its search text there. The entry's prepared lines are used up.
JournalEntryRows insert_entry_record(db::Connection& conn, PreparedEntry& entry, const HeaderList& headers,
                                     std::string_view status, const std::optional<std::string>& entry_no,
                                     const std::optional<std::string>& document_number,
                                     const std::optional<std::string>& reverses_entry_id,
                                     const std::optional<std::string>& posted_at,
                                     std::optional<EntrySearchText>* search_text = nullptr) {
    const std::string id = crypto::uuid_v4();
    const std::string now = now_or_internal();
    JournalEntryRows rows;
    // In the reader's column order.
    rows.columns = {id,
                    entry.book_id,
                    entry_no,
                    std::string(status),
                    entry.transaction_date,
                    entry.posting_date,
                    entry.policy_id,
                    entry.source_ref,
                    entry.source_type,
                    document_number,
                    entry.description,
                    reverses_entry_id,
                    std::nullopt,
                    request_id(headers),
                    agent_id(headers),
                    posted_at,
                    now};
    const JournalEntryColumns& row = rows.columns;
    // Deferred keys last only to the end of a transaction.
    const bool lines_first =
        status != "draft" && entry.lines.size() >= kLinesFirstFrom && conn.in_transaction();
    if (lines_first) rows.lines = entry_line_rows(entry);
    // A large entry's search text is worked out while its lines and row are written: the
    // text reads only the rows. Declared after the rows it reads: a failure below waits for
    // it before they go.
    std::future<EntrySearchText> text_beside;
    if (search_text && lines_first && rows.lines.size() >= kWorkBesideFromLines && links_read_as_written(entry) &&
        in_line_order(rows.lines)) {
        rows.attachment_ids = entry.attachment_ids;
        rows.external_doc_ids = entry.external_doc_ids;
        text_beside = work_beside([&rows] { return entry_search_text_of_rows(rows); });
    }
    // So is its tax usage, which the keeping before the commit then need not read back.
    std::optional<EntryTaxUsageNames> usage_names;
    if (lines_first && rows.lines.size() >= kWorkBesideFromLines)
        usage_names = entry_tax_usage_names(conn, status, entry.source_type, rows.lines);
    std::future<TaxCodeUsageMap> usage_beside;
    if (usage_names) usage_beside = work_beside([&] { return entry_tax_usage(*usage_names, rows.lines, entry.scale); });
    if (lines_first) {
        // The lines name an entry that does not exist yet.
        DeferredForeignKeys deferred(conn);
        insert_lines_before_entry(conn, id, rows.lines);
    }
    // The row's triggers take the lines summed by account and dimension text, when that pays.
    EntryLineGroups groups;
    const bool grouped = lines_first && std::all_of(rows.lines.begin(), rows.lines.end(), [&](const JournalLineRow& line) {
        return groups.add(line.account_id, line.dimension_json, line.debit_functional, line.credit_functional);
    }) && groups.worth_writing();
    try {
        if (grouped) groups.write(conn, id);
        auto& insert = conn.cached(R"(
            INSERT INTO journal_entries (id, book_id, entry_no, status, transaction_date, posting_date, policy_id,
                source_ref, source_type, document_number, description, reverses_entry_id, reversed_by_entry_id,
                request_id, agent_id, posted_at, created_at, updated_at)
            VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?17))");
        for (int column = 0; column < kJournalEntryColumnCount; ++column) insert.bind(column + 1, row[column]);
        insert.run();
        insert.reset();
        if (grouped) groups.forget();
        if (lines_first) ensure_line_accounts_exist(conn, rows.lines);
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    if (!lines_first) rows.lines = replace_entry_lines(conn, id, entry, PriorRows::none);
    replace_entry_document_links(conn, id, entry, AttachmentLinks::replace, PriorRows::none);
    if (text_beside.valid()) *search_text = text_beside.get();
    if (usage_beside.valid()) {
        try {
            hand_over_entry_tax_usage(conn, id, entry.book_id, entry.posting_date, usage_beside.get());
        } catch (const ApiError&) {
            // Not handed over: the keeping reads the lines, and meets the same failure there.
        }
    }
    return rows;
}

// A posted entry as just written: its rows as the reader reads them, unless its document
// links are more than one (they are read in the order of their random ids).
struct WrittenEntry {
    JournalEntryRows rows;
    bool read_back = false;
    std::optional<EntrySearchText> search_text{};  // when worked out beside the write
    const std::string& id() const { return *rows.columns[0]; }
};

// Prepares, numbers and inserts the entry as posted; lines given apart are let go once
// prepared.
WrittenEntry insert_posted_entry(db::Connection& conn, std::string_view book_id, const nlohmann::json& payload,
                                 const HeaderList& headers, const std::optional<std::string>& reverses_entry_id,
                                 std::vector<EntryLineInput>* lines = nullptr) {
    PreparedEntry entry =
        lines ? prepare_entry_with_reference_policy(conn, book_id, payload, *lines, reverses_entry_id.has_value())
              : prepare_entry_with_reference_policy(conn, book_id, payload, reverses_entry_id.has_value());
    if (lines) std::vector<EntryLineInput>().swap(*lines);
    std::string number;
    if (entry.document_number) {
        ensure_document_number_available(conn, book_id, *entry.document_number);
        number = *entry.document_number;
    } else {
        number = next_document_number(conn, book_id);
    }
    const std::string posted_at = now_or_internal();
    std::optional<EntrySearchText> search_text;
    WrittenEntry written{
        insert_entry_record(conn, entry, headers, "posted", number, number, reverses_entry_id, posted_at, &search_text)};
    written.search_text = std::move(search_text);
    written.read_back = !links_read_as_written(entry);
    if (!written.read_back) {
        written.rows.attachment_ids = entry.attachment_ids;
        written.rows.external_doc_ids = entry.external_doc_ids;
        std::sort(written.rows.lines.begin(), written.rows.lines.end(),
                  [](const JournalLineRow& a, const JournalLineRow& b) { return a.line_no < b.line_no; });
    }
    return written;
}

// Keeps the search text of the entry just written, from its rows when they are known.
void keep_written_entry_search_text(db::Connection& conn, std::string_view book_id, const WrittenEntry& written) {
    if (written.read_back)
        keep_entry_search_text(conn, book_id, written.id());
    else if (written.search_text)
        keep_entry_search_text_of_rows(conn, written.rows, *written.search_text);
    else
        keep_entry_search_text_of_rows(conn, written.rows);
}

}  // namespace

JournalEntry create_posted_entry(db::Connection& conn, std::string_view book_id, const nlohmann::json& payload,
                                 const HeaderList& headers, const std::optional<std::string>& reverses_entry_id) {
    const std::string id = insert_posted_entry(conn, book_id, payload, headers, reverses_entry_id).id();
    JournalEntry created = get_entry_from_conn(conn, book_id, id);
    keep_entry_search_text(conn, created);
    return created;
}

std::string create_posted_entry_id(db::Connection& conn, std::string_view book_id, const nlohmann::json& payload,
                                   const HeaderList& headers) {
    const WrittenEntry written = insert_posted_entry(conn, book_id, payload, headers, std::nullopt);
    keep_written_entry_search_text(conn, book_id, written);
    return written.id();
}

std::string create_posted_entry_id(db::Connection& conn, std::string_view book_id, const nlohmann::json& payload,
                                   std::vector<EntryLineInput> lines, const HeaderList& headers) {
    const WrittenEntry written = insert_posted_entry(conn, book_id, payload, headers, std::nullopt, &lines);
    keep_written_entry_search_text(conn, book_id, written);
    return written.id();
}

namespace {

// Prepares and inserts the draft and keeps its search text; returns its rows as the reader
// would read them.
JournalEntryRows insert_draft_entry(db::Connection& conn, std::string_view book_id, const nlohmann::json& payload,
                                    const HeaderList& headers) {
    PreparedEntry entry = prepare_entry_with_reference_policy(conn, book_id, payload, false);
    if (entry.document_number) ensure_document_number_available(conn, book_id, *entry.document_number);
    JournalEntryRows rows = insert_entry_record(conn, entry, headers, "draft", std::nullopt, entry.document_number,
                                                std::nullopt, std::nullopt);
    if (entry.attachment_ids.empty() && entry.external_doc_ids.empty()) {
        std::sort(rows.lines.begin(), rows.lines.end(),
                  [](const JournalLineRow& a, const JournalLineRow& b) { return a.line_no < b.line_no; });
    } else {
        // The links are read in the order of their random ids.
        rows = get_entry_rows_from_conn(conn, book_id, *rows.columns[0]);
    }
    keep_entry_search_text_of_rows(conn, rows);
    return rows;
}

}  // namespace

JournalEntry create_draft_entry(db::Connection& conn, std::string_view book_id, const nlohmann::json& payload,
                                const HeaderList& headers) {
    JournalEntryRows rows = insert_draft_entry(conn, book_id, payload, headers);
    const std::string id = *rows.columns[0];
    JournalEntry created = journal_entry_from_rows(std::move(rows));
    write_audit(conn, std::string(book_id), "journal_entry", id, "create_draft", headers, std::nullopt, created);
    return created;
}

std::string create_draft_entry_text(db::Connection& conn, std::string_view book_id, const nlohmann::json& payload,
                                    const HeaderList& headers) {
    const JournalEntryRows rows = insert_draft_entry(conn, book_id, payload, headers);
    std::string text = journal_entry_text(rows);
    write_audit(conn, std::string(book_id), "journal_entry", *rows.columns[0], "create_draft", headers, std::nullopt,
                AuditState::written(text));
    return text;
}

JournalEntry update_draft_entry(db::Connection& conn, std::string_view book_id, std::string_view entry_id,
                                const nlohmann::json& payload, const HeaderList& headers) {
    JournalEntry before = get_entry_from_conn(conn, book_id, entry_id);
    if (string_member_or(before, "status") != "draft")
        throw ApiError::bad_request("ENTRY_UPDATE_NOT_ALLOWED", "only draft journal entries can be edited");
    if (string_member_or(before, "source_type") == kOpeningBalanceSourceType)
        throw ApiError::bad_request("ENTRY_UPDATE_NOT_ALLOWED",
                                    "opening balance entries must be recreated through the opening balances workflow");
    PreparedEntry entry = prepare_entry_with_reference_policy(conn, book_id, payload, false);
    if (entry.document_number) ensure_document_number_available(conn, book_id, *entry.document_number, entry_id);
    const std::string now = now_or_internal();
    try {
        auto& update = conn.cached(R"(
            UPDATE journal_entries
            SET transaction_date = ?1, posting_date = ?2, policy_id = ?3, source_ref = ?4, source_type = ?5,
                document_number = ?6, description = ?7, request_id = ?8, agent_id = ?9, updated_at = ?10
            WHERE id = ?11 AND book_id = ?12)");
        update.bind_all(entry.transaction_date, entry.posting_date, entry.policy_id, entry.source_ref,
                        entry.source_type, entry.document_number, entry.description, request_id(headers),
                        agent_id(headers), now, entry_id, book_id);
        update.run();
        update.reset();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    replace_entry_lines(conn, entry_id, entry);
    // A payload without attachment_ids leaves the evidence linked to the draft alone; any
    // list, [] included, replaces it.
    replace_entry_document_links(conn, entry_id, entry,
                                 payload_field(payload, "attachment_ids") ? AttachmentLinks::replace
                                                                          : AttachmentLinks::keep);
    JournalEntry after = get_entry_from_conn(conn, book_id, entry_id);
    keep_entry_search_text(conn, after);
    write_audit(conn, std::string(book_id), "journal_entry", std::string(entry_id), "update_draft", headers, before,
                after);
    return after;
}

}  // namespace corvane
