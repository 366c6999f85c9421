#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"

// An index hit made into the row the desktop shows: one statement per hit, chosen by the
// hit's type, reading the record as it is now.

namespace corvane {

struct GlobalSearchHit {
    std::string entity_type;
    std::string entity_id;
};

// The display row, or none when the type is none of the known ones or the record is gone.
// Any database or column failure is the internal "failed to hydrate {type} search hit: ...".
std::optional<nlohmann::json> hydrate_global_search_result(db::Connection& conn, const GlobalSearchHit& hit);

// A stored status for people: split at "_", "-" and blanks, each word capitalised in ASCII.
std::string display_status_label(std::string_view status);

}  // namespace corvane
