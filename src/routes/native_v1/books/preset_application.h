#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "db/sqlite.h"
#include "http/message.h"

namespace corvane {

// Makes sure the book has every account and dimension of the preset, reusing what it has,
// and records the application. Runs inside the caller's write transaction; the caller has
// checked that the book exists. Returns the application JSON.
nlohmann::json apply_book_preset_to_book(db::Connection& conn, std::string_view book_id, std::string_view preset_id,
                                         const HeaderList& headers, std::string_view apply_source);

}  // namespace corvane
