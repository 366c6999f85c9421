// Receipts and payments in books kept at 0, 1, 2 and 3 places: what each keeps, posts,
// applies and takes back is at the book's scale, the documents equal their entries, and
// the unapplied cash is what the deposits or advances account holds. The invoices and bills
// are whole amounts, so only the cash side is on trial.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "decimal/decimal.h"
#include "support/api_client.h"
#include "support/scaled_book.h"

namespace corvane::testing {
namespace cash_at_book_scale_e2e {

using nlohmann::json;
using Layout = std::vector<std::string>;

// The figures one book scale gives to the same requests.
struct ScaleCase {
    int scale;
    // amount_total "1300.5555" and unapplied_amount "1200.4444" as kept; the part applied
    // from the start.
    const char* total;
    const char* unapplied;
    const char* preapplied;
    const char* thousand;         // 1000 written at the scale (an application of "999.99999")
    const char* unapplied_after;  // after the application
    const char* taken_back;       // an unapply of "400.4444"
    const char* unapplied_last;   // after it
    bool cent_refused;  // whether an amount of "0.04" rounds to zero
};

const ScaleCase kCases[] = {
    {0, "1301", "1200", "101", "1000", "200", "400", "600", true},
    {1, "1300.6", "1200.4", "100.2", "1000.0", "200.4", "400.4", "600.8", true},
    {2, "1300.56", "1200.44", "100.12", "1000.00", "200.44", "400.44", "600.88", false},
    {3, "1300.556", "1200.444", "100.112", "1000.000", "200.444", "400.444", "600.888", false},
};

void PrintTo(const ScaleCase& c, std::ostream* os) { *os << "scale " << c.scale; }

// A book of the scale with a customer and a vendor.
struct ScaledCashBook : ScaledBook {
    explicit ScaledCashBook(int scale) : ScaledBook("CASH-SCALE", scale) {
        customer = created("/customers", {{"name", "Kestrel Foods"}})["id"];
        vendor = created("/vendors", {{"name", "Vendor W"}})["id"];
    }

    // A whole document of 1000, untaxed, on the default accounts.
    std::string document(const std::string& path, const std::string& party_key, const std::string& party) const {
        return created(path, {{party_key, party},
                              {"issue_date", "2026-03-01"},
                              {"due_date", "2026-03-31"},
                              {"currency", "USD"},
                              {"lines", json::array({{{"description", "Work"}, {"amount_total", "1000"}}})}})["id"];
    }

    std::string customer, vendor;
};

// What differs between the two sides of cash application, for the same road.
struct CashSide {
    const char* cash_path;      // "/receipts"
    const char* counter_path;   // "/invoices"
    const char* party_key;      // "customer_id"
    const char* date_key;       // "receipt_date"
    const char* counter_key;    // "invoice_id"
    const char* workspace;      // "/workspaces/apply-ar"
    const char* allocatable;    // "selected_receipt_allocatable"
    const char* cash_account;   // "1000"
    const char* control;        // "1100"
    const char* unapplied;      // "2105"
    bool cash_debited;          // receipts debit the cash account
};

const CashSide kReceipts{"/receipts", "/invoices", "customer_id", "receipt_date", "invoice_id",
                         "/workspaces/apply-ar", "selected_receipt_allocatable", "1000", "1100", "2105", true};
const CashSide kPayments{"/payments", "/bills", "vendor_id", "payment_date", "bill_id",
                         "/workspaces/apply-ap", "selected_payment_allocatable", "1000", "2000", "1305", false};

class CashAtBookScale : public ::testing::TestWithParam<ScaleCase> {};

// The deposits or advances account holds exactly the document's unapplied cash, in the
// account's own sign.
void expect_unapplied_held(const ScaledCashBook& b, const CashSide& side, const json& cash) {
    const std::vector<std::string> held = b.balances({side.unapplied});
    const std::string unapplied = cash["unapplied_amount"];
    EXPECT_EQ(held.front(), side.cash_debited ? "-" + unapplied : unapplied) << side.cash_path;
}

void walk_cash_side(const ScaleCase& c, const CashSide& side) {
    SCOPED_TRACE(side.cash_path);
    const ScaledCashBook b(c.scale);
    const std::string party = side.cash_debited ? b.customer : b.vendor;
    const std::string counter = b.document(side.counter_path, side.party_key, party);
    const json request = {{side.party_key, party},         {side.date_key, "2026-03-05"},
                          {"currency", "USD"},            {"amount_total", "1300.5555"},
                          {"unapplied_amount", "1200.4444"}};

    // Applied in part from the start: the entry posts what the document keeps.
    const json cash = b.created(side.cash_path, request);
    EXPECT_EQ(cash["amount_total"], c.total);
    EXPECT_EQ(cash["unapplied_amount"], c.unapplied);
    EXPECT_EQ(cash["status"], "partial");
    const std::string cash_line = std::string(side.cash_debited ? "Dr " : "Cr ") + side.cash_account + " " + c.total;
    const std::string control_line = std::string(side.cash_debited ? "Cr " : "Dr ") + side.control + " " + c.preapplied;
    const std::string unapplied_line =
        std::string(side.cash_debited ? "Cr " : "Dr ") + side.unapplied + " " + c.unapplied;
    EXPECT_EQ(b.layout(cash["journal_entry_id"]), (side.cash_debited ? Layout{cash_line, control_line, unapplied_line}
                                                                      : Layout{control_line, unapplied_line, cash_line}));
    expect_unapplied_held(b, side, cash);
    const std::string id = cash["id"];

    // An application with more places than the book is rounded to it and settles the whole
    // document.
    const json applied = b.acted(side.cash_path + ("/" + id + ":apply"),
                                 {{"application_date", "2026-03-06"},
                                  {"applications", {{{side.counter_key, counter}, {"amount", "999.99999"}}}}});
    EXPECT_EQ(applied["unapplied_amount"], c.unapplied_after);
    const json settled = b.get(side.counter_path + ("/" + counter));
    EXPECT_EQ(settled["status"], "paid");
    EXPECT_EQ(*Decimal::parse(settled["amount_due"].get<std::string>()), Decimal());
    const std::string debit_unapplied = std::string(side.cash_debited ? "Dr " : "Cr ") + side.unapplied + " " + c.thousand;
    const std::string credit_control = std::string(side.cash_debited ? "Cr " : "Dr ") + side.control + " " + c.thousand;
    EXPECT_EQ(b.newest_layout(), (side.cash_debited ? Layout{debit_unapplied, credit_control}
                                                    : Layout{credit_control, debit_unapplied}));
    expect_unapplied_held(b, side, applied);

    // The workspace offers what is left, at the scale.
    const json workspace = b.get(side.workspace + ("?" + std::string(side.party_key) + "=" + party));
    EXPECT_EQ(workspace[side.allocatable], c.unapplied_after);

    // Taken back in part, at the scale; the document owes it again.
    const json back = b.acted(side.cash_path + ("/" + id + ":unapply"),
                              {{"unapply_date", "2026-03-07"},
                               {"applications", {{{side.counter_key, counter}, {"amount", "400.4444"}}}}});
    EXPECT_EQ(back["unapplied_amount"], c.unapplied_last);
    EXPECT_EQ(*Decimal::parse(b.get(side.counter_path + ("/" + counter))["amount_due"].get<std::string>()),
              *Decimal::parse(c.taken_back));
    const std::string undo_unapplied = std::string(side.cash_debited ? "Cr " : "Dr ") + side.unapplied + " " + c.taken_back;
    const std::string undo_control = std::string(side.cash_debited ? "Dr " : "Cr ") + side.control + " " + c.taken_back;
    EXPECT_EQ(b.newest_layout(), (Layout{undo_unapplied, undo_control}));
    expect_unapplied_held(b, side, back);

    // The rest taken back too: the document is whole again, to the last place.
    const json whole = b.acted(side.cash_path + ("/" + id + ":unapply"), {{"unapply_date", "2026-03-08"}});
    EXPECT_EQ(whole["unapplied_amount"], c.unapplied);
    expect_unapplied_held(b, side, whole);

    // A cent is no amount at all in a book of fewer places; the refusal names the field sent.
    json cent = request;
    cent["amount_total"] = "0.04";
    cent.erase("unapplied_amount");
    const ClientResponse tiny = b.post(side.cash_path, cent);
    if (c.cent_refused) {
        expect_error(tiny, 400, "VALIDATION_FAILED", "must be greater than zero", "amount_total");
    } else {
        ASSERT_EQ(tiny.status, 201) << tiny.body;
        EXPECT_EQ(body_of(tiny)["amount_total"], Decimal::parse("0.04")->to_fixed(c.scale));
    }
    expect_error(b.post(side.cash_path + ("/" + id + ":unapply"), json::object()), 409,
                 std::string(side.cash_debited ? "RECEIPT" : "PAYMENT") + "_UNAPPLY_NOT_ALLOWED",
                 std::string(side.cash_debited ? "receipt" : "payment") +
                     " does not have any applied amount to unapply");
}

TEST_P(CashAtBookScale, ReceiptsKeepPostAndApplyAtTheBookScale) { walk_cash_side(GetParam(), kReceipts); }

TEST_P(CashAtBookScale, PaymentsKeepPostAndApplyAtTheBookScale) { walk_cash_side(GetParam(), kPayments); }

INSTANTIATE_TEST_SUITE_P(Scales, CashAtBookScale, ::testing::ValuesIn(kCases), scale_case_name<ScaleCase>);

// Cash in another currency keeps that currency's minor units, whatever the book's scale, and
// what an application leaves unapplied keeps them too.
TEST(CashAtBookScaleForeign, ForeignCashKeepsItsCurrencysMinorUnits) {
    const struct {
        int scale;
        const char* currency;
        const char* total;      // "100.0155" as kept
        const char* unapplied;  // after applying 5
    } cases[] = {{0, "EUR", "100.02", "95.02"},  {1, "EUR", "100.02", "95.02"}, {2, "EUR", "100.02", "95.02"},
                 {3, "EUR", "100.02", "95.02"},  {2, "JPY", "100", "95"},       {3, "KWD", "100.016", "95.016"},
                 {0, "BHD", "100.016", "95.016"}, {2, "CLF", "100.0155", "95.0155"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.currency) + " at scale " + std::to_string(c.scale));
        const ScaledCashBook b(c.scale);
        const json receipt = b.created("/receipts", {{"customer_id", b.customer},
                                                     {"receipt_date", "2026-03-05"},
                                                     {"currency", c.currency},
                                                     {"exchange_rate", "150"},
                                                     {"amount_total", "100.0155"}});
        EXPECT_EQ(receipt["amount_total"], c.total);
        EXPECT_EQ(receipt["unapplied_amount"], c.total);
        const std::string invoice = b.created("/invoices", {{"customer_id", b.customer},
                                                             {"issue_date", "2026-03-01"},
                                                             {"due_date", "2026-03-31"},
                                                             {"currency", c.currency},
                                                             {"exchange_rate", "150"},
                                                             {"lines", json::array({{{"description", "Work"},
                                                                                     {"amount_total", "10"}}})}})["id"];
        const json applied = b.acted("/receipts/" + receipt["id"].get<std::string>() + ":apply",
                                     {{"application_date", "2026-03-06"},
                                      {"exchange_rate", "150"},
                                      {"applications", {{{"invoice_id", invoice}, {"amount", "5"}}}}});
        EXPECT_EQ(applied["unapplied_amount"], c.unapplied);
    }
}

}  // namespace cash_at_book_scale_e2e
}  // namespace corvane::testing
