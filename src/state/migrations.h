#pragma once

#include <string>
#include <string_view>

#include "db/sqlite.h"

// The guarded steps that bring an older database to the current shape after the schema
// script: column additions, backfills, tables older layouts lacked, and two table
// rebuilds. Every step does nothing when its effect is already in place. They run inside
// the migration transaction; failures are StartupErrors naming the step.

namespace corvane {

// Adds `column` to `table` with `statement` unless the table already has a column of
// exactly that name. `table` is one of the schema's own names, never input.
void ensure_column(db::Connection& conn, std::string_view table, std::string_view column,
                   const std::string& statement);

// Whether the two rebuilds below would change anything. Migration asks before it opens
// its transaction, because foreign-key enforcement can only be switched outside one.
bool recurring_template_run_rebuild_due(db::Connection& conn);
bool book_report_export_language_rebuild_due(db::Connection& conn);

// Rebuilds recurring_template_runs without the old foreign key on
// generated_journal_entry_id, when the old definition is found.
void ensure_recurring_template_run_schema(db::Connection& conn);

// Rebuilds books with the four report languages, when it carries the old 'en'-only check.
void ensure_book_report_export_language_schema(db::Connection& conn);

// Files written before a line could carry a functional amount of zero (a source amount
// worth less than one unit of the book's scale) keep journal_lines with the check that one
// functional side is above zero. The check is loosened in place to "not both sides above
// zero", which every stored row already meets; the source check (one side above zero) stays.
// Runs in a transaction of its own; does nothing when the table carries the current check.
void loosen_journal_line_functional_check(db::Connection& conn);

// Every guarded step, in order, between the schema script and the book-company repair.
void apply_guarded_migration_steps(db::Connection& conn);

// The indexes the migration steps create beside the schema script's, as one script of
// CREATE INDEX statements, so that every start can ensure them.
std::string migration_index_script();

}  // namespace corvane
