/*
 * Turns one row of the customers or vendors table into the JSON the rest of the folder works with,
 * and holds the two constant descriptors that tell the twins apart. A read starts from a kind,
 * takes that kind's SELECT, and builds the object by column name from the row, so the one routine
 * serves both tables. Lookups match on party id and book id together, which makes a party of
 * another book look the same as one that does not exist. ensure_party_exists is the lighter check,
 * for callers that need no JSON.
 */
#include "routes/native_v1/customers_vendors/counterparty_records.h"

#include <array>

#include "error/api_error.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"

namespace corvane {

using nlohmann::json;

namespace {

// merge_counterparty walks these rows in order and repoints each table. All four counts go into
// its audit record, but only the rows flagged true also reach the answer: 3 invoices and 2 refunds
// moved give an answer with updated_invoice_count 3 and updated_receipt_count 0, and no refund
// count.
constexpr PartyDocumentTable kCustomerDocuments[] = {
    {"invoices", "updated_invoice_count", true},
    {"receipts", "updated_receipt_count", true},
    {"sales_receipts", "updated_sales_receipt_count", false},
    {"customer_refunds", "updated_customer_refund_count", false},
};

constexpr PartyDocumentTable kVendorDocuments[] = {
    {"bills", "updated_bill_count", true},
    {"payments", "updated_payment_count", true},
    {"purchase_receipts", "updated_purchase_receipt_count", false},
    {"expenses", "updated_expense_count", false},
    {"vendor_refunds", "updated_vendor_refund_count", false},
};

// The values are positional and nearly all are string views, so two swapped neighbours would still
// compile. Keep them in the field order of CounterpartyKind.
constexpr CounterpartyKind kCustomer{
    PartyKind::customer,
    NameKeyTable::Customers,
    "customers",
    "customer",
    "CUST",
    "customer_code",
    "CUSTOMER_CODE_EXISTS",
    "CUSTOMER_NAME_EXISTS",
    "CUSTOMER_NOT_FOUND",
    "CUSTOMER_ACTION_NOT_FOUND",
    "CUSTOMER_MERGE_SELF",
    "customer_target",
    "customer_id",
    "default_ar_account_id",
    "asset",
    "liability",
    "ar_account_id",
    kCustomerDocuments,
};

// The account types mirror the customer's: the control account is a liability here and the
// unapplied one an asset.
constexpr CounterpartyKind kVendor{
    PartyKind::vendor,
    NameKeyTable::Vendors,
    "vendors",
    "vendor",
    "VEND",
    "vendor_code",
    "VENDOR_CODE_EXISTS",
    "VENDOR_NAME_EXISTS",
    "VENDOR_NOT_FOUND",
    "VENDOR_ACTION_NOT_FOUND",
    "VENDOR_MERGE_SELF",
    "vendor_target",
    "vendor_id",
    "default_ap_account_id",
    "liability",
    "asset",
    "ap_account_id",
    kVendorDocuments,
};

// The text columns shown as they are stored; the control account column is the kind's own.
constexpr std::array<std::string_view, 7> kRequiredColumns{"id",     "book_id",    "code",      "name",
                                                           "status", "created_at", "updated_at"};
constexpr std::array<std::string_view, 11> kNullableColumns{
    "email",        "tax_id",      "payment_terms", "default_currency", "address_line1",
    "address_line2", "city",       "region",        "postal_code",      "country",
    "default_unapplied_account_id"};

// Both statements are whole literals, so the returned view stays valid for the life of the
// program. The id is ?1 and the book ?2, the order in which get_counterparty passes them.
std::string_view select_one_sql(const CounterpartyKind& kind) {
    return kind.kind == PartyKind::customer ? "SELECT * FROM customers WHERE id = ?1 AND book_id = ?2"
                                            : "SELECT * FROM vendors WHERE id = ?1 AND book_id = ?2";
}

std::string_view exists_sql(const CounterpartyKind& kind) {
    return kind.kind == PartyKind::customer ? "SELECT id FROM customers WHERE id = ?1 AND book_id = ?2"
                                            : "SELECT id FROM vendors WHERE id = ?1 AND book_id = ?2";
}

json nullable_text(const db::Statement& row, int col) {
    if (row.is_null(col)) return nullptr;
    return row.column_text(col);
}

// Dimension links are shown as stored; whatever is not a JSON array shows as none.
json stored_dimension_links(const db::Statement& row, int col) {
    // The false argument turns parse exceptions off: malformed text gives a discarded value, for
    // which is_array() is false, so it falls through to the empty array just as an object or a
    // number does.
    if (!row.is_null(col)) {
        json parsed = json::parse(row.column_text(col), nullptr, false);
        if (parsed.is_array()) return parsed;
    }
    return json::array();
}

}  // namespace

// The reference is to a constant with static lifetime, so handlers and lambdas may keep it.
const CounterpartyKind& counterparty_kind(PartyKind kind) { return kind == PartyKind::customer ? kCustomer : kVendor; }

// The kind must be that of the table the row came from, because the control account column is
// looked up under the kind's own name, which the other table lacks.
json counterparty_to_json(const CounterpartyKind& kind, const SqlRow& row) {
    const db::Statement& statement = row.statement();
    json object = json::object();
    for (std::string_view column : kRequiredColumns) {
        const int col = row.index(column);
        // Checked before the text is read, so a damaged row is an error and not a party with a
        // blank id or name.
        if (statement.is_null(col)) throw db::DbError(1, "NULL in required column " + std::string(column));
        object[std::string(column)] = statement.column_text(col);
    }
    for (std::string_view column : kNullableColumns) object[std::string(column)] = nullable_text(statement, row.index(column));
    object[std::string(kind.control_field)] = nullable_text(statement, row.index(kind.control_field));
    object["default_dimensions"] = stored_dimension_links(statement, row.index("default_dimensions_json"));
    return object;
}

json customer_to_json(const db::Statement& row) { return counterparty_to_json(kCustomer, SqlRow(row)); }

json vendor_to_json(const db::Statement& row) { return counterparty_to_json(kVendor, SqlRow(row)); }

json get_counterparty(db::Connection& conn, const CounterpartyKind& kind, std::string_view book_id,
                      std::string_view party_id) {
    auto party = read_json_row(
        conn, select_one_sql(kind), [&](const db::Statement& row) { return counterparty_to_json(kind, SqlRow(row)); },
        party_id, book_id);
    if (!party) throw ApiError::not_found(std::string(kind.not_found), std::string(kind.word) + " not found");
    // The move is spelled out because a dereferenced optional is not moved implicitly on return;
    // without it the whole object would be copied.
    return std::move(*party);
}

json get_customer(db::Connection& conn, std::string_view book_id, std::string_view customer_id) {
    return get_counterparty(conn, kCustomer, book_id, customer_id);
}

json get_vendor(db::Connection& conn, std::string_view book_id, std::string_view vendor_id) {
    return get_counterparty(conn, kVendor, book_id, vendor_id);
}

void ensure_party_exists(db::Connection& conn, PartyKind kind, std::string_view book_id, std::string_view party_id) {
    const CounterpartyKind& party = counterparty_kind(kind);
    bool found;
    try {
        db::Statement& select = conn.cached(exists_sql(party));
        select.bind_all(party_id, book_id);
        found = select.step();
        // A SELECT that stopped on a row stays active in SQLite; the reset ends it, so the cached
        // statement holds no read open and can be bound again.
        select.reset();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    if (!found) throw ApiError::not_found(std::string(party.not_found), "related party not found");
}

}  // namespace corvane
