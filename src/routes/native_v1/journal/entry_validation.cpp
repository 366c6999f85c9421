/*
 * Runs an entry through the same preparation the entry writer uses, discards the prepared entry
 * and reports the outcome as JSON. A request is either a reference to a stored entry, which is
 * read back first, or the payload itself, and exceptions from either path become an error list.
 * The two summaries list a book's drafts by id; one counts them all, the other validates them one
 * by one and counts the failures.
 */
#include "routes/native_v1/journal/entry_validation.h"

#include <cstdint>
#include <string>
#include <vector>

#include "decimal/money.h"
#include "error/api_error.h"
#include "routes/native_v1/journal/entry_preparation.h"
#include "routes/native_v1/journal/journal_entry.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"

namespace corvane {

namespace {

using nlohmann::json;

json validation_error(std::string_view field_path, std::string_view code, std::string_view message) {
    return json{{"field_path", field_path}, {"code", code}, {"message", message}};
}

json failed_result(const ApiError& error) {
    json errors = json::array();
    // An error with details gives one item per detail; one without still gives a single item, so a
    // failed result never has an empty error list.
    if (error.details() && !error.details()->empty()) {
        for (const auto& detail : *error.details())
            errors.push_back(validation_error(detail.field_path, detail.code, detail.message));
    } else {
        errors.push_back(validation_error("request", error.code(), error.message()));
    }
    return json{{"ok", false}, {"errors", std::move(errors)}};
}

std::vector<std::string> draft_entry_ids(db::Connection& conn, std::string_view book_id) {
    std::vector<std::string> ids;
    try {
        auto rows = conn.prepare("SELECT id FROM journal_entries WHERE book_id = ?1 AND status = 'draft'");
        rows.bind_all(book_id);
        while (rows.step()) ids.push_back(rows.column_text(0));
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    return ids;
}

json task_summary(std::size_t count, std::uint32_t scale) {
    // Three drafts give an amount of 300, written at the given scale.
    const auto amount = Decimal(static_cast<std::uint64_t>(count)) * Decimal(100);
    return json{{"count", count}, {"amount", money_text(amount, scale)}};
}

}  // namespace

nlohmann::json validation_result(db::Connection& conn, std::string_view book_id, const nlohmann::json& request) {
    try {
        auto entry_id = request.is_object() ? request.find("entry_id") : request.end();
        if (request.is_object() && entry_id != request.end() && entry_id->is_string()) {
            const JournalEntry stored = get_entry_from_conn(conn, book_id, entry_id->get_ref<const std::string&>());
            // The false says the entry reverses no other, the same value the writer passes for
            // drafts.
            prepare_entry_with_reference_policy(conn, book_id, stored, false);
        } else {
            prepare_entry_with_reference_policy(conn, book_id, request, false);
        }
        return json{{"ok", true}, {"errors", json::array()}};
    } catch (const ApiError& error) {
        // ApiError is caught first to keep its own code and details; the last handler can only
        // report a general internal error.
        return failed_result(error);
    } catch (const db::DbError& error) {
        return failed_result(internal_db(error));
    } catch (const std::exception& error) {
        return failed_result(ApiError::internal(error.what()));
    }
}

nlohmann::json draft_entry_summary(db::Connection& conn, std::string_view book_id, std::uint32_t scale) {
    return task_summary(draft_entry_ids(conn, book_id).size(), scale);
}

nlohmann::json draft_entry_validation_summary(db::Connection& conn, std::string_view book_id, std::uint32_t scale) {
    std::size_t failing = 0;
    for (const auto& id : draft_entry_ids(conn, book_id)) {
        const json result = validation_result(conn, book_id, json{{"entry_id", id}});
        // A draft that fails to load counts as failing too, because its error comes back as ok
        // false.
        if (result["ok"] != true) ++failing;
    }
    return task_summary(failing, scale);
}

}  // namespace corvane
