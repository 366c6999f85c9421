// POST /v1/books/{book_id}:replace: archive a book and start a clean successor.
#include "crypto/crypto.h"
#include "error/api_error.h"
#include "routes/handlers.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/book_policies/policy_records.h"
#include "routes/native_v1/books/applied_presets.h"
#include "routes/native_v1/books/book_records.h"
#include "routes/native_v1/books/preset_application.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/fiscal_periods/fiscal_year_service.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"
#include "text/ascii.h"

namespace corvane {

namespace {

using nlohmann::json;

// Marks the action inside a single path segment, so "b1:replace" is the book id "b1" followed by
// this suffix.
constexpr std::string_view kReplaceSuffix = ":replace";

// Any value but a JSON false keeps the copy on.
bool copy_flag(const json& payload, const char* key) {
    // A body that is no JSON object has no keys to search, so the copy stays on.
    if (!payload.is_object()) return true;
    auto value = payload.find(key);
    // The type is tested before get<bool>, which throws on any other type. Thus null, 0 and the
    // text "false" all leave the copy on.
    return value == payload.end() || !value->is_boolean() || value->get<bool>();
}

// Archives the source, inserts its successor, then copies the policy, the fiscal year and the
// presets, all through one Tx. The successor row has to exist before the later steps, which write
// to it by its id.
json replace_book(Tx& tx, const std::string& source_id, const json& payload) {
    tx.ensure_caller();
    // Read before the status changes, because it serves both as the template for the successor and
    // as the "before" image of the audit entry.
    const json source_before = read_book_row_json(tx, source_id);
    if (ascii_iequals(source_before.value("status", ""), "archived"))
        throw ApiError::conflict("BOOK_REPLACE_SOURCE_ARCHIVED",
                                 "archived books are already read-only; create a new book instead of replacing "
                                 "this source");
    // A code is required here, so the generated BOOK-nnnn is not reached. The source keeps its own
    // code when archived, so asking for that same code is a conflict.
    const std::string code = resolve_book_code(tx, uppercase_code(required_string(payload, "code")));
    const std::string name = required_string(payload, "name");
    const bool copy_policy = copy_flag(payload, "copy_policy");
    const bool copy_fiscal_year = copy_flag(payload, "copy_latest_fiscal_year");
    const std::string now = now_or_internal();

    run_cached(tx, "UPDATE books SET status = 'archived', updated_at = ?2 WHERE id = ?1", source_id, now);

    // Keys not overwritten below carry over from the source: the company, the profile texts, the
    // usage scenario, the approval level and the export language.
    json replacement = source_before;
    const std::string replacement_id = crypto::uuid_v4();
    replacement["id"] = replacement_id;
    replacement["code"] = code;
    replacement["name"] = name;
    replacement["status"] = "active";
    replacement["created_at"] = now;
    replacement["updated_at"] = now;
    try {
        insert_book(tx, replacement);
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }

    // Reports what happened, not what was asked: it stays false when the copy is wanted but the
    // source has no policy.
    bool copied_policy = false;
    if (copy_policy) {
        if (auto policy = latest_book_policy_json(tx, source_id)) {
            // Copied column by column in SQL so integers and NULLs keep their stored types.
            run_cached(tx, R"(
                INSERT INTO book_policies (id, book_id, effective_from, effective_to, accounting_basis,
                    functional_currency, presentation_currency, scale, rounding_mode, fiscal_year_start_month,
                    year_close_mode, tax_mode, document_sequence_policy, change_reason, approved_by, created_at)
                SELECT ?1, ?2, effective_from, effective_to, accounting_basis, functional_currency,
                    presentation_currency, scale, rounding_mode, fiscal_year_start_month, year_close_mode, tax_mode,
                    document_sequence_policy, change_reason, approved_by, ?3
                FROM book_policies WHERE id = ?4)",
                       crypto::uuid_v4(), replacement_id, now, (*policy)["id"].get<std::string>());
            copied_policy = true;
        }
    }

    bool copied_fiscal_year = false;
    if (copy_fiscal_year) {
        if (auto year = latest_book_fiscal_year_json(tx, source_id)) {
            // Only the two dates come from the source year. The copy holds the same id and book_id
            // as the row inserted below, because the period step works from this JSON and not from
            // the row.
            json copy{{"id", crypto::uuid_v4()},
                      {"book_id", replacement_id},
                      {"start_date", (*year)["start_date"]},
                      {"end_date", (*year)["end_date"]},
                      {"created_at", now}};
            run_cached(tx,
                       "INSERT INTO fiscal_years (id, book_id, start_date, end_date, created_at) "
                       "VALUES (?1, ?2, ?3, ?4, ?5)",
                       copy["id"].get<std::string>(), replacement_id, copy["start_date"].get<std::string>(),
                       copy["end_date"].get<std::string>(), now);
            create_periods_for_fiscal_year(tx, copy);
            copied_fiscal_year = true;
        }
    }

    // The ids come from the source and are applied to the successor, after the policy and fiscal
    // year copies are in place.
    for (const std::string& preset_id : load_applied_book_preset_ids(tx, source_id))
        apply_book_preset_to_book(tx, replacement_id, preset_id, tx.headers(), "book.replace");

    // Both books are read again after the last change, so the images show the archived status and
    // the presets now applied.
    const json archived_book = get_book_json(tx, source_id);
    const json replacement_book = get_book_json(tx, replacement_id);
    write_audit(tx, source_id, "book", source_id, "replace", tx.headers(), source_before,
                json{{"archived_book", archived_book},
                     {"replacement_book_id", replacement_book["id"]},
                     {"replacement_code", replacement_book["code"]},
                     {"copied_policy", copied_policy},
                     {"copied_fiscal_year", copied_fiscal_year}});
    // A separate copy, so that replaced_book_id appears in the audit image but not in the
    // response.
    json created_image = replacement_book;
    created_image["replaced_book_id"] = source_id;
    write_audit(tx, replacement_id, "book", replacement_id, "create", tx.headers(), std::nullopt, created_image);
    return json{{"archived_book", archived_book},
                {"replacement_book", replacement_book},
                {"copied_policy", copied_policy},
                {"copied_fiscal_year", copied_fiscal_year}};
}

}  // namespace

// POST /v1/books/{book_target}: the only action is :replace.
HttpResponse mutate_book(Request& req) {
    const std::string target = req.param("book_target");
    // The length is tested first, since the unsigned subtraction would wrap on a shorter target.
    // With "b1:replace", 10 - 8 = 2, so the comparison starts at index 2 and the id is the first
    // two characters.
    if (target.size() < kReplaceSuffix.size() ||
        target.compare(target.size() - kReplaceSuffix.size(), kReplaceSuffix.size(), kReplaceSuffix) != 0)
        throw validation_failed("POST book route requires :replace suffix", "book_target");
    const std::string book_id = target.substr(0, target.size() - kReplaceSuffix.size());
    const json& payload = request_payload(req);
    return run_idempotent_write(
        WriteCall{req.app(), req.headers, "POST /v1/books/" + book_id + ":replace", payload, book_id,
                  scope_check(Scope::admin), CommitSharing::alone},
        [&](Tx& tx) -> WriteResult { return Ok(replace_book(tx, book_id, payload)); });
}

}  // namespace corvane
