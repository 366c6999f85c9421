#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <string_view>
#include <utility>

#include "db/sqlite.h"
#include "decimal/decimal.h"
#include "state/derived_table_check.h"

// The tax of a book per tax code up to a cut-off date, read from every tax-coded line of
// posted and reversed entries (a reversal cancels what it reverses). The entries tax
// posting runs post are left out, so runs never feed back into these totals. Every amount
// is functional: a line's stored tax detail, in its document's currency, is taken at the
// line's rate as the document's tax lines took it, each tax account's sum converted once and
// shared over the entry's lines. Only reads, on the caller's connection and
// inside its transaction when it holds one.

namespace corvane {

struct JournalLineRow;
struct UncodedCreditNote;

struct TaxCodeUsageTotals {
    Decimal debit_total;
    Decimal credit_total;
    Decimal sales_base;    // signed bases of sales lines, each at its entry's scale
    Decimal purchase_base;
    Decimal sales_tax;     // signed, rounded per line
    Decimal purchase_tax;  // claimable part only
    std::uint64_t line_count = 0;
    // Where the documents put that tax: per component account, what sales lines credited
    // (less what they debited) and what purchase lines debited as claimable. A run moves
    // the tax out of these accounts.
    std::map<std::string, Decimal> sales_tax_by_account;
    std::map<std::string, Decimal> purchase_tax_by_account;
};

// Tax code id -> its totals, in byte order of the id; codes without lines are absent.
using TaxCodeUsageMap = std::map<std::string, TaxCodeUsageTotals>;

// `as_of` is a checked YYYY-MM-DD date, compared as text with the posting date. Read from
// the kept days (see state/tax_usage_days.h) once they are trusted, else from every line;
// with the credit notes by amount of earlier builds whose net line carries no code, read as
// the lines by code they stand for (posted_documents/credit_note_tax_lines.h). Those with
// codes they do not show apart count for none of those codes and go to `unattributed` when
// given.
TaxCodeUsageMap load_tax_code_usage_totals(db::Connection& conn, std::string_view book_id, std::string_view as_of,
                                           std::vector<UncodedCreditNote>* unattributed = nullptr);

// The same from every tax-coded line, and from the kept days with the days still marked
// stale read from their lines (nullopt while the kept days are not trusted or a kept row
// cannot be read). The two agree; tests compare them.
TaxCodeUsageMap tax_code_usage_from_lines(db::Connection& conn, std::string_view book_id, std::string_view as_of);
std::optional<TaxCodeUsageMap> kept_tax_code_usage(db::Connection& conn, std::string_view book_id,
                                                   std::string_view as_of);

// Works out again, from their lines, some of the days marked stale and keeps them (a day
// with only new entries queued, from the figures their writes handed over); the write frame
// runs it before each write commits. A day whose lines the tax engine cannot read stays
// marked. Returns how many days were kept. Throws ApiError on a database failure.
std::size_t keep_stale_tax_usage_days(db::Connection& conn);

// A large new entry's usage, worked out by its write from the rows it stored so that the
// keeping before the commit need not read them back. The names come from the writer's
// connection (each code's direction, each account's type; none for a missing row); none at
// all when the entry does not count, has no tax-coded line, or has one without a stored
// detail (its rebuild reads the database). The figures read no database, so they can be
// worked out beside the write; they throw ApiError where reading the lines would.
struct EntryTaxUsageNames {
    std::map<std::string, std::optional<std::string>, std::less<>> directions;
    std::map<std::string, std::optional<std::string>, std::less<>> account_types;
};
std::optional<EntryTaxUsageNames> entry_tax_usage_names(db::Connection& conn, std::string_view status,
                                                        std::string_view source_type,
                                                        std::span<const JournalLineRow> lines);
// `scale`: the entry's, which its lines' amounts are rounded to.
TaxCodeUsageMap entry_tax_usage(const EntryTaxUsageNames& names, std::span<const JournalLineRow> lines,
                                std::uint32_t scale);
// Hands the figures of the entry just written to the next keeping on `conn`: its day takes
// them in place of the entry's lines while the day's queue holds that entry whole and only
// entries handed over. The write frame forgets what is left before each write.
void hand_over_entry_tax_usage(const db::Connection& conn, std::string entry_id, std::string book_id,
                               std::string posting_date, TaxCodeUsageMap usage);
void forget_handed_tax_usage(const db::Connection& conn);

// The check after the start: the days ({book_id, posting_date}) whose kept rows differ from
// their lines, or that are marked; and the writes that keep them afresh.
std::vector<DerivedKey> tax_usage_day_disagreements(db::Connection& conn);
std::vector<DerivedKey> tax_usage_day_disagreements_in(db::Connection& conn, const DayRange& range);
DerivedRebuild prepare_tax_usage_day_rebuild(db::Connection& conn, std::span<const DerivedKey> days);

// (sales base, purchase base) rounded to `places`, half away from zero.
std::pair<Decimal, Decimal> tax_code_usage_bases(const TaxCodeUsageTotals& totals, std::uint32_t places);

// The columns of a book's tax code that the summary and the posting rows read.
struct BookTaxCodeRow {
    std::string id;
    std::string code;
    std::string name;
    std::string direction;
    std::string rate;
    std::string status;
    std::optional<std::string> tax_payable_account_id;
    std::optional<std::string> tax_receivable_account_id;
};

// Every tax code of the book, whatever its status, ordered by code.
std::vector<BookTaxCodeRow> load_book_tax_code_rows(db::Connection& conn, std::string_view book_id);

}  // namespace corvane
