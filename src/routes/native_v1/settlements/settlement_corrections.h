#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "db/sqlite.h"
#include "http/message.h"

// A posted settlement is never edited: it is reversed, or reversed and posted again from
// its stored values with the caller's changes laid over them. Both run inside the action's
// write after the caller's book and scope checks.

namespace corvane {

// The settlement after the reversal of its entry ("reversed").
nlohmann::json reverse_settlement(db::Connection& conn, std::string_view book_id, std::string_view settlement_id,
                                  const HeaderList& headers, const nlohmann::json& payload);

// {"settlement": the old one ("replaced"), "replacement_settlement": the new one}.
nlohmann::json replace_settlement(db::Connection& conn, std::string_view book_id, std::string_view settlement_id,
                                  const HeaderList& headers, const nlohmann::json& payload);

// The creation payload of a replacement: the stored settlement's 24 values, then every key
// of the request laid over them; a missing or null source_ref names the old settlement.
nlohmann::json settlement_replacement_payload(const nlohmann::json& settlement, const nlohmann::json& request,
                                              std::string_view settlement_id);

}  // namespace corvane
