/*
 * Turns stored preset applications into JSON for book responses. attach_book_applied_preset_fields
 * queries each book's rows, resolves each preset_id through the catalog and hands both to
 * book_preset_application_to_json, which takes labels, summaries and views from the catalog and
 * only ids, source, times and code lists from the row. Editing a catalog entry therefore changes
 * how past applications read. Database errors leave as the API error built by internal_db.
 */
#include "routes/native_v1/books/applied_presets.h"

#include "error/api_error.h"
#include "routes/native_v1/books/book_records.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "text/unicode.h"
#include "json/json_reader.h"

namespace corvane {

using nlohmann::json;

json book_preset_application_to_json(const BookPresetDefinition& spec, std::string_view book_id,
                                     std::string_view application_id, std::string_view apply_source,
                                     const json& metadata, std::string_view created_at, std::string_view updated_at) {
    json out{{"id", application_id},
             {"book_id", book_id},
             {"preset_id", spec.id},
             {"preset_label", spec.label},
             {"summary", spec.summary},
             {"support_boundary", spec.support_boundary},
             {"status", "applied"},
             {"apply_source", apply_source},
             {"target_industries", preset_text_list_to_json(spec.target_industries)},
             {"supported_workflows", preset_text_list_to_json(spec.supported_workflows)},
             {"ai_workflow_defaults", preset_text_list_to_json(spec.ai_workflow_defaults)},
             {"report_views", book_preset_report_views_to_json(spec)},
             {"created_at", created_at},
             {"updated_at", updated_at}};
    // These four lists come from the stored metadata; a missing key, or metadata that is not an
    // object, yields an empty array, so the keys are present in every result.
    for (const char* key :
         {"created_account_codes", "reused_account_codes", "created_dimension_codes", "reused_dimension_codes"}) {
        auto found = metadata.is_object() ? metadata.find(key) : metadata.end();
        out[key] = (metadata.is_object() && found != metadata.end()) ? *found : json::array();
    }
    return out;
}

void attach_book_applied_preset_fields(db::Connection& conn, std::vector<json>& books) {
    for (json& book : books) {
        auto id = book.find("id");
        // A book without a text id, or with a blank one, is passed over and gets no
        // applied_presets key; a book with no applications gets an empty array.
        if (id == book.end() || !id->is_string()) continue;
        const std::string book_id = trim_unicode(id->get_ref<const std::string&>());
        if (book_id.empty()) continue;
        json applied = json::array();
        try {
            auto& rows = conn.cached(
                "SELECT id, preset_id, apply_source, metadata_json, created_at, updated_at "
                "FROM book_preset_applications WHERE book_id = ?1 ORDER BY created_at ASC, id ASC");
            rows.bind(1, book_id);
            while (rows.step()) {
                const BookPresetDefinition* spec = nullptr;
                try {
                    // The lookup also accepts aliases, so a stored "airbnb" is shown with
                    // preset_id "lodging_summary".
                    spec = &find_book_preset_spec(rows.column_text(1));
                } catch (const ApiError&) {
                    continue;  // a preset no longer in the catalog is not shown
                }
                // Metadata that does not parse becomes an empty object, so the application is
                // still listed, with empty code lists.
                json metadata = parse_stored_json(rows.column_text(3)).value_or(json::object());
                applied.push_back(book_preset_application_to_json(*spec, book_id, rows.column_text(0),
                                                                  rows.column_text(2), metadata,
                                                                  rows.column_text(4), rows.column_text(5)));
            }
        } catch (const db::DbError& e) {
            throw internal_db(e);
        }
        book["applied_presets"] = std::move(applied);
    }
}

// Returns the ids as stored, without alias or catalog lookup, so it can include ids that
// attach_book_applied_preset_fields leaves out.
std::vector<std::string> load_applied_book_preset_ids(db::Connection& conn, std::string_view book_id) {
    std::vector<std::string> ids;
    try {
        auto& rows = conn.cached(
            "SELECT preset_id FROM book_preset_applications WHERE book_id = ?1 ORDER BY created_at ASC, id ASC");
        rows.bind(1, std::string(book_id));
        while (rows.step()) ids.push_back(rows.column_text(0));
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    return ids;
}

}  // namespace corvane
