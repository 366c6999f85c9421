// The dimension and dimension value routes: lists, reads, creation and changes.
#include "crypto/crypto.h"
#include "error/api_error.h"
#include "routes/handlers.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/chart_of_accounts/dimension_records.h"
#include "routes/native_v1/chart_of_accounts/dimension_service.h"
#include "routes/native_v1/journal/document_numbering.h"
#include "routes/native_v1/lists/resource_list.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"

namespace corvane {

namespace {

using nlohmann::json;

// The names listed are members that dimension_to_json writes, so renaming a member there means
// renaming it here too. The ids and the applies_to array are left out.
const ResourceListSpec kDimensionListSpec{
    "created_at",
    "code",
    {"code", "name", "kind", "assignment_scope", "status", "active_value_count", "total_value_count", "created_at",
     "updated_at"}};

// Leaves out dimension_code and dimension_name, which are the same on each item when the list
// covers a single dimension.
const ResourceListSpec kDimensionValuesOfDimensionSpec{
    "created_at", "code", {"code", "name", "status", "created_at", "updated_at"}};

// Items here come from many dimensions, so the dimension's code and name are listed beside the
// value's own members.
const ResourceListSpec kBookDimensionValuesSpec{
    "created_at",
    "dimension_code",
    {"dimension_code", "dimension_name", "code", "name", "status", "created_at", "updated_at"}};

// Shared by dimensions and values, on create and on patch. The patch functions call it only when
// the payload has a status, so the "active" passed as the last argument does not replace a stored
// "inactive" on a patch that leaves status out.
std::string optional_record_status(const json& payload) {
    return optional_status(payload, "status", {"active", "inactive"}, "active");
}

// Gives a patch the scopes to write back when the payload has no applies_to. Only a missing or
// non-array member falls back to the default scopes; an empty array stays empty, so a stored text
// that dimension_to_json read as [] is written back as "[]".
std::vector<std::string> current_applies_to(const json& dimension) {
    auto member = dimension.find("applies_to");
    if (member == dimension.end() || !member->is_array()) return default_dimension_scopes();
    std::vector<std::string> scopes;
    for (const json& element : *member)
        if (element.is_string()) scopes.push_back(element.get<std::string>());
    return scopes;
}

// Resets the statement before the answer is used, because a cached statement is shared with later
// callers and the caller here may throw straight after. The row itself cannot be read any more
// once this returns.
bool row_exists(db::Statement& stmt) {
    const bool found = stmt.step();
    stmt.reset();
    return found;
}

// Checks the book and the caller first, then fills the fields one by one, so the first bad field
// in this order decides the error. The insert, its audit entry and the returned JSON all come from
// insert_dimension.
WriteResult create_dimension_work(Tx& tx, const std::string& book_id, const json& payload) {
    ensure_book_exists(tx, book_id);
    tx.ensure_caller();
    const std::optional<std::string> requested_code = optional_present_string(payload, "code");
    DimensionFields fields;
    // The code may be none here, in contrast to the name, which is required. The resolver gets the
    // conflict code and message for a taken code, and the sequence name and "DIM" prefix for the
    // case where none was sent.
    fields.code = resolve_book_scoped_entity_code(tx, "dimensions", "code", book_id, requested_code,
                                                  "DIMENSION_CODE_EXISTS", "code already exists", "dimension_code",
                                                  "DIM");
    fields.name = required_string(payload, "name");
    fields.kind = normalize_dimension_kind_value(optional_string(payload, "kind"));
    fields.applies_to = normalize_dimension_applies_to_values(payload);
    fields.assignment_scope = normalize_dimension_assignment_scope(optional_string(payload, "assignment_scope"));
    fields.status = optional_record_status(payload);
    return Created(insert_dimension(tx, book_id, fields, tx.headers()));
}

// Merges the payload over the stored dimension and writes all editable columns back in one UPDATE.
// Each field goes by its presence in the payload: a field that was sent is validated, one that was
// not keeps the value read into `before`.
WriteResult patch_dimension_work(Tx& tx, const std::string& book_id, const std::string& dimension_id,
                                 const json& payload) {
    ensure_book_exists(tx, book_id);
    tx.ensure_caller();
    // Read before the UPDATE because it serves three purposes: it raises the 404 for an unknown
    // id, supplies the values of unsent fields and is the "before" side of the audit entry.
    const json before = get_dimension(tx, book_id, dimension_id);

    DimensionFields fields;
    if (payload_field(payload, "code")) {
        fields.code = required_string(payload, "code");
        try {
            // Leaves out the dimension's own row, so changing only the case of its code, such as
            // "dept" to "DEPT", is no conflict. Another dimension of the same book with either
            // spelling is one; other books do not count.
            auto& clash = tx.conn().cached(
                "SELECT id FROM dimensions WHERE book_id = ?1 AND lower(code) = lower(?2) AND id != ?3");
            clash.bind_all(book_id, fields.code, dimension_id);
            if (row_exists(clash)) throw ApiError::conflict("DIMENSION_CODE_EXISTS", "code already exists");
        } catch (const db::DbError& e) {
            throw internal_db(e);
        }
    } else {
        fields.code = string_member_or(before, "code");
    }
    fields.name = payload_field(payload, "name") ? required_string(payload, "name") : string_member_or(before, "name");
    // A kind that was sent but yields no choice becomes "custom" through the normaliser; it does
    // not keep the stored kind.
    fields.kind = payload_field(payload, "kind") ? normalize_dimension_kind_value(optional_string(payload, "kind"))
                                                 : string_member_or(before, "kind", "custom");
    // Sent scopes replace the stored ones as a whole. Stored ["sales", "banking"] patched with
    // ["taxes"] becomes ["taxes"].
    fields.applies_to = payload_field(payload, "applies_to") ? normalize_dimension_applies_to_values(payload)
                                                             : current_applies_to(before);
    // Works like kind: a sent scope that yields no choice becomes "line", and only an unsent one
    // keeps what is stored.
    fields.assignment_scope = payload_field(payload, "assignment_scope")
                                  ? normalize_dimension_assignment_scope(optional_string(payload, "assignment_scope"))
                                  : string_member_or(before, "assignment_scope", "line");
    fields.status = payload_field(payload, "status") ? optional_record_status(payload)
                                                     : string_member_or(before, "status", "active");
    const std::string now = now_or_internal();
    const std::string applies_to_text = serialize_dimension_applies_to(fields.applies_to);

    try {
        auto& update = tx.conn().cached(R"(
            UPDATE dimensions SET code = ?3, name = ?4, kind = ?5, applies_to_json = ?6, assignment_scope = ?7,
                                  status = ?8, updated_at = ?9
            WHERE book_id = ?1 AND id = ?2)");
        // The arguments follow the numbers in the SQL, ?1 to ?9 and not the order of the SET list,
        // so the two ids come first although the WHERE clause stands last.
        update.bind_all(book_id, dimension_id, fields.code, fields.name, fields.kind, applies_to_text,
                        fields.assignment_scope, fields.status, now);
        update.run();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    // Reads the row again instead of patching `before`, so the response and the audit entry show
    // what the table now holds, including updated_at and both value counts.
    json after = get_dimension(tx, book_id, dimension_id);
    write_audit(tx, book_id, "dimension", dimension_id, "update", tx.headers(), before, after);
    return Ok(std::move(after));
}

// Adds a value to an existing, active dimension. The dimension is loaded before any payload field
// is looked at, so an unknown or inactive dimension is reported ahead of a bad code or name.
WriteResult create_dimension_value_work(Tx& tx, const std::string& book_id, const std::string& dimension_id,
                                        const json& payload) {
    ensure_book_exists(tx, book_id);
    tx.ensure_caller();
    const json dimension = get_dimension(tx, book_id, dimension_id);
    if (dimension["status"] != "active")
        throw ApiError::bad_request("DIMENSION_INACTIVE", "dimension must be active before adding values");
    // Uniqueness holds within one dimension: two dimensions of a book may both have a value with
    // code "A1". Without a requested code, a number is drawn from the dimension's own sequence.
    const std::string code =
        resolve_dimension_value_code(tx, book_id, dimension_id, optional_present_string(payload, "code"));
    const std::string name = required_string(payload, "name");
    const std::string status = optional_record_status(payload);
    const std::string now = now_or_internal();
    const std::string id = crypto::uuid_v4();
    try {
        // ?7 is used twice, so created_at and updated_at start out equal.
        auto& insert = tx.conn().cached(R"(
            INSERT INTO dimension_values (id, book_id, dimension_id, code, name, status, created_at, updated_at)
            VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7))");
        insert.bind_all(id, book_id, dimension_id, code, name, status, now);
        insert.run();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    // A value just made is named by no line yet.
    json value = load_dimension_value(tx, book_id, id);
    // load_dimension_value leaves this member out; setting it here gives the response the same
    // shape as get_dimension_value without reading the book's journal lines.
    value["tagged_line_count"] = 0;
    write_audit(tx, book_id, "dimension_value", id, "create", tx.headers(), std::nullopt, value);
    return Created(std::move(value));
}

// Changes code, name and status only; a value cannot be moved to another dimension, since the
// UPDATE does not touch dimension_id. Unsent fields keep what `before` holds.
WriteResult patch_dimension_value_work(Tx& tx, const std::string& book_id, const std::string& value_id,
                                       const json& payload) {
    ensure_book_exists(tx, book_id);
    tx.ensure_caller();
    // Uses the reader with the line count, because the count is needed on both sides of the audit
    // entry and in the response.
    const json before = get_dimension_value(tx, book_id, value_id);
    auto dimension_id = before.find("dimension_id");
    // The owning dimension comes from the stored value, as the route carries only the value's id.
    // It sets the range in which a new code must be unique.
    if (dimension_id == before.end() || !dimension_id->is_string())
        throw ApiError::internal("dimension value missing dimension_id");

    std::string code = string_member_or(before, "code");
    if (payload_field(payload, "code")) {
        code = required_string(payload, "code");
        // Passing value_id leaves the value itself out of the search, so sending its present code
        // again, or the same code in another case, is accepted.
        if (dimension_value_code_exists_ci(tx, book_id, dimension_id->get<std::string>(), code, value_id))
            throw ApiError::conflict("DIMENSION_VALUE_CODE_EXISTS", "code already exists for this dimension");
    }
    const std::string name =
        payload_field(payload, "name") ? required_string(payload, "name") : string_member_or(before, "name");
    const std::string status = payload_field(payload, "status") ? optional_record_status(payload)
                                                                : string_member_or(before, "status", "active");
    const std::string now = now_or_internal();
    try {
        auto& update = tx.conn().cached(
            "UPDATE dimension_values SET code = ?3, name = ?4, status = ?5, updated_at = ?6 "
            "WHERE book_id = ?1 AND id = ?2");
        update.bind_all(book_id, value_id, code, name, status, now);
        update.run();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    // Renaming or deactivating a value leaves the lines that name it as they were.
    json after = load_dimension_value(tx, book_id, value_id);
    // Nothing in this function touches journal lines, so the count read at the start still holds
    // and a second pass over them is spared.
    after["tagged_line_count"] = before["tagged_line_count"];
    write_audit(tx, book_id, "dimension_value", value_id, "update", tx.headers(), before, after);
    return Ok(std::move(after));
}

// Every value row of the query (parameters bound in order) with its tagged line count.
std::vector<json> load_value_items(db::Connection& conn, std::string_view book_id, std::string_view where_and_order,
                                   const std::vector<std::string>& parameters) {
    std::vector<json> items;
    try {
        // The tail of the query is joined in as text, so callers pass fixed SQL with placeholders
        // and hand ids over in `parameters`. It must use the aliases v and d. The statement is
        // prepared for this call alone, which is why no reset follows the loop.
        auto stmt = conn.prepare(std::string("SELECT ") + std::string(kDimensionValueSelectColumns) +
                                 " FROM dimension_values v JOIN dimensions d ON d.id = v.dimension_id " +
                                 std::string(where_and_order));
        // SQLite numbers parameters from 1, so parameters[0] goes to ?1 and parameters[1] to ?2.
        for (size_t i = 0; i < parameters.size(); ++i) stmt.bind(static_cast<int>(i + 1), parameters[i]);
        while (stmt.step()) items.push_back(dimension_value_to_json(stmt));
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    // The counts of the whole book are loaded once and shared out over the items, in place of one
    // journal query per value. This happens before paging, so each item of the full list gets its
    // count, not just those of the page.
    attach_dimension_value_tagged_line_counts(items, load_dimension_value_tagged_line_counts(conn, book_id));
    return items;
}

}  // namespace

// GET /v1/books/{book_id}/dimensions
HttpResponse list_dimensions(Request& req) {
    const std::string& book_id = req.param("book_id");
    // The page query is read before a connection is taken from the pool, so the pool is not used
    // while the query is parsed.
    const CursorPageQuery query = read_cursor_page_query(req.query);
    db::PooledConnection conn = req.app().connection();
    // The scope check comes before the book check, so a caller it turns away does not learn
    // whether the book exists. The other read routes keep the same order.
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    // Built on the first request and reused; C++ guarantees that a static local is initialised
    // once even when requests arrive together.
    static const std::string sql = std::string("SELECT ") + std::string(kDimensionSelectColumns) +
                                   " FROM dimensions d WHERE d.book_id = ?1 ORDER BY d.code ASC";
    std::vector<json> items = read_json_rows(*conn, sql, dimension_to_json, book_id);
    return json_body_response(200, maybe_paginated_resource_list_response(std::move(items), query, kDimensionListSpec));
}

// POST /v1/books/{book_id}/dimensions
HttpResponse create_dimension(Request& req) {
    const std::string& book_id = req.param("book_id");
    // The book id is filled into the operation text, so equal payloads sent to two books pass
    // different texts. Writes ask for Scope::admin, while the reads here ask for Scope::read.
    return idempotent_json_write(req, "POST /v1/books/" + book_id + "/dimensions", Scope::admin,
                                 [&](Tx& tx) { return create_dimension_work(tx, book_id, request_payload(req)); });
}

// GET /v1/books/{book_id}/dimensions/{dimension_id}
HttpResponse get_dimension_detail(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& dimension_id = req.param("dimension_id");
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    // Both value counts are already part of the select list, so no further query is needed, in
    // contrast to the tagged line count of a value.
    return json_body_response(200, get_dimension(*conn, book_id, dimension_id));
}

// PATCH /v1/books/{book_id}/dimensions/{dimension_id}
HttpResponse patch_dimension(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& dimension_id = req.param("dimension_id");
    // Both ids are part of the operation text, so the same patch body for two dimensions gives two
    // operations.
    return idempotent_json_write(
        req, "PATCH /v1/books/" + book_id + "/dimensions/" + dimension_id, Scope::admin,
        [&](Tx& tx) { return patch_dimension_work(tx, book_id, dimension_id, request_payload(req)); });
}

// GET /v1/books/{book_id}/dimensions/{dimension_id}/values
HttpResponse list_dimension_values_for_dimension(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& dimension_id = req.param("dimension_id");
    const CursorPageQuery query = read_cursor_page_query(req.query);
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    // Called only for its 404; the result is dropped. Without it an unknown dimension, or one of
    // another book, would give an empty list that looks like a dimension without values.
    get_dimension(*conn, book_id, dimension_id);
    std::vector<json> items = load_value_items(
        *conn, book_id, "WHERE v.book_id = ?1 AND v.dimension_id = ?2 ORDER BY v.code ASC", {book_id, dimension_id});
    return json_body_response(
        200, maybe_paginated_resource_list_response(std::move(items), query, kDimensionValuesOfDimensionSpec));
}

// POST /v1/books/{book_id}/dimensions/{dimension_id}/values
HttpResponse create_dimension_value(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& dimension_id = req.param("dimension_id");
    return idempotent_json_write(
        req, "POST /v1/books/" + book_id + "/dimensions/" + dimension_id + "/values", Scope::admin,
        [&](Tx& tx) { return create_dimension_value_work(tx, book_id, dimension_id, request_payload(req)); });
}

// GET /v1/books/{book_id}/dimension-values
HttpResponse list_dimension_values(Request& req) {
    const std::string& book_id = req.param("book_id");
    const CursorPageQuery query = read_cursor_page_query(req.query);
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    // Ordered by dimension code first, so the values of one dimension stand together before the
    // list helper receives them.
    std::vector<json> items =
        load_value_items(*conn, book_id, "WHERE v.book_id = ?1 ORDER BY d.code ASC, v.code ASC", {book_id});
    return json_body_response(
        200, maybe_paginated_resource_list_response(std::move(items), query, kBookDimensionValuesSpec));
}

// GET /v1/books/{book_id}/dimension-values/{value_id}
HttpResponse get_dimension_value_detail(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& value_id = req.param("value_id");
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    // Adds tagged_line_count, which takes a pass over the book's journal lines even for a single
    // value.
    return json_body_response(200, get_dimension_value(*conn, book_id, value_id));
}

// PATCH /v1/books/{book_id}/dimension-values/{value_id}
HttpResponse patch_dimension_value(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& value_id = req.param("value_id");
    return idempotent_json_write(
        req, "PATCH /v1/books/" + book_id + "/dimension-values/" + value_id, Scope::admin,
        [&](Tx& tx) { return patch_dimension_value_work(tx, book_id, value_id, request_payload(req)); });
}

}  // namespace corvane
