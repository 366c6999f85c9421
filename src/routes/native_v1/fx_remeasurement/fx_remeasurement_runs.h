#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "db/sqlite.h"
#include "http/message.h"

// FX remeasurement runs: the preview answer, the posting of a run as one entry against the
// book's FX gain/loss account "7999" (created by the first run that needs it) with its
// record in fx_remeasurement_runs, and the reading of a run back.

namespace corvane {

// The run answer of a preview: status "preview", a fresh id, no entries.
nlohmann::json preview_fx_run(db::Connection& conn, std::string_view book_id, const nlohmann::json& payload);

// Posts and records a run inside the caller's write transaction and audits it
// ("fx_remeasurement_run", "create"). Each row's two lines are in the functional currency
// at rate 1, so the account's balance in the foreign currency never moves. A run without
// rows posts nothing and is recorded all the same.
nlohmann::json create_fx_run(db::Connection& conn, std::string_view book_id, const nlohmann::json& payload,
                             const HeaderList& headers);

// 404 "FX_REMEASUREMENT_NOT_FOUND" "FX remeasurement run not found".
nlohmann::json get_fx_run(db::Connection& conn, std::string_view book_id, std::string_view run_id);

}  // namespace corvane
