/*
 * Builds the JSON object shared by the reports and answers the questions that depend on the book's
 * policy versions: whether a report counts as restated and at which scale its money is shown. The
 * envelope only writes down the flag and bases it is given, so callers work these out beforehand.
 * Database errors caught here are rethrown through internal_db.
 */
#include "routes/native_v1/financial_reports/report_envelope.h"

#include <algorithm>
#include <utility>

#include "error/api_error.h"
#include "routes/native_v1/book_policies/effective_policy.h"
#include "routes/native_v1/book_policies/policy_records.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "state/timestamps.h"
#include "text/unicode.h"

namespace corvane {

// Accrual leaves the switch for the final return, so every path returns a text.
std::string_view report_basis_text(ReportBasis basis) {
    switch (basis) {
        case ReportBasis::cash:
            return "cash";
        case ReportBasis::tax:
            return "tax";
        case ReportBasis::accrual:
            break;
    }
    return "accrual";
}

// Surrounding whitespace is ignored but case is not: " cash " is accepted and "Cash" is refused.
ReportBasis requested_basis_from_query(const std::optional<std::string>& basis) {
    if (!basis) return ReportBasis::accrual;
    const std::string_view text = trim_unicode_view(*basis);
    if (text.empty() || text == "accrual") return ReportBasis::accrual;
    if (text == "cash") return ReportBasis::cash;
    if (text == "tax") return ReportBasis::tax;
    throw validation_failed("basis must be accrual, cash, or tax", "basis");
}

nlohmann::json report_envelope(std::string_view report_name, std::vector<nlohmann::json> rows, bool restated,
                               ReportBasis requested_basis, ReportBasis basis) {
    std::string generated_at;
    try {
        generated_at = now_rfc3339();
    } catch (const ClockError& e) {
        throw ApiError::internal(e.what());
    }
    nlohmann::json envelope = nlohmann::json::object();
    envelope["report_name"] = report_name;
    envelope["generated_at"] = std::move(generated_at);
    envelope["restated"] = restated;
    envelope["requested_basis"] = report_basis_text(requested_basis);
    envelope["basis"] = report_basis_text(basis);
    // Set before the loop so that a report without rows carries an empty array and not a missing
    // key.
    envelope["rows"] = nlohmann::json::array();
    for (auto& row : rows) envelope["rows"].push_back(std::move(row));
    return envelope;
}

// Dates are compared as ISO texts, the creation time cut to its first ten characters. With
// versions effective 2024-01-01 and 2024-03-01, the second created 2024-04-05, a report for
// 2024-03-31 is restated and one for 2024-04-05 is not.
bool report_restatement_flag(db::Connection& conn, std::string_view book_id, std::string_view report_date) {
    std::vector<std::pair<std::string, std::string>> versions;
    try {
        auto select = conn.prepare(R"(
            SELECT effective_from, created_at
            FROM book_policies
            WHERE book_id = ?1
              AND effective_from <= ?2)");
        select.bind_all(book_id, report_date);
        while (select.step()) versions.emplace_back(select.column_text(0), select.column_text(1).substr(0, 10));
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    // A single version has no later one to restate it; leaving here also keeps begin() + 1 within
    // the vector below.
    if (versions.size() < 2) return false;
    std::sort(versions.begin(), versions.end());
    // The earliest version never restates a report, however late it was created.
    return std::any_of(versions.begin() + 1, versions.end(),
                       [&](const auto& version) { return version.second > report_date; });
}

std::uint32_t report_money_scale(db::Connection& conn, std::string_view book_id, std::string_view as_of) {
    return effective_policy_info(conn, book_id, as_of).scale;
}

std::uint32_t finest_book_scale(db::Connection& conn, std::string_view book_id) {
    try {
        auto& select = conn.cached("SELECT MAX(scale) FROM book_policies WHERE book_id = ?1");
        select.bind_all(book_id);
        // MAX over no rows still yields one row, holding NULL, so the null test is what brings in
        // the default.
        const std::int64_t scale =
            select.step() && !select.is_null(0) ? select.column_int64(0) : kDefaultPolicyScale;
        // The statement is shared through the connection's cache, so it is reset once its value
        // has been read.
        select.reset();
        return static_cast<std::uint32_t>(scale);
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

std::uint32_t report_money_scale(db::Connection& conn, std::string_view book_id, std::string_view from,
                                 std::string_view to) {
    // Looked up in its own statement so that a policy error on the first date is raised before one
    // on the last.
    const std::uint32_t first = report_money_scale(conn, book_id, from);
    return std::max(first, report_money_scale(conn, book_id, to));
}

}  // namespace corvane
