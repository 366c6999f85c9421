// Settlements in books kept at 0, 1, 2 and 3 places: gross, fee and net are kept at the
// book's scale, the entry posts exactly what the settlement keeps, and a payout created
// from a statement line takes the line's amount as kept.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "support/api_client.h"
#include "support/scaled_book.h"

namespace corvane::testing {
namespace settlement_scale_e2e {

using nlohmann::json;
using Layout = std::vector<std::string>;

// A gross of "1000.5555" less a fee of "123.45", as one scale keeps them.
struct ScaleCase {
    int scale;
    const char* gross;
    const char* fee;
    const char* net;
    const char* line;   // a statement line of "97.5555"
    bool cents_net_ok;  // whether a net of "877.11" rounds to the computed one
};

const ScaleCase kCases[] = {
    {0, "1001", "123", "878", "98", false},
    {1, "1000.6", "123.5", "877.1", "97.6", true},
    {2, "1000.56", "123.45", "877.11", "97.56", true},
    {3, "1000.556", "123.450", "877.106", "97.556", false},
};

void PrintTo(const ScaleCase& c, std::ostream* os) { *os << "scale " << c.scale; }

class SettlementAtBookScale : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(SettlementAtBookScale, AmountsAreKeptAndPostedAtTheScale) {
    const ScaleCase& c = GetParam();
    ScaledBook b("SET-SCALE", c.scale);
    const std::string bank = b.book().account("1010", "Operating Bank", "asset", "bank");
    const std::string sales = b.book().account("4000", "Card Sales", "revenue", "revenue");
    const std::string fees = b.book().account("6100", "Processor Fees", "expense", "expense");
    const json payout = {{"transaction_date", "2026-05-04"}, {"bank_account", bank},    {"gross_amount", "1000.5555"},
                         {"fee_amount", "123.45"},           {"net_amount", c.net},     {"gross_account_id", sales},
                         {"fee_account_id", fees}};

    const json settlement = b.created("/settlements", payout);
    EXPECT_EQ(settlement["gross_amount"], c.gross);
    EXPECT_EQ(settlement["fee_amount"], c.fee);
    EXPECT_EQ(settlement["net_amount"], c.net);
    EXPECT_EQ(b.layout(settlement["journal_entry_id"]),
              (Layout{std::string("Dr 1010 ") + c.net, std::string("Dr 6100 ") + c.fee,
                      std::string("Cr 4000 ") + c.gross}));

    // A net is read at the scale too: the two-place figure fits only where it rounds to it.
    json cents = payout;
    cents["net_amount"] = "877.11";
    const ClientResponse checked = b.post("/settlements", cents);
    if (c.cents_net_ok) {
        EXPECT_EQ(checked.status, 201) << checked.body;
    } else {
        expect_error(checked, 400, "VALIDATION_FAILED",
                     "net_amount must equal gross_amount + tax_amount - fee_amount - refund_amount - reserve_amount",
                     "net_amount");
    }

    // From a statement line: the net is the line as kept, and the line matches the entry.
    const std::string line = b.created("/bank-lines", {{"account_id", bank}, {"statement_date", "2026-05-05"},
                                                       {"amount", "97.5555"}, {"currency", "USD"},
                                                       {"description", "payout"}, {"source", "csv"}})["id"];
    EXPECT_EQ(b.get("/bank-lines/" + line)["amount"], c.line);
    const json from_line = b.acted("/bank-lines/" + line + ":create-processor-settlement",
                                   {{"gross_amount", c.line}, {"gross_account_id", sales}});
    EXPECT_EQ(from_line["net_amount"], c.line);
    EXPECT_EQ(b.layout(from_line["journal_entry_id"]),
              (Layout{std::string("Dr 1010 ") + c.line, std::string("Cr 4000 ") + c.line}));
    EXPECT_EQ(b.get("/bank-lines/" + line)["status"], "matched");
}

INSTANTIATE_TEST_SUITE_P(Scales, SettlementAtBookScale, ::testing::ValuesIn(kCases),
                         scale_case_name<ScaleCase>);

}  // namespace settlement_scale_e2e
}  // namespace corvane::testing
