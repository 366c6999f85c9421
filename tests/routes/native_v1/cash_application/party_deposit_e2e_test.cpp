// What a party holds on deposits (customers) or advances (vendors): every source counts
// toward what a balance refund may pay out, and every action that takes from it is refused
// with nothing written once the party would hold less than nothing.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/api_client.h"
#include "support/subledger_book.h"

namespace corvane::testing {
namespace party_deposit_e2e {

using nlohmann::json;

constexpr const char* kDay = kSubledgerDay;

// One side of the book, as the routes name it.
struct Side {
    bool customer;
    // The code and words make up the expected refusal, while account is the ledger account that
    // held() reads to check the outcome independently of the routes' messages.
    std::string party_key, cash, cash_date, counter, counter_key, refunds, code, words, account;
};

const std::vector<Side>& sides() {
    // Built on the first call and kept until the program ends, so the references taken in the
    // loops stay valid.
    static const std::vector<Side> both = {
        {true, "customer_id", "/receipts", "receipt_date", "/invoices", "invoice_id", "/customer-refunds",
         "CUSTOMER_DEPOSIT_EXCEEDED", "customer deposits", "2105"},
        {false, "vendor_id", "/payments", "payment_date", "/bills", "bill_id", "/vendor-refunds",
         "VENDOR_DEPOSIT_EXCEEDED", "vendor advances", "1305"},
    };
    return both;
}

// Wraps one book with requests that take a side, so a test body reads the same for customers and
// vendors. Tests make a new one per round because deposits add up per party.
struct DepositBook {
    SubledgerBook book;

    const std::string& party(const Side& side) const { return side.customer ? book.customer : book.vendor; }

    json cash(const Side& side, const std::string& amount) {
        json body = {{side.party_key, party(side)}, {side.cash_date, kDay}, {"currency", "USD"}, {"amount_total", amount}};
        // Only the customer's receipt carries a deposit account; the vendor's payment is posted
        // without that key.
        if (side.customer) body["deposit_account"] = "1000";
        return book.ok(side.cash, body);
    }
    json counter(const Side& side, const std::string& amount) {
        const json lines = json::array({{{"description", "Work"}, {"amount_total", amount}}});
        return side.customer ? book.invoice(lines) : book.bill(lines);
    }
    // Inside this body the parameters cash and counter hide the member functions of the same
    // names.
    void apply(const Side& side, const json& cash, const json& counter, const std::string& amount) {
        book.ok(side.cash + "/" + cash["id"].get<std::string>() + ":apply",
                {{"application_date", kDay},
                 {"applications", json::array({{{side.counter_key, counter["id"]}, {"amount", amount}}})}});
    }
    // A document of 100.00 paid 70.00 and credited 55.00: 25.00 left with the party.
    std::string credit_excess(const Side& side) {
        const json document = counter(side, "100.00");
        // The 70.00 leaves 30.00 open on the document. The credit of 55.00 then goes 25.00 beyond
        // that, and this excess becomes the party's deposit.
        apply(side, cash(side, "70.00"), document, "70.00");
        book.ok(side.counter + "/" + document["id"].get<std::string>() + ":credit-note",
                {{"posting_date", kDay}, {"credit_amount", "55.00"}});
        // Read straight after posting, so the newest credit note entry is the one just made.
        // Callers use the value in the path that reverses it.
        return book.newest_entry("credit_note");
    }
    // Does not check the status, since callers expect refusals as well as successes. The currency
    // is a JSON object so that a foreign refund can bring its exchange rate along in the same
    // argument.
    ClientResponse refund(const Side& side, const std::string& amount, const json& currency = {{"currency", "USD"}}) {
        json body = {{side.party_key, party(side)}, {"refund_date", kDay}, {"refund_amount", amount}};
        body.update(currency);
        return book.post(side.refunds, body);
    }
    // Revenue for a customer's deposit, an expense of the book's own for a vendor's advance.
    std::string recognition_account(const Side& side) {
        if (side.customer) return "4000";
        // The vendor branch posts a new account on every call, so it writes to the book and has to
        // run before a snapshot is taken.
        return book.ok("/accounts", {{"code", "6950"},
                                     {"name", "Prepaid Services"},
                                     {"type", "expense"},
                                     {"normal_balance", "debit"},
                                     {"report_category", "operating_expenses"}})["code"];
    }
    // Net of the deposit account, on its normal side.
    Decimal held(const Side& side) const {
        const Decimal net = book.balances()[side.account];
        // Customer deposits sit on the credit side and come out negative in the net, so 40.00 on
        // deposit reads as -40.00 and is turned round. Vendor advances are already positive.
        return side.customer ? -net : net;
    }
};

// The available amount is compared as text, so its decimals count as much as its value. USD is
// fixed in the message, so the test in euros spells out its own check.
void expect_exceeded(const Side& side, const ClientResponse& response, const std::string& available) {
    EXPECT_EQ(response.status, 409) << response.body;
    const json body = body_of(response);
    EXPECT_EQ(body["error"]["code"], side.code) << response.body;
    EXPECT_EQ(body["error"]["message"], "amount exceeds the available " + side.words + " of " + available + " USD");
}

TEST(PartyDepositE2E, UnappliedCashAndCreditNoteExcessAreBothRefundable) {
    for (const Side& side : sides()) {
        SCOPED_TRACE(side.words);
        DepositBook b;
        b.credit_excess(side);
        // Only the credit note's excess of 25.00 is held here, so one cent more is refused.
        expect_exceeded(side, b.refund(side, "25.01"), "25.00");
        // Unapplied cash of 40.00 joins the 25.00, and the limit rises to 65.00, which is then
        // paid out in a single refund.
        b.cash(side, "40.00");
        expect_exceeded(side, b.refund(side, "65.01"), "65.00");
        const ClientResponse paid = b.refund(side, "65.00");
        ASSERT_EQ(paid.status, 201) << paid.body;
        EXPECT_EQ(b.held(side), Decimal());
        // A party with nothing left still gets the usual refusal, with 0.00 as the available
        // amount.
        expect_exceeded(side, b.refund(side, "0.01"), "0.00");
    }
}

// A refusal prints what the party holds at the book's scale, whichever action asked: a
// balance refund, a cancellation, an application and a credit note's reversal.
TEST(PartyDepositE2E, ARefusalPrintsWhatThePartyHoldsAtTheBooksScale) {
    struct Case {
        int scale;
        const char *cash, *beyond_cash, *refunded, *left, *beyond_left, *nothing;
    };
    // In each row left is cash minus refunded, and the beyond values add one smallest unit. At
    // scale 3, 100.005 - 60.001 = 40.004, and 40.005 is just too much.
    const Case cases[] = {
        {0, "100", "101", "60", "40", "41", "0"},
        {3, "100.005", "100.006", "60.001", "40.004", "40.005", "0.000"},
    };
    for (const Case& c : cases)
        for (const Side& side : sides()) {
            SCOPED_TRACE(side.words + " at scale " + std::to_string(c.scale));
            DepositBook b{SubledgerBook(c.scale)};
            const json cash = b.cash(side, c.cash);
            const std::string path = side.cash + "/" + cash["id"].get<std::string>();
            expect_exceeded(side, b.refund(side, c.beyond_cash), c.cash);
            ASSERT_EQ(b.refund(side, c.refunded).status, 201);
            // Cancelling would take back the whole cash amount while only the rest after the
            // refund is held. The refusal leaves the cash in place for the application below.
            expect_exceeded(side, b.book.post(path + ":cancel", {{"action_date", kDay}}), c.left);
            // The document is as large as the cash, so the amount applied fits it and only the
            // deposit can be too small.
            const json counter = b.counter(side, c.cash);
            expect_exceeded(side,
                            b.book.post(path + ":apply",
                                        {{"application_date", kDay},
                                         {"applications", json::array({{{side.counter_key, counter["id"]},
                                                                         {"amount", c.beyond_left}}})}}),
                            c.left);

            // The reversal needs a book of its own: in the first one the party still holds about
            // 40, which would cover the 25 a reversal takes. Here the refund of 25 brings the
            // deposit to zero beforehand.
            DepositBook credited{SubledgerBook(c.scale)};
            const std::string note = credited.credit_excess(side);
            ASSERT_EQ(credited.refund(side, "25").status, 201);
            expect_exceeded(side, credited.book.post("/entries/" + note + ":reverse", {{"reversal_date", kDay}}),
                            c.nothing);
        }
}

// Each action that takes from what the party holds, after a balance refund drew on it.
struct ShrinkCase {
    const char* name;
    // Sets the book up; the request that takes from the deposit, as path and body.
    std::function<std::pair<std::string, json>(DepositBook&, const Side&)> prepare;
    const char* available;  // what the party holds when it is asked
};

const std::vector<ShrinkCase>& shrink_cases() {
    static const std::vector<ShrinkCase> cases = {
        {"replaced smaller",
         [](DepositBook& b, const Side& side) {
             const json cash = b.cash(side, "100.00");
             // EXPECT is used in these lambdas because ASSERT returns without a value and does not
             // compile in a function that returns one.
             EXPECT_EQ(b.refund(side, "80.00").status, 201);
             // Going from 100.00 to 50.00 takes 50.00 from a deposit that holds 100.00 - 80.00 =
             // 20.00.
             return std::pair{side.cash + "/" + cash["id"].get<std::string>() + ":replace",
                              json{{side.cash_date, kDay}, {"amount_total", "50.00"}}};
         },
         "20.00"},
        {"cancelled",
         [](DepositBook& b, const Side& side) {
             const json cash = b.cash(side, "100.00");
             EXPECT_EQ(b.refund(side, "80.00").status, 201);
             return std::pair{side.cash + "/" + cash["id"].get<std::string>() + ":cancel",
                              json{{"action_date", kDay}}};
         },
         "20.00"},
        {"turned into revenue or expense by a recognition schedule",
         [](DepositBook& b, const Side& side) {
             const json cash = b.cash(side, "100.00");
             EXPECT_EQ(b.refund(side, "80.00").status, 201);
             // The schedule would take the whole 100.00 out of the deposit. The recognition
             // account is created while this body is built, so it is already in the book when the
             // snapshot is taken.
             return std::pair{side.cash + "/" + cash["id"].get<std::string>() + ":create-recognition-schedule",
                              json{{"recognition_account_id", b.recognition_account(side)}, {"period_count", 2}}};
         },
         "20.00"},
        {"credit note reversed",
         [](DepositBook& b, const Side& side) {
             const std::string note = b.credit_excess(side);
             // The party holds 25.00 + 10.00 - 30.00 = 5.00, while the reversal would take back
             // the full 25.00 of excess.
             b.cash(side, "10.00");
             EXPECT_EQ(b.refund(side, "30.00").status, 201);
             return std::pair{"/entries/" + note + ":reverse", json{{"reversal_date", kDay}}};
         },
         "5.00"},
    };
    return cases;
}

TEST(PartyDepositE2E, AnActionTakingMoreThanThePartyHoldsIsRefusedAndWritesNothing) {
    for (const Side& side : sides()) {
        for (const ShrinkCase& c : shrink_cases()) {
            SCOPED_TRACE(side.words + ", " + c.name);
            DepositBook b;
            // Preparing writes the setup but only describes the final request. That lets the
            // snapshot fall between the two, so a changed fingerprint can come only from the
            // request under test.
            const auto [path, body] = c.prepare(b, side);
            const std::string before = SubledgerSnapshot::of(b.book).fingerprint();
            expect_exceeded(side, b.book.post(path, body), c.available);
            EXPECT_EQ(SubledgerSnapshot::of(b.book).fingerprint(), before);
            // A check on the ledger itself, apart from the message: the deposit account must not
            // have crossed zero.
            EXPECT_FALSE(b.held(side).is_negative()) << b.held(side).to_fixed(2);
        }
    }
}

// A schedule of foreign cash counts in the functional currency (110.00 for 100.00 euros at
// 1.1); it takes the document's own 100.00 euros from the party's deposit, no more.
TEST(PartyDepositE2E, AScheduleOfForeignCashTakesItsAmountInTheCashCurrency) {
    const json euros = {{"currency", "EUR"}, {"exchange_rate", "1.1"}};
    for (const Side& side : sides()) {
        SCOPED_TRACE(side.words);
        DepositBook b;
        // The shared cash helper fixes the currency to USD, so this one merges in the euro
        // currency and rate instead.
        const auto cash = [&](const char* amount) {
            json body = {{side.party_key, b.party(side)}, {side.cash_date, kDay}, {"amount_total", amount}};
            body.update(euros);
            if (side.customer) body["deposit_account"] = "1000";
            return b.book.ok(side.cash, body)["id"].get<std::string>();
        };
        // The schedule uses up the first 100.00 euros completely, so what can be refunded
        // afterwards comes from the second cash document alone.
        b.book.ok(side.cash + "/" + cash("100.00") + ":create-recognition-schedule",
                  {{"recognition_account_id", b.recognition_account(side)}, {"period_count", 2}});
        // These 30.00 euros reveal a mix-up of currencies. Had the schedule taken 110.00, only
        // 100.00 + 30.00 - 110.00 = 20.00 would be left and the refund of 30.00 would fail.
        cash("30.00");
        const ClientResponse over = b.refund(side, "30.01", euros);
        EXPECT_EQ(over.status, 409) << over.body;
        EXPECT_EQ(body_of(over)["error"]["message"], "amount exceeds the available " + side.words + " of 30.00 EUR");
        const ClientResponse paid = b.refund(side, "30.00", euros);
        EXPECT_EQ(paid.status, 201) << paid.body;
    }
}

// What the party still holds may be taken: a replacement down to it, and a credit note
// reversed while its excess is still held.
TEST(PartyDepositE2E, AnActionTakingWhatThePartyStillHoldsGoesThrough) {
    for (const Side& side : sides()) {
        SCOPED_TRACE(side.words);
        DepositBook b;
        const json cash = b.cash(side, "100.00");
        ASSERT_EQ(b.refund(side, "80.00").status, 201);
        // Shrinking the cash from 100.00 to 80.00 takes exactly the 20.00 still held, the largest
        // reduction that can pass.
        const ClientResponse replaced = b.book.post(side.cash + "/" + cash["id"].get<std::string>() + ":replace",
                                                    {{side.cash_date, kDay}, {"amount_total", "80.00"}});
        EXPECT_EQ(replaced.status, 200) << replaced.body;
        EXPECT_EQ(b.held(side), Decimal());
        // The deposit starts from zero again, so the excess of 25.00 is all there is, and the
        // reversal takes precisely that.
        const std::string note = b.credit_excess(side);
        const ClientResponse reversed = b.book.post("/entries/" + note + ":reverse", {{"reversal_date", kDay}});
        EXPECT_EQ(reversed.status, 200) << reversed.body;
        EXPECT_EQ(b.held(side), Decimal());
        expect_exceeded(side, b.refund(side, "0.01"), "0.00");
    }
}

}  // namespace party_deposit_e2e
}  // namespace corvane::testing
