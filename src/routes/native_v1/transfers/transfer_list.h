#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "routes/native_v1/transfers/journal_resource_list.h"

// The transfer list: the lines of the book's transfer entries folded into one item per
// transfer, with the keys of the Transfer resource.

namespace corvane {

// The lines of the book's posted or reversed transfer entries (and of rebuilt-ledger entries
// whose reference names a transfer), newest first; with an account, only transfers touching it.
std::vector<JournalResourceLineProjection> list_transfer_line_projections(db::Connection& conn,
                                                                          std::string_view book_id,
                                                                          const std::optional<std::string>& account_id);

// One item per transfer, in row order; entries that form no transfer are left out.
std::vector<nlohmann::json> build_transfer_list_items(std::vector<JournalResourceLineProjection> rows);

// The item of one entry's rows; an internal error naming the defect when they form no
// transfer (a line amount that does not read: "invalid decimal").
nlohmann::json transfer_list_item_from_lines(const std::vector<JournalResourceLineProjection>& rows);

const JournalResourceListKind& transfer_list_kind();

}  // namespace corvane
