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

std::string recorded_code(const json& record, std::string_view fallback) {
    auto code = record.find("code");
    if (code != record.end() && code->is_string()) return code->get<std::string>();
    return std::string(fallback);
}

// The oldest dimension of the book with this name, ASCII case ignored.
std::optional<std::string> find_dimension_id_by_name(db::Connection& conn, std::string_view book_id,
                                                     std::string_view name) {
    try {
        auto& query = conn.cached(
            "SELECT id FROM dimensions WHERE book_id = ?1 AND lower(name) = lower(?2) "
            "ORDER BY created_at ASC LIMIT 1");
        query.bind(1, book_id).bind(2, name);
        if (query.step()) return query.column_text(0);
        return std::nullopt;
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

json create_preset_dimension(db::Connection& conn, std::string_view book_id, const BookPresetDimensionSpec& spec,
                             const HeaderList& headers) {
    std::vector<std::string> scopes(spec.applies_to.begin(), spec.applies_to.end());
    const std::string applies_to_json = serialize_dimension_applies_to(scopes);
    const std::string now = now_or_internal();
    json record{{"id", crypto::uuid_v4()},
                {"book_id", book_id},
                {"code", spec.code},
                {"name", spec.name},
                {"kind", spec.kind},
                {"applies_to", scopes},
                {"assignment_scope", spec.assignment_scope},
                {"status", "active"},
                {"active_value_count", 0},
                {"total_value_count", 0},
                {"created_at", now},
                {"updated_at", now}};
    try {
        conn.cached(
                "INSERT INTO dimensions (id, book_id, code, name, kind, applies_to_json, assignment_scope, status, "
                "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'active', ?8, ?8)")
            .bind_all(record["id"].get<std::string>(), std::string(book_id), std::string(spec.code),
                      std::string(spec.name), std::string(spec.kind), applies_to_json,
                      std::string(spec.assignment_scope), now)
            .run();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    write_audit(conn, std::string(book_id), "dimension", record["id"].get<std::string>(), "create", headers,
                std::nullopt, record);
    return record;
}

}  // namespace

json apply_book_preset_to_book(db::Connection& conn, std::string_view book_id, std::string_view preset_id,
                               const HeaderList& headers, std::string_view apply_source) {
    const BookPresetDefinition& spec = find_book_preset_spec(preset_id);
    json created_accounts = json::array(), reused_accounts = json::array();
    for (const BookPresetAccountSpec& account : spec.accounts) {
        const bool existed = find_account_id_by_code(conn, book_id, account.code).has_value();
        const DefaultAccount wanted{account.code, account.name, account.type, account.normal_balance,
                                    account.report_category};
        const json record = create_default_account(conn, book_id, wanted, headers);
        (existed ? reused_accounts : created_accounts).push_back(recorded_code(record, account.code));
    }
    json created_dimensions = json::array(), reused_dimensions = json::array();
    for (const BookPresetDimensionSpec& dimension : spec.dimensions) {
        const std::optional<std::string> by_code = find_dimension_id_by_code(conn, book_id, dimension.code);
        std::optional<std::string> existing = by_code ? by_code : find_dimension_id_by_name(conn, book_id, dimension.name);
        const json record = existing ? get_dimension(conn, book_id, *existing)
                                     : create_preset_dimension(conn, book_id, dimension, headers);
        (by_code ? reused_dimensions : created_dimensions).push_back(recorded_code(record, dimension.code));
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
        application_id = find.step() ? find.column_text(0) : crypto::uuid_v4();
        find.reset();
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
            return Ok(json{{"book", get_book_json(tx, book_id)}, {"application", std::move(application)}});
        });
}

}  // namespace corvane
