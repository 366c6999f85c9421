// GET /api/dashboard: the overview snapshot of one book, read on one pooled connection
// without a lock or a transaction.
#include <optional>
#include <string>

#include "http/query_fields.h"
#include "routes/dashboard/dashboard_metrics.h"
#include "routes/dashboard/dashboard_window.h"
#include "routes/native_v1/book_policies/policy_records.h"
#include "routes/native_v1/request_frame/dates.h"
#include "routes/handlers.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"
#include "state/trust_arrival.h"
#include "text/unicode.h"

namespace corvane {

namespace {

using nlohmann::json;

// Months of runway are shown to a tenth.
constexpr std::uint32_t kRunwayPlaces = 1;

struct DashboardBook {
    std::string id;
    std::string name;
};

// A book_id that is missing or only blanks selects the active book created first. A given id is
// matched whatever the book's status, and an unknown id yields nullopt, not the default book.
std::optional<DashboardBook> dashboard_book(db::Connection& conn, const std::optional<std::string>& requested) {
    const std::string wanted = trim_unicode(requested.value_or(""));
    auto& select = wanted.empty()
                       ? conn.cached("SELECT id, name FROM books WHERE status = 'active' ORDER BY created_at ASC LIMIT 1")
                       : conn.cached("SELECT id, name FROM books WHERE id = ?1 LIMIT 1");
    // Only the lookup by id has a parameter to bind.
    if (!wanted.empty()) select.bind_all(wanted);
    if (!select.step()) return std::nullopt;
    // The columns are copied into strings before the reset, after which the row can no longer be
    // read.
    DashboardBook book{select.column_text(0), select.column_text(1)};
    select.reset();
    return book;
}

std::optional<std::string> latest_posting_date(db::Connection& conn, const std::string& book_id) {
    auto& select = conn.cached(
        "SELECT MAX(posting_date) FROM journal_entries WHERE book_id = ?1 AND status IN ('posted', 'reversed')");
    select.bind_all(book_id);
    // MAX without GROUP BY returns one row even when nothing matches, so a book without postings
    // shows up as a NULL column, not as a missing row.
    std::optional<std::string> as_of = select.step() ? select.column_optional_text(0) : std::nullopt;
    select.reset();
    return as_of;
}

// The fixed snapshot of a book without postings, or of no book; its zeros at `scale`.
json empty_dashboard(const std::string& book_name, const std::string& period_label, std::uint32_t scale) {
    // Holds the same keys as the full snapshot built in api_dashboard, so a key added to one
    // belongs in the other. Window and comparison are fixed texts, since the query's values are
    // not parsed on the paths that lead here. The runway "0.0" matches kRunwayPlaces.
    json snapshot = {{"book_name", book_name},         {"period_label", period_label},
                     {"window", "month"},              {"compare_mode", "previous_period"},
                     {"compare_label", "Previous month"}, {"period_start", ""},
                     {"period_end", ""},               {"as_of", ""},
                     {"runway_months", "0.0"},         {"comparison", nullptr},
                     {"operating_trend", json::array()}, {"cash_trend", json::array()},
                     {"top_expenses", json::array()}};
    for (const char* key : {"cash_on_hand", "revenue_total", "revenue_mtd", "expenses_total", "expenses_mtd",
                            "net_profit", "accounts_receivable", "accounts_payable", "tax_estimate"})
        snapshot[key] = discovery::decimal_to_scale_text(Decimal(), scale);
    return snapshot;
}

// Serves both the current window, where the result is the object the other keys are added to, and
// the nested comparison, so the two offer the same six figures. Runway is a number of months and
// therefore ignores the book's money scale.
json comparison_snapshot(const DashboardLedger& ledger, const DashboardMetricSnapshot& metrics) {
    return {{"cash_on_hand", ledger.money(metrics.cash_on_hand)},
            {"expenses_total", ledger.money(metrics.expenses_total)},
            {"net_profit", ledger.money(metrics.net_profit)},
            {"revenue_total", ledger.money(metrics.revenue_total)},
            {"runway_months", discovery::decimal_to_scale_text(metrics.runway_months, kRunwayPlaces)},
            {"tax_estimate", ledger.money(metrics.tax_estimate)}};
}

}  // namespace

// GET /api/dashboard
HttpResponse api_dashboard(Request& req) {
    const QueryFields query(req.query, {"book_id", "window", "compare"});
    db::PooledConnection conn = req.app().connection();
    // The scope check comes before the first book lookup.
    ensure_scope(*conn, req.headers, Scope::read);
    // Right after a start the figures may come from the lines; the kept tables take over as
    // soon as the check trusts them.
    return read_giving_way_to_trust(*conn, [&]() -> HttpResponse {
        // The book, the dates and the ledger with its caches are all created inside the lambda, so
        // each run of it starts from fresh reads and carries no sums over from another.
        const std::optional<DashboardBook> book = dashboard_book(*conn, query.text("book_id"));
        // Finding no book is still a 200 answer. There is no policy to read a scale from, so the
        // zeros print at the default.
        if (!book) return json_body_response(200, empty_dashboard("Corvane", "No Book", kDefaultPolicyScale));
        const std::optional<std::string> as_of = latest_posting_date(*conn, book->id);
        // The scale is read before the check for postings because the empty snapshot prints its
        // zeros with it; without a posting date, today picks the policy version.
        const std::uint32_t scale = dashboard_money_scale(*conn, book->id, as_of.value_or(today_iso()));
        if (!as_of) return json_body_response(200, empty_dashboard(book->name, "Current", scale));

        const DashboardWindow window = parse_dashboard_window(query.text("window"));
        // The window is resolved against the latest posting date, not against today.
        const DashboardWindowContext context = resolve_dashboard_window_context(
            load_dashboard_periods(*conn, book->id), *as_of, window, parse_dashboard_compare_mode(query.text("compare")));

        // The trends first: the cash they sum bucket by bucket spares the snapshots a read of the
        // whole ledger up to each window's end.
        DashboardLedger ledger(*conn, book->id, scale);
        // This reads each bucket's range into the ledger, and the cash trend then takes the same
        // ranges from its cache. Both results wait in locals because the snapshot object does not
        // exist yet.
        json operating_trend = operating_trend_for_buckets(ledger, context.trend_buckets);
        json cash_trend = cash_trend_for_buckets(ledger, context.trend_buckets);
        json snapshot = comparison_snapshot(ledger, dashboard_metric_snapshot(ledger, context.current));
        // Written even without a comparison, so the key is present as null.
        snapshot["comparison"] = nullptr;
        if (context.comparison) snapshot["comparison"] = comparison_snapshot(ledger, dashboard_metric_snapshot(ledger, *context.comparison));
        snapshot["operating_trend"] = std::move(operating_trend);
        snapshot["cash_trend"] = std::move(cash_trend);
        // The range ends at the latest posting date, not at the window's end; no posted or
        // reversed entry of the book is dated later. At most five accounts are listed.
        snapshot["top_expenses"] = top_expenses(*conn, book->id, context.current.start_date, *as_of, 5, scale);
        // Receivables and payables take no date: they count the documents that are neither paid
        // nor void now, whichever window was chosen.
        snapshot["accounts_receivable"] = ledger.money(open_balance_total(*conn, "invoices", book->id, scale));
        snapshot["accounts_payable"] = ledger.money(open_balance_total(*conn, "bills", book->id, scale));
        // These two repeat the window's totals, which comparison_snapshot must already have put
        // in; reading a key that is not there would insert null.
        snapshot["revenue_mtd"] = snapshot["revenue_total"];
        snapshot["expenses_mtd"] = snapshot["expenses_total"];
        snapshot["book_name"] = book->name;
        snapshot["window"] = dashboard_window_name(window);
        // Comes from the resolved context, not straight from the query, so it names the mode that
        // the context reports.
        snapshot["compare_mode"] = dashboard_compare_mode_name(context.compare_mode);
        snapshot["compare_label"] = context.compare_label;
        snapshot["period_label"] = context.current.label;
        snapshot["period_start"] = context.current.start_date;
        snapshot["period_end"] = context.current.end_date;
        snapshot["as_of"] = *as_of;
        return json_body_response(200, snapshot);
    });
}

}  // namespace corvane
