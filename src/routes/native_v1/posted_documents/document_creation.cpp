/*
 * Creates a posted document in a single pass over the caller's connection: settle the header,
 * build the lines or a balance, post the entry, then store what refers to it. The steps depend on
 * their order. The entry comes before the stock movements and the document row because both carry
 * its id, and the source lines, read-back, search text and audit row follow because they need the
 * stored row. The kind's descriptor decides which columns, dates, modes and callbacks apply, so
 * one flow serves every kind. Two thin entry points share it: one returns the document as JSON,
 * the other returns its written text and can keep the lines out of the JSON tree.
 */
#include "routes/native_v1/posted_documents/document_creation.h"


#include "crypto/crypto.h"
#include "decimal/money.h"
#include "error/api_error.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/book_policies/effective_policy.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/customers_vendors/counterparty_service.h"
#include "routes/native_v1/document_lines/document_source_lines.h"
#include "routes/native_v1/fx_remeasurement/document_exchange_rates.h"
#include "routes/native_v1/journal/entry_writer.h"
#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/posted_documents/document_accounts.h"
#include "routes/native_v1/posted_documents/document_entry_layout.h"
#include "routes/native_v1/posted_documents/document_modes.h"
#include "routes/native_v1/posted_documents/document_search_text.h"
#include "routes/native_v1/request_frame/canonical_json.h"
#include "routes/native_v1/request_frame/dates.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "text/ascii.h"

namespace corvane {

namespace posted_document_creation {

// The request's posting date when it is a non-blank string, else the document date.
std::string posting_date_or(const nlohmann::json& payload, const std::string& document_date) {
    // An absent or non-string value is passed over without a refusal. A text such as " 2024-03-05
    // " is returned without its surrounding blanks.
    const nlohmann::json* value = payload_field(payload, "posting_date");
    if (value != nullptr && value->is_string()) {
        const std::string_view trimmed = trim_white_space(value->get_ref<const std::string&>());
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return document_date;
}

// The posting date, on or after the document date.
std::string checked_posting_date(const PostedDocumentKind& kind, const nlohmann::json& payload,
                                 const std::string& document_date) {
    // The fallback goes through checked_date as well, so both sources meet the same check before
    // the comparison.
    const std::string posting_date = checked_date(posting_date_or(payload, document_date), "posting_date");
    // This compares text, which follows the calendar only for zero-padded year-month-day dates:
    // "2024-03-05" sorts before "2024-03-10". Equal dates pass.
    if (posting_date < document_date)
        throw validation_failed("posting_date must be on or after " + std::string(kind.date_column), "posting_date");
    return posting_date;
}

// Gives the request's status exactly as sent, neither trimmed nor checked. An absent or non-string
// value counts as no status at all, leaving the choice to derive_open_item_status.
std::optional<std::string> explicit_status(const nlohmann::json& payload) {
    const nlohmann::json* value = payload_field(payload, "status");
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace posted_document_creation

// Takes the request by value so that its lines can be moved rather than copied. The number is
// drawn last, so a request refused for its party or for carrying a number never reaches the
// sequence.
PostedDocumentOpening open_posted_document(db::Connection& conn, const PostedDocumentKind& kind,
                                           std::string_view book_id, nlohmann::json request) {
    const CounterpartyKind& party = counterparty_kind(kind.party);
    PostedDocumentOpening opening;
    // Read from the raw request, before any defaults are filled in, because the party must be
    // known to exist before its defaults are asked for.
    opening.party_id = required_string(request, party.party_id_key);
    ensure_party_exists(conn, kind.party, book_id, opening.party_id);
    if (kind.party_defaults) {
        // The defaults are filled into a copy of the document's own members; its lines are
        // moved across, so that a large document is held once.
        std::optional<nlohmann::json> lines;
        // On a JSON value that is not an object, find returns end(), so the lookup does no harm
        // before is_object is tested.
        if (auto found = request.find("lines"); request.is_object() && found != request.end()) {
            lines = std::move(*found);
            // Moving the value out leaves a null under the key. Without the erase, the defaults
            // step would be handed "lines": null.
            request.erase(found);
        }
        opening.payload = counterparty_payload_with_defaults(conn, party, book_id, request);
        // Put back only when the request had the key, so a request without lines still looks that
        // way to the later steps.
        if (lines) opening.payload["lines"] = std::move(*lines);
    } else {
        opening.payload = std::move(request);
    }
    // Checked after the defaults are in, so a number arriving by either way is refused.
    if (payload_field(opening.payload, kind.numbering.number_column) != nullptr)
        throw validation_failed(std::string(kind.numbering.number_column) + " is system-generated and must be omitted",
                                std::string(kind.numbering.number_column));
    opening.number = resolve_document_number(conn, book_id, kind.numbering);
    return opening;
}

// Builds one insert from the kind's descriptor. The columns present depend on the kind alone,
// never on the row's values, so each kind produces the same SQL text every time and the cached
// statement can be shared.
void insert_posted_document_row(db::Connection& conn, const PostedDocumentKind& kind, const PostedDocumentRow& row) {
    // Table and column names come from the kind's fixed descriptor, never from a request.
    std::vector<std::pair<std::string_view, std::optional<std::string>>> columns = {
        {"id", row.id},
        {"book_id", row.book_id},
        {kind.party_column, row.party_id},
        {"journal_entry_id", row.journal_entry_id},
        {kind.control_column, row.control_account_id},
        {kind.numbering.number_column, row.number},
        {kind.date_column, row.document_date},
        {"currency", row.currency},
        {"amount_total", money_text(row.amount_total, row.places)},
        {"status", row.status},
        {"description", row.description},
        {"created_at", row.created_at},
        {"updated_at", row.created_at}};
    if (!kind.due_column.empty()) columns.emplace_back(kind.due_column, row.due_date);
    if (kind.has_amount_due) columns.emplace_back("amount_due", money_text(row.amount_due, row.places));
    if (!kind.rate_column.empty()) columns.emplace_back(kind.rate_column, decimal_to_text(row.exchange_rate));
    if (kind.modes) {
        columns.emplace_back(kind.modes->column, row.mode);
        columns.emplace_back(kind.modes->account_column, row.balance_account_id);
    }
    // The ids are stored as JSON array text: two ids give ["a","b"], and none gives [].
    if (!kind.linked_column.empty()) columns.emplace_back(kind.linked_column, nlohmann::json(row.linked_ids).dump());
    std::string names, places;
    // Placeholders are numbered from 1 in step with the columns: three columns give "?1, ?2, ?3".
    // The bind loop below uses the same i + 1, so the two loops must walk the list in the same
    // order.
    for (size_t i = 0; i < columns.size(); ++i) {
        names += (i ? ", " : "") + quote_sql_identifier(columns[i].first);
        places += (i ? ", ?" : "?") + std::to_string(i + 1);
    }
    const std::string sql =
        "INSERT INTO " + quote_sql_identifier(kind.numbering.table) + " (" + names + ") VALUES (" + places + ")";
    try {
        db::Statement& insert = conn.cached(sql);
        for (size_t i = 0; i < columns.size(); ++i) insert.bind(static_cast<int>(i + 1), columns[i].second);
        insert.step();
        // The statement stays with the connection for the next insert, so it is reset once it has
        // run.
        insert.reset();
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
}

namespace {

// The document created, and its text when `text` is given (the audit row then holds it).
nlohmann::json create_posted_document(db::Connection& conn, const PostedDocumentKind& kind, std::string_view book_id,
                                      const HeaderList& headers, nlohmann::json request,
                                      const CallerCheckStep& check_caller, std::string* text) {
    using namespace posted_document_creation;
    ensure_book_exists(conn, book_id);
    // Runs before the party is looked up, so a refused caller gets no answer that depends on the
    // book's parties.
    check_caller();
    PostedDocumentOpening opening = open_posted_document(conn, kind, book_id, std::move(request));
    // These three are references into `opening`. The later erase of "lines" shows through
    // `payload` too, so no step after it can read the request's lines there.
    const std::string& party_id = opening.party_id;
    const nlohmann::json& payload = opening.payload;
    const std::string& number = opening.number;

    const std::string document_date = required_date(payload, kind.date_column);
    std::string due_date;
    if (!kind.due_column.empty()) {
        due_date = required_date(payload, kind.due_column);
        // A due date equal to the document date passes. Like the posting date check, this compares
        // text.
        if (due_date < document_date)
            throw validation_failed(
                std::string(kind.due_column) + " must be on or after " + std::string(kind.date_column),
                std::string(kind.due_column));
    }
    // Upper-cased before its first use, so "eur" and "EUR" lead to the same rate, places and
    // stored currency.
    const std::string currency = ascii_upper(required_string(payload, "currency"));
    const PolicyInfo policy = effective_policy_info(conn, book_id, document_date);
    const Decimal exchange_rate = resolve_exchange_rate(payload, currency, policy);
    const std::uint32_t places = document_currency_places(policy, currency);
    const std::string control_account =
        resolve_document_control_account(conn, kind, book_id, headers, optional_string(payload, kind.control_column));
    // A kind with modes settles its posting date before it reads what its mode needs.
    std::optional<std::string> posting_date;
    // Whether this is set steers the rest of the flow. With a balance there are no lines, the
    // totals come from its amount, and the row stores the balance mode and account; without one,
    // the document's lines decide.
    std::optional<DocumentBalance> balance;
    if (kind.modes) {
        posting_date = checked_posting_date(kind, payload, document_date);
        balance = creation_balance(conn, kind, book_id, headers, payload, control_account, places);
        if (balance && kind.modes->ensure_balance_held)
            kind.modes->ensure_balance_held(conn, book_id, party_id, currency, balance->amount, places, std::nullopt);
    }
    std::vector<DocumentInputLine> lines;
    if (!balance) {
        std::optional<std::string> business_account;
        if (!kind.business_field.empty())
            business_account = resolve_document_business_account(conn, kind, book_id, headers,
                                                                  optional_string(payload, kind.business_field));
        // Parsing comes first and resolving second, both under the policy's tax mode and the
        // currency's places. The business account stays empty when the kind names no field for it.
        lines = resolve_document_input_lines(
            conn, book_id, parse_document_input_lines(conn, book_id, payload, kind.direction, policy.tax_mode, places),
            "lines", *kind.line_accounts, business_account, policy.tax_mode, places);
        if (kind.check_lines) kind.check_lines(lines);
        // Everything later reads the resolved lines: the request's own need not stay beside them.
        opening.payload.erase("lines");
    }
    std::vector<std::string> linked_ids;
    if (!kind.linked_field.empty())
        linked_ids = optional_string_array(payload_field(payload, kind.linked_field), kind.linked_field);

    // With a balance there are no lines to add up, so its amount stands in for the totals.
    const DocumentLineTotals totals =
        balance ? DocumentLineTotals{balance->amount, balance->amount, ""} : document_line_totals(lines);
    Decimal amount_due;
    // Kinds without an amount due keep this default, and the request's status is not read for
    // them.
    std::string status(kind.default_status);
    if (kind.has_amount_due) {
        // A new document must start fully due. With a gross of 120.00, leaving the field out gives
        // 120.00, sending 120.00 passes, and sending 100.00 is refused.
        amount_due =
            optional_decimal(payload_field(payload, "amount_due"), "amount_due", places).value_or(totals.gross);
        validate_remaining_balance(totals.gross, amount_due, "amount_due");
        if (amount_due != totals.gross)
            throw validation_failed(std::string(kind.full_due_message), "amount_due");
        status = derive_open_item_status(totals.gross, amount_due, explicit_status(payload), kind.create_statuses,
                                         kind.default_status, "status");
    }

    const DocumentEntryLayout layout{control_account, currency, exchange_rate, totals.gross,
                                     policy.functional_currency, balance, policy.scale, places};
    // Without linked documents the stock is planned before the dates are checked, so a
    // stock refusal comes first, unless the kind checks its dates first; a cover needs the
    // posting date.
    std::optional<DocumentPostingPlan> plan;
    // A posting date already settled, as for kinds with modes, also puts the planning off to the
    // second branch below.
    if (!kind.cover_lines && !kind.dates_before_stock && !posting_date)
        plan = plan_document_posting(conn, kind, book_id, layout, lines, number, {});
    if (!posting_date) posting_date = checked_posting_date(kind, payload, document_date);
    const std::optional<std::string> description = optional_string(payload, "description");
    const nlohmann::json* attachments = payload_field(payload, "attachment_ids");
    if (!plan) {
        // The cover stays empty for a kind without cover_lines. Where there is one, linked_ids is
        // moved into the request and must not be read again; the row takes its ids from the plan.
        DocumentLineCover cover;
        if (kind.cover_lines)
            cover = kind.cover_lines(conn, DocumentCoverRequest{book_id, party_id, currency, exchange_rate,
                                                                document_date, *posting_date, &lines, number,
                                                                control_account, std::move(linked_ids), std::nullopt});
        plan = plan_document_posting(conn, kind, book_id, layout, lines, number, std::move(cover));
    }
    // Only the entry's id is needed: the entry read back would be as large as the document.
    // The lines go to the entry as they were built, without a JSON payload of their own.
    const std::string entry_id = create_posted_entry_id(
        conn, book_id,
        document_entry_payload(kind, document_date, *posting_date, number,
                               document_entry_description(kind, description, lines, number),
                               attachments ? *attachments : nlohmann::json::array(), {}),
        std::move(plan->lines), headers);
    apply_document_stock(conn, book_id, entry_id, document_date, *posting_date, plan->stock);

    // Filled by position, so the order must follow the members of PostedDocumentRow. Many
    // neighbours are strings, and swapping two of them would still compile.
    PostedDocumentRow row{crypto::uuid_v4(),
                          std::string(book_id),
                          party_id,
                          entry_id,
                          control_account,
                          number,
                          document_date,
                          due_date,
                          currency,
                          totals.amount_total,
                          amount_due,
                          status,
                          description,
                          now_or_internal(),
                          exchange_rate,
                          plan->linked_ids,
                          std::string(balance ? kBalanceMode : kDocumentMode),
                          balance ? std::optional(balance->account_id) : std::nullopt,
                          places};
    insert_posted_document_row(conn, kind, row);
    // Runs after the insert, so the document row already exists under the id passed on.
    if (kind.sync_links) kind.sync_links(conn, book_id, row.id, {}, row.linked_ids);
    // The answer's text is written from the lines as read, without a tree of them; the lines
    // just stored are those lines, made from the texts bound rather than read again.
    std::vector<DocumentInputLine> read_lines;
    // The lines are handled apart from the document only when the caller wants text and the kind
    // can read that way; otherwise the full JSON document is read.
    const bool apart = text != nullptr && kind.read_apart_from_lines != nullptr;
    std::optional<bool> every_tax_detail_stored;
    std::vector<std::string> tax_detail_texts;
    std::string_view written_entry_id;
    if (apart) {
        std::optional<WrittenSourceLines> written = persist_document_source_lines_as_read(
            conn, book_id, document_entity(kind), row.id, entry_id, kind.direction, std::move(lines));
        // If nothing comes back, read_lines and written_entry_id stay empty, and the check after
        // the read treats nothing as learnt.
        if (written) {
            read_lines = std::move(written->lines);
            every_tax_detail_stored = written->every_tax_detail_stored;
            tax_detail_texts = std::move(written->tax_detail_texts);
            // A view into entry_id, which lives until the function returns.
            written_entry_id = entry_id;
        }
    } else {
        persist_document_source_lines(conn, book_id, document_entity(kind), row.id, entry_id, lines);
    }
    // Stored: a large document's lines need not stay beside its answer.
    std::vector<DocumentInputLine>().swap(lines);
    nlohmann::json document = apart ? kind.read_apart_from_lines(conn, book_id, row.id, read_lines, written_entry_id)
                                    : kind.read(conn, book_id, row.id);
    // What was learnt of the lines written holds only when the read took them as its own.
    if (written_entry_id.empty() || document_string(document, "journal_entry_id") != written_entry_id) {
        every_tax_detail_stored.reset();
        tax_detail_texts.clear();
    }
    // The answer is written while a large document's search text is worked out; the lines
    // are let go before the text is stored.
    keep_document_search_text(conn, kind, book_id, document, apart ? &read_lines : nullptr, every_tax_detail_stored, [&] {
        // Runs inside keep_document_search_text, while read_lines is still filled. The audit row
        // below depends on the text written here.
        if (text == nullptr) return;
        // The texts are used only when there is one for each line: 3 texts for 3 lines are passed
        // on, while 2 texts, or none, give a null pointer.
        const bool texts_known = !tax_detail_texts.empty() && tax_detail_texts.size() == read_lines.size();
        *text = apart ? document_text_with_lines(document, read_lines, texts_known ? &tax_detail_texts : nullptr)
                      : write_json_text(document);
        // Swapping with an empty vector gives the memory back now, where clear() could keep the
        // buffer.
        std::vector<std::string>().swap(tax_detail_texts);
    });
    // The audit row, as large as the answer, is written without the lines beside it.
    std::vector<DocumentInputLine>().swap(read_lines);
    if (text != nullptr)
        write_audit(conn, std::string(book_id), document_entity(kind), row.id, "create", headers, std::nullopt,
                    AuditState::written(*text));
    else
        write_audit(conn, std::string(book_id), document_entity(kind), row.id, "create", headers, std::nullopt,
                    document);
    return document;
}

}  // namespace

nlohmann::json create_posted_document_in_tx(db::Connection& conn, const PostedDocumentKind& kind,
                                            std::string_view book_id, const HeaderList& headers,
                                            nlohmann::json request, const CallerCheckStep& check_caller) {
    // The null text selects the full read and makes the audit row take the JSON document itself.
    return create_posted_document(conn, kind, book_id, headers, std::move(request), check_caller, nullptr);
}

std::string create_posted_document_text_in_tx(db::Connection& conn, const PostedDocumentKind& kind,
                                              std::string_view book_id, const HeaderList& headers,
                                              nlohmann::json request, const CallerCheckStep& check_caller) {
    std::string text;
    // The returned JSON is dropped, since the answer is in `text`, filled before the audit row is
    // written.
    create_posted_document(conn, kind, book_id, headers, std::move(request), check_caller, &text);
    return text;
}

}  // namespace corvane
