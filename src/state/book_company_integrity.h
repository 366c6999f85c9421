#pragma once

#include <string>

#include "db/sqlite.h"

// Every book belongs to an existing company. The repair brings an older database into
// line and installs the triggers that keep the rule from then on. Both run inside the
// caller's transaction; failures are StartupErrors naming the step.

namespace corvane {

inline constexpr const char* kLegacyDefaultCompanyId = "legacy-default-company";

// Creates the companies that books name but that have no row, attaches books without a
// company to the default company, creates the two company indexes and replaces the four
// integrity triggers. `now` stamps a default company when no book gives a time.
void reconcile_book_company_integrity(db::Connection& conn, const std::string& now);

// The two company indexes, as CREATE INDEX statements.
std::string company_index_script();

// CREATE TRIGGER IF NOT EXISTS for the four integrity triggers.
void install_book_company_integrity_triggers(db::Connection& conn);

// DROP TRIGGER IF EXISTS for the four integrity triggers; a restore runs it before it
// replaces the rows of companies and books.
void drop_book_company_integrity_triggers(db::Connection& conn);

}  // namespace corvane
