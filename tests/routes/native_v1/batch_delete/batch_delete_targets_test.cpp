// The pure pieces of batch delete: resource names, labels, identifiers and the row filter.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "error/api_error.h"
#include "routes/native_v1/batch_delete/batch_delete_conflicts.h"
#include "routes/native_v1/batch_delete/batch_delete_targets.h"

namespace corvane {
namespace {

// Pins the pure helpers behind batch delete, with no server or database. A resource name, however
// it is spelled, resolves to a target holding a table and an entity type, and that target then
// shapes the row filter. Labels and shortened identifiers are separate text helpers, checked
// against exact strings.
TEST(BatchDeleteTargets, ResourceNamesAreReadInAnyCaseWithHyphensOrBlanks) {
    for (const char* name : {"Journal Entries", "journal-entries", "JOURNAL_ENTRIES", " journal_entries\t"})
        EXPECT_EQ(resolve_book_batch_delete_target(name).resource, "journal_entries") << name;
    EXPECT_EQ(resolve_book_batch_delete_target("Bank-Lines").table, "bank_statement_lines");
    // Opening balances share a table with ordinary entries; only the entity type tells the two
    // targets apart.
    const BatchDeleteTarget& opening = resolve_book_batch_delete_target("opening balances");
    EXPECT_EQ(opening.table, "journal_entries");
    EXPECT_EQ(opening.entity_type, "opening_balance");
    EXPECT_EQ(resolve_book_batch_delete_target("journal_entries").entity_type, "entry");
    // Singulars, bare table names and companies are refused here; companies have their own target
    // function.
    for (const char* name : {"journal_entry", "bank_statement_lines", "books", "companies", ""})
        EXPECT_THROW(resolve_book_batch_delete_target(name), ApiError) << name;
}

TEST(BatchDeleteTargets, TheRowFilterNumbersTheBookBeforeTheIds) {
    EXPECT_EQ(build_batch_delete_filter_sql(companies_batch_delete_target(), 2), "id IN (?1, ?2)");
    // The count covers ids only: the book takes ?1, so three ids run from ?2 to ?4, and values
    // must be bound in that order.
    EXPECT_EQ(build_batch_delete_filter_sql(resolve_book_batch_delete_target("opening_balances"), 3),
              "book_id = ?1 AND source_type = 'opening_balance' AND id IN (?2, ?3, ?4)");
}

TEST(BatchDeleteTargets, IdentifiersBecomeWords) {
    // Runs of underscores and a trailing one vanish, but text made of nothing else comes back
    // unchanged; ß grows to two letters.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"fixed_asset_runs", "Fixed Asset Runs"}, {"tax__codes_", "Tax Codes"}, {"payroll_runID", "Payroll RunID"},
        {"___", "___"},                           {"", ""},                     {"\xC3\x9F" "ig", "SSig"},
    };
    for (const auto& [text, words] : cases) EXPECT_EQ(humanize_identifier(text), words) << text;
    EXPECT_EQ(batch_delete_resource_label("bank_lines"), "Bank Lines");
    EXPECT_EQ(batch_delete_table_label("journal_lines"), "Journal Entry Lines");
    EXPECT_EQ(batch_delete_table_label("book_policies"), "Accounting Policies");
    EXPECT_EQ(batch_delete_table_label("receipt_applications"), "Receipt Applications");
}

TEST(BatchDeleteTargets, IdentifiersAreCutAfterSeventyTwoCharacters) {
    const std::string exact(72, 'x');
    EXPECT_EQ(shortened_batch_delete_identifier(exact), exact);
    EXPECT_EQ(shortened_batch_delete_identifier(exact + "y"), exact + "...");
    std::string accented;
    for (int i = 0; i < 73; ++i) accented += "\xC3\xA9";  // é, two bytes each
    // 73 characters take 146 bytes; cutting after 72 characters leaves 144, so no character is
    // split.
    EXPECT_EQ(shortened_batch_delete_identifier(accented), accented.substr(0, 144) + "...");
}

}  // namespace
}  // namespace corvane
