#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "http/message.h"

// Tax posting runs and FX remeasurement runs are both runs: one stored row per run holding
// the ids of the entries it posted (a compact JSON array of strings, so an id always
// stands between double quotes), its rows (a compact JSON array), and a status that is
// "completed" until the journal reverses the run's entry and the run becomes "reversed".
// Each kind is one descriptor here; the texts, the reading of completed runs and the
// journal's reversal hook are written once for both.

namespace corvane {

struct PostingRunKind {
    std::string_view source_type;  // of the entries the run posts
    std::string_view table;        // a constant table name, never input
    std::string_view entity_type;  // of the audit rows
    // The run resource, or the kind's 404.
    nlohmann::json (*load)(db::Connection& conn, std::string_view book_id, std::string_view run_id);
    // The journal's 409 for reversing the reversal of a run's entry: the run stays
    // "reversed", so its entry must not come back; a new run posts what is due.
    std::string_view reversal_reversed_code;
    std::string_view reversal_reversed_message;
};

extern const PostingRunKind kTaxPostingRunKind;
extern const PostingRunKind kFxRemeasurementRunKind;

// The run kind whose entries have `source_type`, or none.
const PostingRunKind* posting_run_kind_for_source_type(std::string_view source_type);

// The ids as the compact JSON array stored in generated_entry_ids_json.
std::string generated_entry_ids_text(const std::vector<std::string>& entry_ids);

// A stored JSON array column read back; anything else is the internal error carrying the
// JSON reader's text. With strings_only every element must be a string.
nlohmann::json stored_run_array(const std::string& text, bool strings_only);

// The id of an entry the journal's creators returned, when it is a string.
std::optional<std::string> posted_entry_id(const nlohmann::json& entry);

// The rows of every "completed" run of the kind in the book (whatever their order), each
// run's rows in stored order.
std::vector<nlohmann::json> completed_run_rows(db::Connection& conn, const PostingRunKind& kind,
                                               std::string_view book_id);

// The same for the ledger as it stood on `date` (YYYY-MM-DD), for runs that post on their
// as_of: the runs as of that date or before whose entries had not been reversed by then,
// whatever they are now. A run reversed later still counted on that date.
std::vector<nlohmann::json> run_rows_in_effect_on(db::Connection& conn, const PostingRunKind& kind,
                                                  std::string_view book_id, std::string_view date);

// The journal's hook after it reversed an entry of `source_type`: the run of a run kind
// that posted `entry_id` becomes "reversed", audited with its before and after images
// (action "reverse"). Other source types, and an entry no run lists, pass untouched.
void mark_posting_run_reversed(db::Connection& conn, std::string_view book_id, std::string_view source_type,
                               std::string_view entry_id, const HeaderList& headers);

}  // namespace corvane
