// The company routes: list, create, read, change.
#include "crypto/crypto.h"
#include "error/api_error.h"
#include "routes/handlers.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/books/company_records.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/lists/cursor_page.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"

namespace corvane {

namespace {

using nlohmann::json;

const std::string kStatusMessage = "status must be active or archived";

// Folds ASCII letters and returns the canonical word, so "Archived" becomes "archived". Create and
// change both go through it, so they store only the two lower-case forms.
std::string checked_company_status(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (text != "active" && text != "archived") throw validation_failed(kStatusMessage, "status");
    return text;
}

// Create: a non-blank string must name a status; anything else is "active".
std::string create_company_status(const json& payload) {
    auto given = optional_string(payload, "status");
    return given ? checked_company_status(*given) : std::string("active");
}

// Equal sizes are required first, which keeps the index within both texts. Bytes outside A to Z
// are compared as they are.
bool equals_ascii_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Expects the complete record that create_company builds. Database errors pass through, and the
// caller turns them into the internal error.
void insert_company(db::Connection& conn, const json& company) {
    auto& insert = conn.cached(R"(
        INSERT INTO companies (id, name, legal_name, tax_id, email, phone, address_line1, address_line2,
                               city, region, postal_code, country, status, created_at, updated_at)
        VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15))");
    insert.bind(1, company["id"].get<std::string>());
    insert.bind(2, company["name"].get<std::string>());
    // The profile keys fill ?3 to ?12, so the order of kProfileKeys has to match the column list
    // from legal_name to country. A key added or moved there shifts the texts into other columns.
    int index = 3;
    for (std::string_view key : kProfileKeys) {
        // The object is const, so operator[] does not add a missing key and the lookup requires it
        // to be present. A null value is stored as NULL.
        const json& value = company[std::string(key)];
        insert.bind(index++, value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt);
    }
    insert.bind(13, company["status"].get<std::string>());
    insert.bind(14, company["created_at"].get<std::string>());
    insert.bind(15, company["updated_at"].get<std::string>());
    insert.run();
}

// Rewrites every editable column, so the caller passes the stored value for whatever stays the
// same.
void update_company(db::Connection& conn, const std::string& company_id, const std::string& name,
                    const std::vector<std::optional<std::string>>& profile, const std::string& status,
                    const std::string& updated_at) {
    auto& update = conn.cached(R"(
        UPDATE companies SET name = ?2, legal_name = ?3, tax_id = ?4, email = ?5, phone = ?6,
            address_line1 = ?7, address_line2 = ?8, city = ?9, region = ?10, postal_code = ?11,
            country = ?12, status = ?13, updated_at = ?14
        WHERE id = ?1)");
    update.bind(1, company_id);
    update.bind(2, name);
    // The profile holds one entry per profile key, in kProfileKeys order: entry 0 goes to ?3
    // (legal_name) and entry 9 to ?12 (country). An empty entry writes NULL.
    for (size_t i = 0; i < profile.size(); ++i) update.bind(static_cast<int>(3 + i), profile[i]);
    update.bind(13, status);
    update.bind(14, updated_at);
    update.run();
}

// With count_status false it asks whether the payload touches anything besides the status, which
// patch_company needs for archived companies.
bool has_any_company_key(const json& payload, bool count_status) {
    if (payload_field(payload, "name")) return true;
    for (std::string_view key : kProfileKeys)
        if (payload_field(payload, key)) return true;
    return count_status && payload_field(payload, "status");
}

}  // namespace

// GET /v1/companies
HttpResponse list_companies(Request& req) {
    const CursorPageQuery query = read_cursor_page_query(req.query);
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    // The complete list is loaded and then paged in memory, by the same created_at that
    // load_companies sorts on.
    return json_body_response(
        200, maybe_paginated_items_response(load_companies(*conn), query, PagedItemKey::creation_time("created_at")));
}

// GET /v1/companies/{company_id}
HttpResponse get_company(Request& req) {
    const std::string company_id = req.param("company_id");
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    return json_body_response(200, fetch_company(*conn, company_id));
}

// POST /v1/companies
HttpResponse create_company(Request& req) {
    return idempotent_json_write(req, "POST /v1/companies", Scope::admin, [&](Tx& tx) -> WriteResult {
        tx.ensure_caller();
        const json& payload = request_payload(req);
        // Name and status are checked before anything is written, so a refused payload leaves no
        // row.
        const std::string name = required_string(payload, "name");
        const std::string status = create_company_status(payload);
        const std::string now = now_or_internal();

        json company = json::object();
        company["id"] = crypto::uuid_v4();
        company["name"] = name;
        // Sets each profile key, null included, because insert_company looks up every one of them.
        for (std::string_view key : kProfileKeys)
            company[std::string(key)] = optional_to_json(create_profile_text(payload, key));
        company["status"] = status;
        company["created_at"] = now;
        company["updated_at"] = now;
        // No book can name an id that was just made, so the count is 0 without a query. With it
        // the object has the same keys as a company read from the database and can be returned
        // directly.
        company["book_count"] = 0;

        try {
            insert_company(tx, company);
        } catch (const db::DbError& e) {
            throw internal_db(e);
        }
        // The first argument is where the book routes pass their book id. A company entry belongs
        // to no single book, so it stays empty.
        write_audit(tx, std::nullopt, "company", company["id"].get<std::string>(), "create", tx.headers(),
                    std::nullopt, company);
        return Created(std::move(company));
    });
}

// PATCH /v1/companies/{company_id}
HttpResponse patch_company(Request& req) {
    const std::string company_id = req.param("company_id");
    return idempotent_json_write(req, "PATCH /v1/companies/" + company_id, Scope::admin, [&](Tx& tx) -> WriteResult {
        tx.ensure_caller();
        const json& payload = request_payload(req);
        // Loaded before the payload is checked, so an unknown company gives 404 even for an empty
        // change. It also supplies the stored values for keys that are not sent.
        const json before = fetch_company(tx, company_id);
        if (!has_any_company_key(payload, true))
            throw validation_failed("at least one company field is required", "company");

        // For an archived company, {"status": "active"} passes the test below. Adding a "name" to
        // it is a conflict, and so is sending "archived" again or leaving the status out, as the
        // status then stays "archived".
        const std::string current_status = before["status"].get<std::string>();
        const std::string status = payload_field(payload, "status")
                                       ? checked_company_status(required_string(payload, "status"))
                                       : current_status;
        // An archived company only takes its reactivation, and nothing with it.
        if (equals_ascii_ignoring_case(current_status, "archived") &&
            (has_any_company_key(payload, false) || status != "active"))
            throw ApiError::conflict("COMPANY_ARCHIVED_IMMUTABLE",
                                     "archived companies are read-only; reactivate before editing");

        const std::string name =
            payload_field(payload, "name") ? required_string(payload, "name") : before["name"].get<std::string>();
        std::vector<std::optional<std::string>> profile;
        // Each key is settled from the stored record and the payload, and pushed in the order that
        // update_company binds.
        for (std::string_view key : kProfileKeys) profile.push_back(merge_book_profile_field(before, payload, key));
        const std::string now = now_or_internal();

        try {
            update_company(tx, company_id, name, profile, status, now);
        } catch (const db::DbError& e) {
            throw internal_db(e);
        }
        // Read again so that the audit entry and the response show the stored row with a fresh
        // book count.
        json after = fetch_company(tx, company_id);
        write_audit(tx, std::nullopt, "company", company_id, "profile.update", tx.headers(), before, after);
        return Ok(std::move(after));
    });
}

}  // namespace corvane
