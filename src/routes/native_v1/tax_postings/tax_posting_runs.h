#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "http/message.h"

// Tax posting runs: the preview answer, the posting of a run as one journal entry with its
// stored record (table tax_posting_runs), and the reading of runs back. A run of the same
// book, as_of and posting date exists at most once.

namespace corvane {

// The run answer of a preview: status "preview", a fresh id, no entries.
nlohmann::json preview_tax_posting_run(db::Connection& conn, std::string_view book_id, const nlohmann::json& payload);

// Checks, posts and records a run inside the caller's write transaction, writes its audit
// row ("tax_posting_run", "create") and returns the run (without created_at). A run with
// nothing due posts no entry and is recorded all the same. 409 "TAX_POSTING_EXISTS" for a
// second run of the same as_of and posting date, whatever the first one's status.
nlohmann::json create_tax_posting_run(db::Connection& conn, std::string_view book_id, const nlohmann::json& payload,
                                      const HeaderList& headers);

// One run with created_at null; 404 "TAX_POSTING_NOT_FOUND" "tax posting run not found".
nlohmann::json get_tax_posting_run(db::Connection& conn, std::string_view book_id, std::string_view run_id);

// Every run of the book with its created_at, latest posting date first.
std::vector<nlohmann::json> load_tax_posting_runs(db::Connection& conn, std::string_view book_id);

}  // namespace corvane
