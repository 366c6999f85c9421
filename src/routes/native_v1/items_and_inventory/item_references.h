#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"

// How clients and documents name a catalogue item: its id, the id of its stock record,
// its code or its exact name.

namespace corvane {

// The id of the book's item that `reference` names, tried in this order and used
// unchanged (no trimming): the item's id, its stock record's id, its code and then its
// name (ASCII case ignored for both). None when nothing matches. Two items of that name:
// 400 "ITEM_REFERENCE_AMBIGUOUS" at "item_id", whatever the caller's field.
std::optional<std::string> find_item_id_by_reference(db::Connection& conn, std::string_view book_id,
                                                     std::string_view reference);

}  // namespace corvane
