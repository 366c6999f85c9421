#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "routes/native_v1/transfers/journal_resource_list.h"

// The bank deposit list: the lines of the book's deposit entries folded into one item per
// deposit, with the keys of the deposit object.

namespace corvane {

// The lines of the book's posted or reversed deposit entries, newest first; with an
// account, only deposits holding a line on it (all their lines).
std::vector<JournalResourceLineProjection> list_bank_deposit_line_projections(
    db::Connection& conn, std::string_view book_id, const std::optional<std::string>& account_id);

// One item per deposit, in row order; entries that form no deposit are left out.
std::vector<nlohmann::json> build_bank_deposit_list_items(std::vector<JournalResourceLineProjection> rows);

// The item of one entry's rows; an internal error naming the defect when they form no
// deposit (a line amount that does not read: "invalid decimal").
nlohmann::json bank_deposit_list_item_from_lines(const std::vector<JournalResourceLineProjection>& rows);

const JournalResourceListKind& bank_deposit_list_kind();

}  // namespace corvane
