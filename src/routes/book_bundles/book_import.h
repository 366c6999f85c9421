#pragma once

// The import of a bundle: the preview that chooses the new book's code, name and status, and
// the import proper, which gives the company, the book and every row a new identifier,
// rewrites every reference between them and inserts the rows in reference order.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "diagnostics/step_clock.h"
#include "routes/book_bundles/bundle_evidence.h"
#include "routes/book_bundles/bundle_reading.h"
#include "routes/book_bundles/bundle_source.h"

namespace corvane {

class Tx;

// The lower-cased "status" of the payload when it is text, else `fallback`; 400
// "VALIDATION_FAILED" at "status" unless it reads active or archived.
std::string import_target_status(const nlohmann::json& payload, const std::string& fallback);
// Whether a book of any company has the code, letter case ignored.
bool book_code_exists(db::Connection& conn, const std::string& code);

nlohmann::json book_import_preview(db::Connection& conn, const BookBundleSource& source, const BundleDocument& document,
                                   const nlohmann::json& payload);

// What the import would refuse the bundle for, as its refusal words it, found by the same
// checks without writing anything: the import's first pass over the rows, then the rows as
// it rewrites them, under the tables' own rules, in a working copy of the book tables (in a
// folder of its own in `staging_base`, removed afterwards), whose journal the import's
// journal check reads. None when the import would take the bundle.
std::optional<std::string> bundle_import_problem(db::Connection& conn, const BundleDocument& document,
                                                 const std::filesystem::path& staging_base);

// Imports the bundle in the write's transaction; the result object of the route. Its working
// files go to a folder of its own in `staging_base`, removed when it ends. Each step's time
// goes to `steps`.
nlohmann::json import_book_from_bundle(Tx& tx, const BookBundleSource& source, const BundleDocument& document,
                                       const nlohmann::json& payload, const std::optional<HeldFolder>& evidence_root,
                                       const std::filesystem::path& staging_base, StepClock& steps);

// Whether the book was made by a bundle import later than `time` (RFC 3339 text): a record
// of the book dated before it was made in the book the bundle came from. The import's own
// audit row is the one trace an import leaves.
bool book_imported_after(db::Connection& conn, std::string_view book_id, std::string_view time);

// One bundle row as it is stored in the new book: the own id, the book and every reference
// rewritten through the map. Exposed for tests.
nlohmann::json remap_import_row(std::string_view table, const nlohmann::json& row, const IdMap& map,
                                const std::string& new_book_id);
// Every text of a parsed JSON value that the map holds, replaced; keys stay.
void remap_json_value(nlohmann::json& value, const IdMap& map);

}  // namespace corvane
