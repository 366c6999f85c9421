#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "db/sqlite.h"
#include "http/message.h"

// Undoing a manual stock movement, newest first per stock record.

namespace corvane {

// Inside the caller's write transaction, after its book and scope checks: takes the
// movement's quantity and value back out of its stock record (recomputing the unit cost),
// reverses its entry after the "entry.reverse" approval (none for a movement of 0.00),
// marks it reversed and writes two audit rows. Answers {"adjustment": the movement after,
// "item": the stock record after}. A movement carried by a document's entry is refused
// (409 "INVENTORY_REVERSE_NOT_ALLOWED"): the document workflow corrects it, as reversing
// the whole document entry here would leave the document posted.
nlohmann::json reverse_inventory_adjustment(db::Connection& conn, std::string_view book_id,
                                            std::string_view movement_id, const HeaderList& headers,
                                            const nlohmann::json& payload);

}  // namespace corvane
