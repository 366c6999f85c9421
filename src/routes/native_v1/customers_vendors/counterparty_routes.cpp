// The customer and vendor routes: list, read one, create, patch and merge. Each handler
// of a kind is one line over the shared route of the family.
#include <string>

#include "error/api_error.h"
#include "routes/handlers.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/customers_vendors/counterparty_records.h"
#include "routes/native_v1/customers_vendors/counterparty_service.h"
#include "routes/native_v1/lists/list_query.h"
#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"
#include "state/list_row_counts.h"
#include "routes/native_v1/lists/list_filter_fields.h"

namespace corvane {

using nlohmann::json;

namespace {

using Kind = SqlResourceFieldKind;

constexpr std::string_view kMergeSuffix = ":merge";

// The list reads one table, so its field expressions are bare column names; search runs
// over every member the item shows, the default links by their values.
SqlResourceListSpec party_list_spec(std::string_view control_field, std::string_view dimension_values) {
    // The field list and the search list cover the same twenty members that counterparty_to_json
    // writes. A new column has to be added to both and to the JSON, or the item will show a value
    // that the list can neither filter nor search.
    return SqlResourceListSpec{
        "created_at",
        "id",
        "name",
        {
            {"name", "name", Kind::text, true},
            {"code", "code", Kind::text, true},
            {"status", "status", Kind::text, true},
            {"email", "email", Kind::text, true},
            {"created_at", "created_at", Kind::timestamp, true},
            {"updated_at", "updated_at", Kind::timestamp, true},
            {"address_line1", "address_line1", Kind::text, false},
            {"address_line2", "address_line2", Kind::text, false},
            {"book_id", "book_id", Kind::text, false},
            {"city", "city", Kind::text, false},
            {"country", "country", Kind::text, false},
            {control_field, control_field, Kind::text, false},
            {"default_currency", "default_currency", Kind::text, false},
            {"default_dimensions", dimension_values, Kind::text, false},
            {"default_unapplied_account_id", "default_unapplied_account_id", Kind::text, false},
            {"id", "id", Kind::text, false},
            {"payment_terms", "payment_terms", Kind::text, false},
            {"postal_code", "postal_code", Kind::text, false},
            {"region", "region", Kind::text, false},
            {"tax_id", "tax_id", Kind::text, false},
        },
        {"address_line1", "address_line2", "book_id", "city", "code", "country", "created_at", control_field,
         "default_currency", dimension_values, "default_unapplied_account_id", "email", "id", "name",
         "payment_terms", "postal_code", "region", "status", "tax_id", "updated_at"},
        false,
    };
}

// The scalar values of the stored default links, blank-separated; none when the text is
// no JSON array, as the item then shows an empty array.
constexpr std::string_view kDimensionValues =
    "(SELECT group_concat(j.atom, ' ') FROM json_tree(CASE WHEN json_valid(default_dimensions_json) THEN "
    "CASE WHEN json_type(default_dimensions_json) = 'array' THEN default_dimensions_json END END) j "
    "WHERE j.atom IS NOT NULL)";

// Both specs are built once, on the first call for either kind, and initialisation of function
// statics is thread-safe. They differ only in the control account column, and the returned
// reference holds until the program ends.
const SqlResourceListSpec& list_spec(const CounterpartyKind& kind) {
    static const SqlResourceListSpec customers = party_list_spec(customer_kind().control_field, kDimensionValues);
    static const SqlResourceListSpec vendors = party_list_spec(vendor_kind().control_field, kDimensionValues);
    return kind.kind == PartyKind::customer ? customers : vendors;
}

HttpResponse list_parties(Request& req, const CounterpartyKind& kind) {
    const std::string& book_id = req.param("book_id");
    // Parsed before a connection is borrowed, so reading the query string does not keep one out of
    // the pool.
    const CursorPageQuery query = read_cursor_page_query(req.query);
    db::PooledConnection conn = req.app().connection();
    // The scope check comes before the book lookup, so a caller lacking the scope is turned away
    // without learning whether the book exists.
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    // The book's kept row count spares the first page a count over every party of the book.
    const SqlResourceListSource source{
        "*", kind.table, [&kind](const SqlRow& row) { return counterparty_to_json(kind, row); },
        kept_row_count_of(kind.table, book_id)};
    // The source selects every column because counterparty_to_json looks them up by name. The
    // condition on book_id is what confines the page to one book, and the id travels as a bound
    // value and not as SQL text.
    return json_body_response(200, sql_paginated_resource_list_response(*conn, query, list_spec(kind), source,
                                                                        {"book_id = ?"}, {std::string(book_id)}));
}

HttpResponse get_party_detail(Request& req, const CounterpartyKind& kind) {
    const std::string& book_id = req.param("book_id");
    // The route parameter is named by the kind, customer_target or vendor_target, so the
    // descriptor must agree with the route patterns noted at the handlers below.
    const std::string& target = req.param(kind.target_param);
    // Refused before any database work: the segment carries actions on POST only.
    if (target.find(':') != std::string::npos)
        throw validation_failed("GET " + std::string(kind.word) + " route does not accept action suffix",
                                std::string(kind.target_param));
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    // An unknown id, or one that belongs to another book, leaves here as the kind's 404.
    return json_body_response(200, get_counterparty(*conn, kind, book_id, target));
}

HttpResponse create_party(Request& req, const CounterpartyKind& kind) {
    const std::string& book_id = req.param("book_id");
    // The string names the method, the book and the table, for example "POST
    // /v1/books/b1/vendors", so creates in two books, or of a customer and a vendor in one book,
    // go to the write frame under different strings.
    return idempotent_json_write(req, "POST /v1/books/" + book_id + "/" + std::string(kind.table), Scope::admin,
                                 [&](Tx& tx) -> WriteResult {
                                     // The book is checked first, then the caller, and only then
                                     // is the payload looked at, so a missing book is reported
                                     // ahead of any fault in the body.
                                     ensure_book_exists(tx, book_id);
                                     tx.ensure_caller();
                                     // The service gets the frame's own tx as its connection, so
                                     // the new row and its audit entry are written through the
                                     // same one.
                                     return Created(create_counterparty(tx, kind, book_id, tx.headers(),
                                                                        request_payload(req)));
                                 });
}

HttpResponse patch_party(Request& req, const CounterpartyKind& kind) {
    const std::string& book_id = req.param("book_id");
    const std::string& target = req.param(kind.target_param);
    // Here the string ends in the target, so patches of two parties are told apart as well. The
    // target is not searched for an action suffix: "c1:merge" would be looked up whole, as an id.
    return idempotent_json_write(req, "PATCH /v1/books/" + book_id + "/" + std::string(kind.table) + "/" + target,
                                 Scope::admin, [&](Tx& tx) -> WriteResult {
                                     ensure_book_exists(tx, book_id);
                                     tx.ensure_caller();
                                     // The id comes from the path only; patch_counterparty reads
                                     // none from the payload and never writes the id column.
                                     return Ok(patch_counterparty(tx, kind, book_id, target, tx.headers(),
                                                                  request_payload(req)));
                                 });
}

// ":merge" is the one action; anything else is refused before the write frame, so it
// needs no Idempotency-Key and records nothing.
HttpResponse mutate_party(Request& req, const CounterpartyKind& kind) {
    const std::string& book_id = req.param("book_id");
    const std::string& target = req.param(kind.target_param);
    // One POST route carries both the id and the action in a single segment, so the suffix has to
    // be split off by hand here.
    if (!target.ends_with(kMergeSuffix))
        throw ApiError::not_found(std::string(kind.action_not_found), std::string(kind.word) + " action not found");
    // The check above guarantees that the length does not underflow. "c1:merge" has 8 characters
    // and the suffix 6, which leaves "c1". A target of just ":merge" leaves an empty id, which
    // goes on to the service like any other.
    const std::string survivor_id = target.substr(0, target.size() - kMergeSuffix.size());
    // The full target, suffix included, goes into the string, so it reads as the path the client
    // called.
    return idempotent_json_write(req, "POST /v1/books/" + book_id + "/" + std::string(kind.table) + "/" + target,
                                 Scope::admin, [&](Tx& tx) -> WriteResult {
                                     ensure_book_exists(tx, book_id);
                                     tx.ensure_caller();
                                     // The path names the party that stays; the one to be absorbed
                                     // and deleted is named in the payload. Mixing up the two
                                     // would delete the wrong row.
                                     return Ok(merge_counterparty(tx, kind, book_id, survivor_id, tx.headers(),
                                                                  request_payload(req)));
                                 });
}

}  // namespace

// GET /v1/books/{book_id}/customers
HttpResponse list_customers(Request& req) { return list_parties(req, customer_kind()); }
// GET /v1/books/{book_id}/vendors
HttpResponse list_vendors(Request& req) { return list_parties(req, vendor_kind()); }
// GET /v1/books/{book_id}/customers/{customer_target}
HttpResponse get_customer_detail(Request& req) { return get_party_detail(req, customer_kind()); }
// GET /v1/books/{book_id}/vendors/{vendor_target}
HttpResponse get_vendor_detail(Request& req) { return get_party_detail(req, vendor_kind()); }
// POST /v1/books/{book_id}/customers
HttpResponse create_customer(Request& req) { return create_party(req, customer_kind()); }
// POST /v1/books/{book_id}/vendors
HttpResponse create_vendor(Request& req) { return create_party(req, vendor_kind()); }
// PATCH /v1/books/{book_id}/customers/{customer_target}
HttpResponse patch_customer(Request& req) { return patch_party(req, customer_kind()); }
// PATCH /v1/books/{book_id}/vendors/{vendor_target}
HttpResponse patch_vendor(Request& req) { return patch_party(req, vendor_kind()); }
// POST /v1/books/{book_id}/customers/{customer_target}, the target ending in ":merge"
HttpResponse mutate_customer(Request& req) { return mutate_party(req, customer_kind()); }
// POST /v1/books/{book_id}/vendors/{vendor_target}, the target ending in ":merge"
HttpResponse mutate_vendor(Request& req) { return mutate_party(req, vendor_kind()); }

// Taken from the very spec that list_parties passes to the list query, so the published field
// names follow it when a field is added or dropped.
ListFilterFields customer_list_filter_fields() { return filter_field_names(list_spec(customer_kind())); }
ListFilterFields vendor_list_filter_fields() { return filter_field_names(list_spec(vendor_kind())); }

}  // namespace corvane
