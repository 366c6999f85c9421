// Random books whose tax only grows, with runs in ascending as_of, some of them reversed
// before the next: whatever the order and the reversals, the completed runs together
// post exactly the cumulative tax of each code up to the last run, and the tax accounts
// hold only the tax of what came after it.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "decimal/decimal.h"
#include "support/api_book.h"
#include "support/api_client.h"
#include "support/book_ledger.h"
#include "support/book_setup.h"
#include "support/random_picks.h"

namespace tax_posting_property_e2e_test {

using corvane::Decimal;
using corvane::testing::ApiBook;
using corvane::testing::body_of;
using corvane::testing::call_json;
using corvane::testing::chance;
using corvane::testing::create_book_tax_code;
using corvane::testing::entry_payload;
using corvane::testing::line_payload;
using nlohmann::json;

// Links a tax code to what the checks need: the kind forms part of the key for totals, and the
// account code selects the balance to compare.
struct Code {
    std::string id;
    std::string kind;  // the row kind it posts
    Decimal rate;
    std::string tax_account_code;
};

// Draws whole cents and scales them, so 12345 becomes 123.45. The range is 1.00 to 999.99, never
// zero.
Decimal money(std::mt19937& rng) {
    return Decimal(std::uniform_int_distribution<int>(100, 99999)(rng)).round_dp(0) * *Decimal::parse("0.01");
}

std::string text(const Decimal& value) { return value.to_fixed(2); }

// The seed names both the book and the trace, so a failure tells which random book to rerun.
// Returning void is what allows the ASSERT below.
void check_random_book(unsigned seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    ApiBook book("TAX-PROP-" + std::to_string(seed), 2, "2025-01-01", {{"2025-01-01", "2025-12-31"}});
    const std::string payable = book.account("2200", "Sales Tax Payable", "liability", "current_liability");
    const std::string claimable = book.account("1400", "Input Tax", "asset", "tax_receivable");
    const std::string offset = book.account("2300", "Tax Settlement", "liability", "current_liability");
    const std::string revenue = book.account("4100", "Sales", "revenue", "revenue");
    const std::string expense = book.account("5100", "Purchases", "expense", "expense");
    const std::string receivables = book.account("1150", "Receivables", "asset", "current_asset");
    const std::string payables = book.account("2150", "Payables", "liability", "current_liability");
    // Two codes share 2200, so its balance is the sum of both, while the posted totals are still
    // checked code by code.
    const std::vector<Code> codes = {
        {create_book_tax_code(book.base(), book.token(), "S10", "S10", "0.10", "sales", payable), "payable",
         *Decimal::parse("0.10"), "2200"},
        {create_book_tax_code(book.base(), book.token(), "S07", "S07", "0.075", "sales", payable), "payable",
         *Decimal::parse("0.075"), "2200"},
        {create_book_tax_code(book.base(), book.token(), "P20", "P20", "0.20", "purchase", claimable), "receivable",
         *Decimal::parse("0.20"), "1400"},
    };

    // Documents on random days of the first half year, as entries whose lines carry the code.
    struct Posting {
        std::string date;
        // Points into codes, which is const and outlives the postings, so the pointer stays valid.
        const Code* code;
        Decimal tax;
    };
    std::vector<Posting> postings;
    std::vector<json> entries;
    for (int i = 0; i < 14; ++i) {
        // Ten characters and the terminating null. Days stop at 28 so that they exist in each
        // month, and the zero padding lets dates be compared as strings.
        char date[11];
        std::snprintf(date, sizeof date, "2025-%02d-%02d", std::uniform_int_distribution<int>(1, 6)(rng),
                      std::uniform_int_distribution<int>(1, 28)(rng));
        const Code& code = codes[std::uniform_int_distribution<size_t>(0, codes.size() - 1)(rng)];
        const Decimal base = money(rng);
        // Rounded once and used both in the entry and in the expectation: 123.45 at 0.075 is
        // 9.25875, so 9.26 is posted and expected.
        const Decimal tax = (base * code.rate).round_dp(2);
        json line;
        std::vector<json> lines;
        if (code.kind == "payable") {
            line = line_payload(revenue, "0", text(base));
            lines = {line_payload(receivables, text(base + tax), "0"), line, line_payload(payable, "0", text(tax))};
        } else {
            line = line_payload(expense, text(base), "0");
            lines = {line, line_payload(claimable, text(tax), "0"), line_payload(payables, "0", text(base + tax))};
        }
        // The vector holds copies, so the code must be set on the element, not on line. Only the
        // base line matches; the tax line and the counter line stay without a code.
        for (json& each : lines)
            if (each == line) each["tax_code_id"] = code.id;
        entries.push_back(entry_payload(date, "Document " + std::to_string(i), lines));
        postings.push_back({date, &code, tax});
    }
    book.post(entries);

    // Runs at ascending month ends; now and then the last one is reversed before the next.
    const std::vector<std::string> month_ends = {"2025-01-31", "2025-02-28", "2025-03-31",
                                                 "2025-04-30", "2025-05-31", "2025-06-30"};
    std::string last_as_of;
    std::string last_entry;
    for (const std::string& as_of : month_ends) {
        // A skipped month is not lost: its tax falls to the next run, which takes everything up to
        // its own as_of.
        if (!chance(rng, 60)) continue;
        // Dated on the next run's as_of, so that run already sees the reversal and posts the
        // returned tax again. Only the latest run can be reversed.
        if (!last_entry.empty() && chance(rng, 30)) book.reverse(last_entry, as_of);
        const auto created = call_json("POST", book.base() + "/tax-postings", book.token(),
                                       {{"as_of", as_of}, {"offset_account_id", offset}});
        ASSERT_EQ(created.status, 201) << created.body;
        const json run = body_of(created);
        // A run without an entry leaves this empty, and the next round then has nothing to
        // reverse.
        last_entry = run["generated_entry_ids"].empty() ? "" : run["generated_entry_ids"][0].get<std::string>();
        last_as_of = as_of;
    }
    if (last_as_of.empty()) return;

    std::map<std::string, Decimal> posted;  // "code id kind" -> tax of completed runs
    // There are at most six runs, one per month end, so the limit cannot cut any off.
    const json runs = book.get_ok("/tax-postings?limit=500");
    for (const json& run : runs["items"])
        if (run["status"] == "completed")
            for (const json& row : run["rows"])
                posted[row["tax_code_id"].get<std::string>() + " " + row["kind"].get<std::string>()] +=
                    *Decimal::parse(row["tax_amount"].get<std::string>());

    std::map<std::string, Decimal> cumulative;
    std::map<std::string, Decimal> held_after;  // tax account code -> tax dated after the last run
    for (const Posting& posting : postings) {
        // The as_of day itself belongs to the run, so a document of 2025-02-28 counts for the
        // February run.
        if (posting.date <= last_as_of)
            cumulative[posting.code->id + " " + posting.code->kind] += posting.tax;
        else
            held_after[posting.code->tax_account_code] += posting.tax;
    }
    // Map equality also compares the keys: a code without documents up to the last run must have
    // no posted row either. No drawn tax rounds to zero, since even 1.00 at 0.075 gives several
    // cents.
    EXPECT_EQ(posted, cumulative);

    const auto ledger = corvane::testing::book_ledger(book.base());
    auto balance = [&](const std::string& code) {
        const auto found = ledger.find(code);
        // An account no entry has touched may be absent from the ledger and counts as zero.
        return found == ledger.end() ? Decimal() : found->second;
    };
    // Sales tax is held as a credit, so its sign is turned before comparing; input tax is a debit.
    // A missing held_after key reads as zero, as when the last run is the June one.
    EXPECT_EQ(text(-balance("2200")), text(held_after["2200"]));
    EXPECT_EQ(text(balance("1400")), text(held_after["1400"]));
}

TEST(TaxPostingPropertyE2E, CompletedRunsPostExactlyTheCumulativeTax) {
    for (unsigned seed : {11u, 23u, 37u, 41u, 59u, 73u}) check_random_book(seed);
}

}  // namespace tax_posting_property_e2e_test
