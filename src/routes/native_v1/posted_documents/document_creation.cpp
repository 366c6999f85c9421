#include "routes/native_v1/posted_documents/document_creation.h"

#include "crypto/crypto.h"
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
#include "routes/native_v1/posted_documents/document_entry_layout.h"
#include "routes/native_v1/request_frame/dates.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "text/ascii.h"

namespace corvane {

namespace posted_document_creation {

// The request's posting date when it is a non-blank string, else the document date.
std::string posting_date_or(const nlohmann::json& payload, const std::string& document_date) {
    const nlohmann::json* value = payload_field(payload, "posting_date");
    if (value != nullptr && value->is_string()) {
        const std::string_view trimmed = trim_white_space(value->get_ref<const std::string&>());
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return document_date;
}

std::optional<std::string> explicit_status(const nlohmann::json& payload) {
    const nlohmann::json* value = payload_field(payload, "status");
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace posted_document_creation

PostedDocumentOpening open_posted_document(db::Connection& conn, const PostedDocumentKind& kind,
                                           std::string_view book_id, const nlohmann::json& request) {
    const CounterpartyKind& party = counterparty_kind(kind.party);
    PostedDocumentOpening opening;
    opening.party_id = required_string(request, party.party_id_key);
    ensure_party_exists(conn, kind.party, book_id, opening.party_id);
    opening.payload = counterparty_payload_with_defaults(conn, party, book_id, request);
    if (payload_field(opening.payload, kind.numbering.number_column) != nullptr)
        throw validation_failed(std::string(kind.numbering.number_column) + " is system-generated and must be omitted",
                                std::string(kind.numbering.number_column));
    opening.number = resolve_document_number(conn, book_id, kind.numbering);
    return opening;
}

void insert_posted_document_row(db::Connection& conn, const PostedDocumentKind& kind, const PostedDocumentRow& row) {
    // Table and column names come from the kind's fixed descriptor, never from a request.
    const std::string sql =
        "INSERT INTO " + quote_sql_identifier(kind.numbering.table) + " (id, book_id, " +
        quote_sql_identifier(kind.party_column) + ", journal_entry_id, " + quote_sql_identifier(kind.control_column) +
        ", " + quote_sql_identifier(kind.numbering.number_column) + ", " + quote_sql_identifier(kind.date_column) +
        ", " + quote_sql_identifier(kind.due_column) +
        ", currency, amount_total, amount_due, status, description, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";
    try {
        db::Statement& insert = conn.cached(sql);
        insert.bind(1, row.id).bind(2, row.book_id).bind(3, row.party_id).bind(4, row.journal_entry_id);
        insert.bind(5, row.control_account_id).bind(6, row.number).bind(7, row.document_date).bind(8, row.due_date);
        insert.bind(9, row.currency).bind(10, decimal_to_scale_text(row.amount_total, kMoneyPlaces));
        insert.bind(11, decimal_to_scale_text(row.amount_due, kMoneyPlaces)).bind(12, row.status);
        insert.bind(13, row.description).bind(14, row.created_at).bind(15, row.created_at);
        insert.step();
        insert.reset();
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
}

nlohmann::json create_posted_document_in_tx(db::Connection& conn, const PostedDocumentKind& kind,
                                            std::string_view book_id, const HeaderList& headers,
                                            const nlohmann::json& request, const CallerCheckStep& check_caller) {
    using namespace posted_document_creation;
    ensure_book_exists(conn, book_id);
    check_caller();
    const PostedDocumentOpening opening = open_posted_document(conn, kind, book_id, request);
    const std::string& party_id = opening.party_id;
    const nlohmann::json& payload = opening.payload;
    const std::string& number = opening.number;

    const std::string document_date = required_date(payload, kind.date_column);
    const std::string due_date = required_date(payload, kind.due_column);
    if (due_date < document_date)
        throw validation_failed(std::string(kind.due_column) + " must be on or after " + std::string(kind.date_column),
                                std::string(kind.due_column));
    const std::string currency = ascii_upper(required_string(payload, "currency"));
    const PolicyInfo policy = effective_policy_info(conn, book_id, document_date);
    const Decimal exchange_rate = resolve_exchange_rate(payload, currency, policy);
    const std::string control_account = resolve_typed_account(
        conn, book_id, headers, optional_string(payload, kind.control_column), kind.control_column, kind.control_account);
    const std::string business_account = resolve_typed_account(
        conn, book_id, headers, optional_string(payload, kind.business_field), kind.business_field, kind.business_account);

    std::vector<DocumentInputLine> lines = resolve_document_input_lines(
        conn, book_id, parse_document_input_lines(conn, book_id, payload, kind.direction, policy.tax_mode), "lines",
        *kind.line_accounts, business_account, policy.tax_mode);
    const DocumentStockPlan plan =
        plan_document_stock(conn, book_id, lines, kind.stock_out, "lines", fill_number(kind.stock_reason, number),
                            exchange_rate);

    const DocumentLineTotals totals = document_line_totals(lines);
    const Decimal amount_due =
        optional_decimal(payload_field(payload, "amount_due"), "amount_due").value_or(totals.gross);
    validate_remaining_balance(totals.gross, amount_due, "amount_due");
    if (amount_due.round_dp(kMoneyPlaces) != totals.gross)
        throw validation_failed(std::string(kind.full_due_message), "amount_due");
    const std::string status = derive_open_item_status(totals.gross, amount_due, explicit_status(payload),
                                                       kind.create_statuses, kind.default_status, "status");

    const std::string posting_date = checked_date(posting_date_or(payload, document_date), "posting_date");
    if (posting_date < document_date)
        throw validation_failed("posting_date must be on or after " + std::string(kind.date_column), "posting_date");
    const std::optional<std::string> description = optional_string(payload, "description");
    const nlohmann::json* attachments = payload_field(payload, "attachment_ids");

    const DocumentEntryLayout layout{control_account, currency, exchange_rate, totals.gross, policy.functional_currency};
    const nlohmann::json entry = create_posted_entry(
        conn, book_id,
        document_entry_payload(kind, document_date, posting_date, number,
                               document_entry_description(kind, description, lines, number),
                               attachments ? *attachments : nlohmann::json::array(),
                               build_document_entry_lines(kind, layout, lines, plan)),
        headers);
    const std::optional<std::string> entry_id = document_string(entry, "id");
    if (!entry_id) throw ApiError::internal(std::string(kind.word) + " journal entry id missing");
    apply_document_stock(conn, book_id, *entry_id, document_date, posting_date, plan);

    PostedDocumentRow row{crypto::uuid_v4(), std::string(book_id), party_id, *entry_id, control_account, number,
                          document_date, due_date, currency, totals.amount_total, amount_due, status, description,
                          now_or_internal()};
    insert_posted_document_row(conn, kind, row);
    persist_document_source_lines(conn, book_id, kind.word, row.id, *entry_id, lines);
    nlohmann::json document = kind.read(conn, book_id, row.id);
    write_audit(conn, std::string(book_id), kind.word, row.id, "create", headers, std::nullopt, document);
    return document;
}

}  // namespace corvane
