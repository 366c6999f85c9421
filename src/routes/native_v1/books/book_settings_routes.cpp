// The book routes that change a book in place: its status and its settings.
#include "error/api_error.h"
#include "routes/handlers.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/book_policies/approval_levels.h"
#include "routes/native_v1/books/book_records.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "text/ascii.h"

namespace corvane {

namespace {

using nlohmann::json;

// A given settings key must hold a non-blank string.
std::optional<std::string> given_setting(const json& payload, std::string_view key) {
    // An absent key gives nullopt, which tells the caller to keep the stored value. A key that is
    // present but blank is an error, not a request to clear the setting.
    if (!payload_field(payload, key)) return std::nullopt;
    return required_string(payload, key);
}

}  // namespace

// PATCH /v1/books/{book_id}/status
HttpResponse patch_book_status(Request& req) {
    const std::string book_id = req.param("book_id");
    return idempotent_json_write(req, "PATCH /v1/books/" + book_id + "/status", Scope::admin,
        [&](Tx& tx) -> WriteResult {
            tx.ensure_caller();
            // Runs before the body is examined, so an unknown book gives 404 even when the status
            // is invalid too.
            ensure_book_exists(tx, book_id);
            const json before = get_book_json(tx, book_id);
            // Only ASCII letters lower-case into these two words, so ASCII folding suffices.
            const std::string status = ascii_lower(required_string(request_payload(req), "status"));
            if (status != "active" && status != "archived")
                throw validation_failed("status must be active or archived", "status");
            const std::string now = now_or_internal();
            // The current status is not compared. Sending the status the book already has still
            // moves updated_at and adds an audit entry, and an archived book is accepted, which is
            // how it becomes editable again.
            run_cached(tx, "UPDATE books SET status = ?1, updated_at = ?2 WHERE id = ?3", status, now, book_id);
            const json after = get_book_json(tx, book_id);
            write_audit(tx, book_id, "book", book_id, "status_update", tx.headers(), before, after);
            return Ok(after);
        });
}

// PATCH /v1/books/{book_id}/settings
HttpResponse patch_book_settings(Request& req) {
    const std::string book_id = req.param("book_id");
    return idempotent_json_write(req, "PATCH /v1/books/" + book_id + "/settings", Scope::admin,
        [&](Tx& tx) -> WriteResult {
            tx.ensure_caller();
            ensure_book_exists(tx, book_id);
            const json before = get_book_json(tx, book_id);
            // Tested before the payload, so an archived book answers with the conflict even when
            // the body names no setting.
            if (ascii_lower(before["status"].get<std::string>()) == "archived")
                throw ApiError::conflict("BOOK_ARCHIVED_IMMUTABLE",
                                         "archived books are read-only; reactivate before editing settings");
            const json& payload = request_payload(req);
            // A body with none of these five keys is refused, so an update that would change only
            // updated_at because of unknown keys does not happen.
            bool any_given = false;
            for (std::string_view key : {"code", "name", "usage_scenario", "approval_level", "report_export_language"})
                any_given = any_given || payload_field(payload, key) != nullptr;
            if (!any_given) throw validation_failed("at least one book settings field is required", "settings");

            // The UPDATE below writes all five settings at once. Each one therefore starts from,
            // or falls back to, its value in "before", and a setting that was not sent is written
            // back unchanged.
            std::string code = before["code"].get<std::string>();
            if (payload_field(payload, "code")) {
                auto given = optional_present_string(payload, "code");
                if (!given) throw validation_failed("code is required", "code");
                // The code is upper-cased before the uniqueness check, so the form checked is the
                // form stored. This book is excepted: a book with code "AB-1" may send "ab-1" and
                // keeps "AB-1" without a conflict.
                code = uppercase_code(*given);
                ensure_unique_book_code_except(tx, code, book_id);
            }
            const std::string name = given_setting(payload, "name").value_or(before["name"].get<std::string>());
            const auto usage_given = given_setting(payload, "usage_scenario");
            const std::string usage_scenario =
                usage_given ? normalize_usage_scenario(*usage_given) : before["usage_scenario"].get<std::string>();
            // An explicit level wins. Otherwise a usage scenario in the payload brings its default
            // level, replacing a level chosen earlier, even if the scenario equals the stored one.
            // With neither key the stored level stays.
            std::string approval_level = before["approval_level"].get<std::string>();
            if (auto level = given_setting(payload, "approval_level"))
                approval_level = normalize_book_approval_level(*level);
            else if (usage_given)
                approval_level = default_approval_level_for_usage_scenario(usage_scenario);
            const auto language_given = given_setting(payload, "report_export_language");
            const std::string language = language_given ? normalize_book_report_export_language(*language_given)
                                                        : before["report_export_language"].get<std::string>();
            // Taken after the last check of the payload, so nothing has been written when a
            // setting is refused.
            const std::string now = now_or_internal();

            run_cached(tx, R"(
                UPDATE books SET code = ?2, name = ?3, usage_scenario = ?4, approval_level = ?5,
                    report_export_language = ?6, updated_at = ?7
                WHERE id = ?1)",
                       book_id, code, name, usage_scenario, approval_level, language, now);
            // Every update, level changed or not: open requests the level now approves by itself lapse.
            expire_obsolete_approval_requests_for_book_in_db(tx, book_id, approval_level);
            // Read after the update and the expiry step, so the audit entry and the response share
            // one image of the final state.
            const json after = get_book_json(tx, book_id);
            write_audit(tx, book_id, "book", book_id, "settings.update", tx.headers(), before, after);
            return Ok(after);
        });
}

}  // namespace corvane
