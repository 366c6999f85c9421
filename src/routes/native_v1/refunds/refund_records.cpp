/*
 * Reads refunds of either side from SQL and shapes them as JSON. The select list and the row keys
 * form a pair matched by position: column i of the query is stored under key i. A single read
 * fetches the row and then passes it through the same completion steps that take a whole list. The
 * texts that differ by side are built once, kept in statics and picked by the address of the side
 * descriptor.
 */
#include "routes/native_v1/refunds/refund_records.h"

#include <array>
#include <string>

#include "error/api_error.h"
#include "routes/native_v1/attachments/document_link_fields.h"
#include "routes/native_v1/document_lines/document_source_lines.h"
#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/tax_engine/document_tax_summaries.h"

namespace corvane {

using nlohmann::json;

namespace refund_records {

// Fifteen columns come from the refund table and two from the party table. A new column must go
// into select_list_of, row_keys and this count together: a key too many does not compile, but a
// key too few leaves an empty name at the end of the array.
constexpr size_t kRowKeyCount = 17;

// The row keys in the order the refund query selects them.
std::array<std::string_view, kRowKeyCount> row_keys(const RefundSide& side) {
    return {"id",
            "book_id",
            side.document->party_column,
            "journal_entry_id",
            "funding_account_id",
            "refund_account_id",
            "refund_mode",
            side.document->numbering.number_column,
            "refund_date",
            "currency",
            "amount_total",
            "status",
            "description",
            "created_at",
            "updated_at",
            side.party_code_key,
            side.party_name_key};
}

// Built on the first call and kept until the program ends, so references and spans to it stay
// valid.
const std::array<std::string_view, kRowKeyCount>& customer_row_keys() {
    static const auto keys = row_keys(customer_refund_side());
    return keys;
}

const std::array<std::string_view, kRowKeyCount>& vendor_row_keys() {
    static const auto keys = row_keys(vendor_refund_side());
    return keys;
}

const std::array<std::string_view, kRowKeyCount>& keys_of(const RefundSide& side) {
    // The side is recognised by address, not by content. Only the object that vendor_refund_side()
    // returns selects the vendor keys; a copy of it would be given the customer ones.
    return &side == &vendor_refund_side() ? vendor_row_keys() : customer_row_keys();
}

// The names come from the fixed side descriptor, never from a request.
std::string select_list_of(const RefundSide& side) {
    return "r.id, r.book_id, r." + quote_sql_identifier(side.document->party_column) +
           ", r.journal_entry_id, r.funding_account_id, r.refund_account_id, r.refund_mode, r." +
           quote_sql_identifier(side.document->numbering.number_column) +
           ", r.refund_date, r.currency, r.amount_total, r.status, r.description, r.created_at, r.updated_at, "
           "p.code, p.name";
}

// The join is an inner one, so a refund whose party row is missing yields no row and reads as not
// found.
std::string from_clause_of(const RefundSide& side) {
    return quote_sql_identifier(side.document->numbering.table) + " r JOIN " + quote_sql_identifier(side.party_table) +
           " p ON p.id = r." + quote_sql_identifier(side.document->party_column);
}

// "SELECT ... FROM {table} r JOIN {parties} p ON p.id = r.{party}".
std::string select_from(const RefundSide& side) {
    return "SELECT " + refund_select_list(side) + " FROM " + refund_from_clause(side);
}

json read_refund_row(db::Connection& conn, const RefundSide& side, std::string_view book_id,
                     std::string_view refund_id) {
    // Both ids must match, so a refund of another book gets the same not-found answer as an
    // unknown id.
    const std::string sql = select_from(side) + " WHERE r.id = ?1 AND r.book_id = ?2";
    try {
        db::Statement& select = conn.cached(sql);
        select.bind(1, refund_id).bind(2, book_id);
        if (!select.step()) {
            // The statement belongs to the connection's cache and outlives this call, so it is
            // reset before the throw as well as after a successful read.
            select.reset();
            throw ApiError::not_found(document_code(*side.document, "NOT_FOUND"),
                                      std::string(side.document->word) + " not found");
        }
        // The JSON is built before the reset, because the column texts can only be read while the
        // statement stands on its row.
        json refund = refund_to_json(side, select);
        select.reset();
        return refund;
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
}

}  // namespace refund_records

json refund_to_json(const RefundSide& side, const db::Statement& row) {
    json refund = json::object();
    const auto& keys = refund_records::keys_of(side);
    for (size_t i = 0; i < keys.size(); ++i) {
        // Each column is read as text, so amount_total reaches the JSON as a string and not as a
        // number.
        const std::optional<std::string> value = row.column_optional_text(static_cast<int>(i));
        refund[std::string(keys[i])] = value ? json(*value) : json(nullptr);
    }
    return refund;
}

json customer_refund_to_json(const db::Statement& row) { return refund_to_json(customer_refund_side(), row); }
json vendor_refund_to_json(const db::Statement& row) { return refund_to_json(vendor_refund_side(), row); }

json get_refund(db::Connection& conn, const RefundSide& side, std::string_view book_id, std::string_view refund_id) {
    std::vector<json> refunds{refund_records::read_refund_row(conn, side, book_id, refund_id)};
    enrich_refunds(conn, side, book_id, refunds);
    // The read above throws when there is no row, so the list holds exactly one refund here.
    return std::move(refunds.front());
}

json get_customer_refund(db::Connection& conn, std::string_view book_id, std::string_view refund_id) {
    return get_refund(conn, customer_refund_side(), book_id, refund_id);
}

json get_vendor_refund(db::Connection& conn, std::string_view book_id, std::string_view refund_id) {
    return get_refund(conn, vendor_refund_side(), book_id, refund_id);
}

void enrich_refunds(db::Connection& conn, const RefundSide& side, std::string_view book_id,
                    std::vector<json>& refunds) {
    // The steps change the refunds in place and run on the caller's connection. Only the source
    // lines depend on the side, through its direction.
    attach_document_tax_fields(conn, book_id, refunds);
    attach_document_attachment_fields(conn, book_id, refunds);
    attach_conditional_document_source_lines(conn, book_id, refunds, side.document->direction);
}

const std::string& refund_select_list(const RefundSide& side) {
    // The first call builds the texts of both sides, whichever is asked for; later calls only
    // choose between them.
    static const std::string customer = refund_records::select_list_of(customer_refund_side());
    static const std::string vendor = refund_records::select_list_of(vendor_refund_side());
    return &side == &vendor_refund_side() ? vendor : customer;
}

const std::string& refund_from_clause(const RefundSide& side) {
    static const std::string customer = refund_records::from_clause_of(customer_refund_side());
    static const std::string vendor = refund_records::from_clause_of(vendor_refund_side());
    return &side == &vendor_refund_side() ? vendor : customer;
}

// The span views a static array, so the caller may keep it.
std::span<const std::string_view> refund_row_members(const RefundSide& side) { return refund_records::keys_of(side); }

}  // namespace corvane
