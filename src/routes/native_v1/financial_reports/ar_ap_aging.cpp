/*
 * Builds the receivables and payables aging report for one book as of a date. Invoices and bills
 * are read separately, each open amount is turned into functional currency and added to one of
 * three buckets, and the two sets of sums are then paired row by row with a closing total. The
 * bucket number links the steps: it indexes the sums, the labels and the rows alike. The basis
 * arguments are passed on to the envelope and do not change the amounts.
 */
#include <array>

#include "db/sqlite.h"
#include "decimal/money.h"
#include "routes/native_v1/financial_reports/report_builders.h"
#include "routes/native_v1/fx_remeasurement/document_exchange_rates.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"

namespace corvane {

namespace ar_ap_aging {

// Indexed by the result of aging_bucket, so the order and count here must match the values it
// returns.
constexpr std::array<const char*, 3> kBucketLabels = {"Current", "31-60 Days", "61+ Days"};

// Open amounts per bucket of one document table (a fixed text of the caller), read from
// the amount_due stored on each document and taken in the functional currency. Settled and
// voided documents (nothing due) are skipped before their due date is read.
std::array<Decimal, 3> open_amounts_by_bucket(db::Connection& conn, std::string_view book_id, const CivilDate& as_of,
                                              const char* table, const char* amount_field, std::uint32_t scale) {
    std::array<Decimal, 3> sums{};
    try {
        // A table name cannot be a bound parameter, so it is joined into the text. The rate
        // columns follow the two document columns and therefore start at index 2, which
        // functional_open_amount is given below.
        auto select = conn.prepare("SELECT d.due_date, d.amount_due, " + document_rate_columns("d", "?2") + " FROM " +
                                   table + " AS d WHERE d.book_id = ?1");
        select.bind_all(book_id, book_functional_currency(conn, book_id));
        while (select.step()) {
            const Decimal due = decimal_from_text(select.column_text(1), amount_field);
            if (!due.is_positive()) continue;
            sums[static_cast<std::size_t>(aging_bucket(parse_date(select.column_text(0)), as_of))] +=
                functional_open_amount(due, select, 2, scale);
        }
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    return sums;
}

// Net is receivables less payables, so it goes negative when more is owed than is due in: 100
// against 140 gives -40.
nlohmann::json aging_row(const char* bucket, const Decimal& receivables, const Decimal& payables,
                         std::uint32_t scale) {
    return {{"bucket", bucket},
            {"ar", money_text(receivables, scale)},
            {"ap", money_text(payables, scale)},
            {"net", money_text(receivables - payables, scale)}};
}

}  // namespace ar_ap_aging

// Returns 0, 1 or 2, with both upper limits inclusive. As of 2024-03-31, a due date of 03-01 is 30
// days past and stays in 0, 02-29 is 31 days and gives 1, 01-31 is 60 days and still gives 1, and
// 01-30 gives 2.
int aging_bucket(const CivilDate& due_date, const CivilDate& as_of) {
    if (due_date >= as_of) return 0;
    const std::int64_t days_past_due = days_from_civil(as_of) - days_from_civil(due_date);
    if (days_past_due <= 30) return 0;
    return days_past_due <= 60 ? 1 : 2;
}

nlohmann::json ar_ap_aging_report(db::Connection& conn, std::string_view book_id, std::string_view as_of_text,
                                  ReportBasis requested_basis, ReportBasis basis) {
    const CivilDate as_of_date = parse_date(as_of_text);
    const std::string as_of = format_date(as_of_date);
    const std::uint32_t scale = report_money_scale(conn, book_id, as_of);
    const bool restated = report_restatement_flag(conn, book_id, as_of);
    const std::array<Decimal, 3> receivables = ar_ap_aging::open_amounts_by_bucket(
        conn, book_id, as_of_date, "invoices", "invoice.amount_due", scale);
    const std::array<Decimal, 3> payables = ar_ap_aging::open_amounts_by_bucket(
        conn, book_id, as_of_date, "bills", "bill.amount_due", scale);

    std::vector<nlohmann::json> rows;
    Decimal receivables_total, payables_total;
    for (std::size_t bucket = 0; bucket < ar_ap_aging::kBucketLabels.size(); ++bucket) {
        rows.push_back(ar_ap_aging::aging_row(ar_ap_aging::kBucketLabels[bucket], receivables[bucket], payables[bucket], scale));
        receivables_total += receivables[bucket];
        payables_total += payables[bucket];
    }
    // Added after the loop so that the total stays the last row, below the buckets it sums.
    rows.push_back(ar_ap_aging::aging_row("TOTAL", receivables_total, payables_total, scale));
    return report_envelope("ar-ap-aging", std::move(rows), restated, requested_basis, basis);
}

}  // namespace corvane
