/*
 * Builds the tax summary by matching a book's tax codes with the usage totals of their lines up to
 * a date. The list of codes drives the report: a code without usage still gets a row of zeros, and
 * the grand totals add up just the codes listed. Credit notes whose tax cannot be assigned to a
 * code come back from the same usage load and are listed apart.
 */
#include "routes/native_v1/tax_postings/tax_summary.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "decimal/money.h"
#include "routes/native_v1/financial_reports/report_envelope.h"
#include "routes/native_v1/posted_documents/credit_note_tax_lines.h"
#include "routes/native_v1/tax_postings/tax_usage.h"

namespace corvane {

using nlohmann::json;

json build_tax_summary(db::Connection& conn, std::string_view book_id, std::string_view as_of) {
    // Sums over every date up to as_of, at the finest places any of them was kept at.
    const std::uint32_t scale = finest_book_scale(conn, book_id);
    std::vector<UncodedCreditNote> unattributed;
    const TaxCodeUsageMap usage = load_tax_code_usage_totals(conn, book_id, as_of, &unattributed);
    std::map<std::string, BookTaxCodeRow> codes;
    // The rows arrive sorted by code, and the map puts them in byte order of id. The key is copied
    // before the row is moved, as a pair builds its first member first.
    for (BookTaxCodeRow& code : load_book_tax_code_rows(conn, book_id)) codes.emplace(code.id, std::move(code));

    const TaxCodeUsageTotals none;
    std::uint64_t line_count = 0;
    Decimal debit_total;
    Decimal credit_total;
    Decimal net_total;
    json items = json::array();
    for (const auto& [id, code] : codes) {
        const auto found = usage.find(id);
        // Both arms are const objects that outlive the loop body, so the reference binds without
        // copying the totals.
        const TaxCodeUsageTotals& totals = found == usage.end() ? none : found->second;
        // Sales tax 120.00 and purchase tax 45.50 give 74.50; the net is negative when the
        // purchase tax is larger.
        const Decimal net = round_money(totals.sales_tax - totals.purchase_tax, scale);
        line_count += totals.line_count;
        debit_total += totals.debit_total;
        credit_total += totals.credit_total;
        // Adds the rounded net, so the total equals the sum of the rows shown: at scale 2, two
        // nets of 1.234 give 1.23 + 1.23 = 2.46, not 2.47.
        net_total += net;
        json item = json::object();
        item["tax_code_id"] = code.id;
        item["code"] = code.code;
        item["name"] = code.name;
        item["direction"] = code.direction;
        item["rate"] = code.rate;
        item["status"] = code.status;
        // A code without the account keeps the key with a null value.
        item["tax_payable_account_id"] = code.tax_payable_account_id ? json(*code.tax_payable_account_id) : json();
        item["tax_receivable_account_id"] =
            code.tax_receivable_account_id ? json(*code.tax_receivable_account_id) : json();
        item["line_count"] = totals.line_count;
        item["debit_total"] = money_text(totals.debit_total, scale);
        item["credit_total"] = money_text(totals.credit_total, scale);
        item["net_tax"] = money_text(net, scale);
        items.push_back(std::move(item));
    }
    json report = json::object();
    report["book_id"] = book_id;
    report["as_of"] = as_of;
    report["items"] = std::move(items);
    report["totals"] = {{"line_count", line_count},
                        {"debit_total", money_text(debit_total, scale)},
                        {"credit_total", money_text(credit_total, scale)},
                        {"net_tax", money_text(net_total, scale)}};
    // Notes of earlier builds whose tax by code their entries do not show: counted for no
    // code, so named here for a hand correction rather than read as nothing.
    if (!unattributed.empty()) {
        json notes = json::array();
        for (const UncodedCreditNote& note : unattributed)
            notes.push_back({{"entry_id", note.entry_id},
                             {"posting_date", note.posting_date},
                             {"source_ref", note.source_ref},
                             {"tax_code_ids", note.unattributed_tax_code_ids}});
        // The key is present only when there are such notes, so readers must take its absence as
        // none.
        report["unattributed_credit_notes"] = std::move(notes);
    }
    return report;
}

}  // namespace corvane
