// Transfers in books kept at 0, 1, 2 and 3 places: the amount is kept at the book's scale,
// and the transfer, its list item and its entry show the same figure.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "support/api_client.h"
#include "support/scaled_book.h"

namespace corvane::testing {
namespace transfer_scale_e2e {

using nlohmann::json;
using Layout = std::vector<std::string>;

// One book scale with the texts expected there for the two amounts the test sends.
struct ScaleCase {
    int scale;
    const char* amount;  // "250.5555" as kept
    bool cent_refused;   // whether "0.04" rounds to zero
};

// 250.5555 rounds to 251, 250.6, 250.56 and 250.556 as places are added. 0.04 becomes zero at 0
// and 1 places and survives from 2 places on.
const ScaleCase kCases[] = {{0, "251", true}, {1, "250.6", true}, {2, "250.56", false}, {3, "250.556", false}};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ScaleCase; failures then name the scale.
void PrintTo(const ScaleCase& c, std::ostream* os) { *os << "scale " << c.scale; }

class TransferAtBookScale : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(TransferAtBookScale, TheAmountIsKeptAndShownAtTheScale) {
    const ScaleCase& c = GetParam();
    ScaledBook b("XFER-SCALE", c.scale);
    const std::string bank = b.book().account("1010", "Operating Bank", "asset", "bank");
    const std::string card = b.book().account("2100", "Company Card", "liability", "credit_card");
    const json request = {{"transfer_date", "2026-04-01"}, {"from_account", bank}, {"to_account", card},
                          {"amount", "250.5555"}};
    const json transfer = b.created("/transfers", request);
    EXPECT_EQ(transfer["amount"], c.amount);
    // Both lines must carry the rounded figure, debit on the receiving card first, or the entry
    // would differ from the transfer.
    EXPECT_EQ(b.layout(transfer["journal_entry_id"]),
              (Layout{std::string("Dr 2100 ") + c.amount, std::string("Cr 1010 ") + c.amount}));
    EXPECT_EQ(b.get("/transfers/" + transfer["id"].get<std::string>()), transfer);
    const json listed = b.get("/transfers");
    ASSERT_EQ(listed["items"].size(), 1u);
    EXPECT_EQ(listed["items"][0]["amount"], c.amount);
    // Filters by the kept text, such as 250.56 at scale 2, not by the 250.5555 that was sent.
    const std::string filter = std::string(R"([{"field":"amount","operator":"is","value":")") + c.amount + R"("}])";
    EXPECT_EQ(b.get("/transfers?filters=" + filter)["items"].size(), 1u);

    json cent = request;
    cent["amount"] = "0.04";
    // Posted last because at scales 2 and 3 it creates a second transfer, which would upset the
    // count of one checked above.
    const ClientResponse tiny = b.post("/transfers", cent);
    if (c.cent_refused)
        expect_error(tiny, 400, "VALIDATION_FAILED", "must be greater than zero", "amount");
    else
        EXPECT_EQ(tiny.status, 201) << tiny.body;
}

INSTANTIATE_TEST_SUITE_P(Scales, TransferAtBookScale, ::testing::ValuesIn(kCases),
                         scale_case_name<ScaleCase>);

}  // namespace transfer_scale_e2e
}  // namespace corvane::testing
