/*
 * Applies a preset's accounts and dimensions to a book and keeps one application row per book and
 * preset. The POST handler works inside an idempotent write: it checks the caller and the book,
 * normalizes the preset id and hands over to apply_book_preset_to_book. That function goes through
 * the accounts, then the dimensions, collects their codes in created and reused lists, stores
 * these lists as the application's metadata and writes an audit record. Applying the same preset
 * again updates the existing row.
 */
#include "routes/native_v1/books/preset_application.h"

#include "crypto/crypto.h"
#include "error/api_error.h"
#include "routes/handlers.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/books/applied_presets.h"
#include "routes/native_v1/books/book_presets.h"
#include "routes/native_v1/books/book_records.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/chart_of_accounts/account_service.h"
#include "routes/native_v1/chart_of_accounts/dimension_service.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/request_frame/write_frame.h"

namespace corvane {

namespace {

using nlohmann::json;

json create_preset_dimension(db::Connection& conn, std::string_view book_id, const BookPresetDimensionSpec& spec,
                             const HeaderList& headers) {
    // The initializer is positional, so its order has to follow the members of DimensionFields.
    // The spec's texts are copied into owning strings, and a new dimension starts out active.
    DimensionFields fields{std::string(spec.code),
                           std::string(spec.name),
                           std::string(spec.kind),
                           std::vector<std::string>(spec.applies_to.begin(), spec.applies_to.end()),
                           std::string(spec.assignment_scope),
                           "active"};
    return insert_dimension(conn, book_id, fields, headers);
}

}  // namespace

json apply_book_preset_to_book(db::Connection& conn, std::string_view book_id, std::string_view preset_id,
                               const HeaderList& headers, std::string_view apply_source) {
    const BookPresetDefinition& spec = find_book_preset_spec(preset_id);
    json created_accounts = json::array(), reused_accounts = json::array();
    for (const BookPresetAccountSpec& account : spec.accounts) {
        // Looked up before create_default_account runs: afterwards the code would be found either
        // way, and a new account would land in the reused list.
        const bool existed = find_account_id_by_code(conn, book_id, account.code).has_value();
        const DefaultAccount wanted{account.code, account.name, account.type, account.normal_balance,
                                    account.report_category};
        const json record = create_default_account(conn, book_id, wanted, headers);
        (existed ? reused_accounts : created_accounts).push_back(string_member_or(record, "code", account.code));
    }
    json created_dimensions = json::array(), reused_dimensions = json::array();
    for (const BookPresetDimensionSpec& dimension : spec.dimensions) {
        const std::optional<std::string> by_code = find_dimension_id_by_code(conn, book_id, dimension.code);
        // The name is tried only when no dimension has the code. A match by either one is read
        // back instead of inserting a second dimension.
        const std::optional<std::string> existing =
            by_code ? by_code : find_dimension_id_by_name(conn, book_id, dimension.name);
        const json record = existing ? get_dimension(conn, book_id, *existing)
                                     : create_preset_dimension(conn, book_id, dimension, headers);
        (by_code ? reused_dimensions : created_dimensions).push_back(string_member_or(record, "code", dimension.code));
    }

    const std::string now = now_or_internal();
    const json metadata{{"created_account_codes", created_accounts},
                        {"reused_account_codes", reused_accounts},
                        {"created_dimension_codes", created_dimensions},
                        {"reused_dimension_codes", reused_dimensions}};
    std::string application_id;
    try {
        auto& find = conn.cached("SELECT id FROM book_preset_applications WHERE book_id = ?1 AND preset_id = ?2");
        find.bind(1, book_id).bind(2, spec.id);
        // A row from an earlier application keeps its id, so the audit record and the answer name
        // the stored row. Only a first application gets a new UUID.
        application_id = find.step() ? find.column_text(0) : crypto::uuid_v4();
        // Ends the read before the same table is written.
        find.reset();
        // SQLite accepts this conflict target only with a unique index or key over book_id and
        // preset_id. On a repeat the source, the metadata and the update time are replaced, so the
        // metadata describes the latest run: accounts that the first run listed as created appear
        // as reused after the second.
        conn.cached(
                "INSERT INTO book_preset_applications (id, book_id, preset_id, apply_source, metadata_json, "
                "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6) "
                "ON CONFLICT(book_id, preset_id) DO UPDATE SET apply_source = excluded.apply_source, "
                "metadata_json = excluded.metadata_json, updated_at = excluded.updated_at")
            .bind_all(application_id, std::string(book_id), std::string(spec.id), std::string(apply_source),
                      metadata.dump(), now)
            .run();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    json application =
        book_preset_application_to_json(spec, book_id, application_id, apply_source, metadata, now, now);
    write_audit(conn, std::string(book_id), "book_preset_application", application_id, "apply", headers,
                std::nullopt, application);
    return application;
}

// POST /v1/books/{book_id}/presets:apply
HttpResponse apply_book_preset(Request& req) {
    const std::string book_id = req.param("book_id");
    return idempotent_json_write(req, "POST /v1/books/" + book_id + "/presets:apply", Scope::admin,
        [&](Tx& tx) -> WriteResult {
            tx.ensure_caller();
            ensure_book_exists(tx, book_id);
            const std::string preset_id = normalize_book_preset_id(required_string(request_payload(req), "preset_id"));
            json application = apply_book_preset_to_book(tx, book_id, preset_id, tx.headers(), "manual");
            // The book is read after the preset was applied, in the same transaction.
            return Ok(json{{"book", get_book_json(tx, book_id)}, {"application", std::move(application)}});
        });
}

}  // namespace corvane
