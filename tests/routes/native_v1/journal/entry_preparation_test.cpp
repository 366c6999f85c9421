/*
 * Checks how an entry payload becomes a prepared entry, or which refusal it meets. Most tests
 * start from a balanced payload, change a few fields and prepare it against a fixture book whose
 * scale sets the rounding. Refusals are compared by status, code, message and field path;
 * successes by rounded amounts, currencies, line numbers and tax fields. The last test prepares
 * the same lines as JSON, as typed fields and as a mix of both, and requires the same text from
 * all three. The closing bool of the prepare call decides whether inactive accounts and tax codes
 * are let through.
 */
#include "routes/native_v1/journal/entry_preparation.h"

#include <gtest/gtest.h>

#include <functional>

#include "routes/native_v1/journal/journal_fixture.h"
#include "routes/native_v1/tax_engine/tax_breakdown.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing::balanced_entry;
using testing::error_of;
using testing::JournalBook;

// Hands out a reference into the payload, so an assignment through it edits the entry in place.
// The index must exist: on a mutable array nlohmann::json fills up to a missing index with nulls,
// and the test would then fail on a line it never meant to add.
json& line(json& payload, int index) { return payload["lines"][index]; }

// One row of the refusal table: an edit to a balanced payload and the single error it must lead
// to. Rows hold no payload of their own, so a row can be moved or removed without touching the
// others.
struct RefusalCase {
    const char* name;
    // Gets a freshly built balanced payload by reference and edits it, or replaces it altogether
    // as the unknown book case does.
    std::function<void(json&)> change;
    int status;
    std::string code;
    std::string message;
    std::string field_path;  // empty: no details
    // Rows that leave this out run against the fixture's main book; a row names another one only
    // to test the book lookup.
    std::string book = "b1";
};

// Each case carries, where it can, a second fault that a later check would report, so the
// table also pins the order in which the checks run.
const std::vector<RefusalCase> kRefusals = {
    {"unknown book before anything in the payload", [](json& p) { p = json::object(); }, 404, "BOOK_NOT_FOUND",
     "book not found", "", "nope"},
    {"transaction date missing", [](json& p) { p.erase("transaction_date"); p["posting_date"] = "x"; }, 400,
     "VALIDATION_FAILED", "transaction_date is required", "transaction_date"},
    {"transaction date not in the calendar", [](json& p) { p["transaction_date"] = "2024-02-30"; }, 400,
     "VALIDATION_FAILED", "invalid date", "date"},
    {"posting date blank", [](json& p) { p["posting_date"] = "  "; }, 400, "VALIDATION_FAILED",
     "posting_date is required", "posting_date"},
    {"posting before transaction",
     [](json& p) { p["posting_date"] = "2024-01-14"; p.erase("source_ref"); }, 400, "VALIDATION_FAILED",
     "posting_date cannot be earlier than transaction_date", "posting_date"},
    {"no policy on the transaction date though the posting date has a period",
     [](json& p) { p["transaction_date"] = "2023-12-31"; p["posting_date"] = "2024-01-02"; }, 404,
     "POLICY_NOT_FOUND", "no active policy for that date", ""},
    {"soft-closed period", [](json& p) { p["transaction_date"] = p["posting_date"] = "2024-02-10"; }, 400,
     "PERIOD_SOFT_CLOSED", "posting is blocked in a soft-closed period", ""},
    {"closed period", [](json& p) { p["transaction_date"] = p["posting_date"] = "2024-03-10"; p.erase("lines"); },
     400, "PERIOD_CLOSED", "posting is blocked in a closed period", ""},
    {"outside all periods", [](json& p) { p["transaction_date"] = p["posting_date"] = "2025-01-10"; }, 400,
     "VALIDATION_FAILED", "posting date is outside all periods", ""},
    {"source_ref before description", [](json& p) { p["source_ref"] = " "; p.erase("description"); }, 400,
     "VALIDATION_FAILED", "source_ref is required", "source_ref"},
    {"description missing", [](json& p) { p.erase("description"); }, 400, "VALIDATION_FAILED",
     "description is required", "description"},
    {"attachment ids repeated", [](json& p) { p["attachment_ids"] = {"att-1", " att-1 "}; }, 400,
     "VALIDATION_FAILED", "duplicate values are not allowed", "attachment_ids[1]"},
    {"external ids not a list", [](json& p) { p["external_doc_ids"] = "X-1"; }, 400, "VALIDATION_FAILED",
     "must be an array", "external_doc_ids"},
    {"unknown attachment before the lines", [](json& p) { p["attachment_ids"] = {"att-1", "gone"}; p["lines"] = 1; },
     404, "ATTACHMENT_NOT_FOUND", "attachment not found: gone", ""},
    {"retained attachment", [](json& p) { p["attachment_ids"] = {"att-held"}; }, 400, "ATTACHMENT_RETAINED",
     "attachment is not active: att-held", ""},
    {"one line", [](json& p) { p["lines"].erase(1); }, 400, "VALIDATION_FAILED", "at least two lines are required",
     "lines"},
    {"lines an object", [](json& p) { p["lines"] = json::object(); }, 400, "VALIDATION_FAILED",
     "at least two lines are required", "lines"},
    {"line not an object", [](json& p) { line(p, 1) = "cash"; }, 400, "VALIDATION_FAILED", "line must be an object",
     "lines[1]"},
    {"account id missing", [](json& p) { line(p, 0).erase("account_id"); }, 400, "VALIDATION_FAILED",
     "account_id is required", "lines[0].account_id"},
    {"explicit line_no colliding with a defaulted one", [](json& p) { line(p, 1)["line_no"] = 1; }, 400,
     "VALIDATION_FAILED", "line_no must be unique", "lines[1].line_no"},
    {"source currency blank", [](json& p) { line(p, 1)["source_currency"] = " "; }, 400, "VALIDATION_FAILED",
     "source_currency is required", "lines[1].source_currency"},
    {"exchange rate missing", [](json& p) { line(p, 0).erase("exchange_rate"); }, 400, "VALIDATION_FAILED",
     "lines[0].exchange_rate is required", "lines[0].exchange_rate"},
    {"exchange rate blank text", [](json& p) { line(p, 0)["exchange_rate"] = " "; }, 400, "VALIDATION_FAILED",
     "invalid decimal", "lines[0].exchange_rate"},
    {"exchange rate zero", [](json& p) { line(p, 1)["exchange_rate"] = 0; }, 400, "FX_RATE_REQUIRED",
     "lines[1].exchange_rate: exchange_rate must be greater than zero", ""},
    {"exchange rate negative", [](json& p) { line(p, 0)["exchange_rate"] = "-1"; }, 400, "FX_RATE_REQUIRED",
     "lines[0].exchange_rate: exchange_rate must be greater than zero", ""},
    {"exchange rate beyond the stored digits", [](json& p) { line(p, 0)["exchange_rate"] = "1.0000000000001"; }, 400,
     "VALIDATION_FAILED", "exchange_rate must have at most 12 decimal places", "lines[0].exchange_rate"},
    {"both sides", [](json& p) { line(p, 0)["credit_source"] = "1"; }, 400, "VALIDATION_FAILED",
     "a line cannot have both debit and credit amounts", "lines[0]"},
    {"neither side", [](json& p) { line(p, 0).erase("debit_source"); }, 400, "VALIDATION_FAILED",
     "a line must have a debit or credit amount", "lines[0]"},
    {"negative source amount on its own side",
     [](json& p) { line(p, 0).erase("debit_source"); line(p, 0)["credit_source"] = "-100"; }, 400,
     "VALIDATION_FAILED", "credit_source must not be negative", "lines[0].credit_source"},
    {"negative source amount with the other side positive", [](json& p) { line(p, 1)["debit_source"] = -1; }, 400,
     "VALIDATION_FAILED", "debit_source must not be negative", "lines[1].debit_source"},
    {"negative functional amount", [](json& p) { line(p, 1)["debit_functional"] = "-0.01"; }, 400,
     "VALIDATION_FAILED", "debit_functional must not be negative", "lines[1].debit_functional"},
    {"source amount that rounds to nothing", [](json& p) { line(p, 0)["debit_source"] = "0.004"; }, 400,
     "VALIDATION_FAILED", "a line must have a debit or credit amount", "lines[0]"},
    {"functional amounts on both sides", [](json& p) { line(p, 0)["credit_functional"] = "100"; }, 400,
     "VALIDATION_FAILED", "a line cannot have both debit and credit functional amounts", "lines[0]"},
    {"amount beyond what the ledger can sum",
     [](json& p) { line(p, 0)["debit_source"] = line(p, 1)["credit_source"] = "9999999999999"; }, 400,
     "VALIDATION_FAILED", "amount exceeds the range of the ledger", "lines[0].debit_source"},
    {"functional amount beyond the decimal range",
     [](json& p) {
         // The source amounts have ten digits and pass the ledger range, unlike the thirteen
         // digits of the case before, so the check on source amounts stays silent.
         line(p, 0)["debit_source"] = line(p, 1)["credit_source"] = "9999999999";
         // With twenty digits in the rate, the product comes near 10^30. The fault therefore shows
         // up on debit_functional and not on the amount the caller wrote.
         line(p, 0)["exchange_rate"] = "99999999999999999999";
     },
     400, "VALIDATION_FAILED", "amount exceeds the range of the ledger", "lines[0].debit_functional"},
    {"negative tax override", [](json& p) { line(p, 0)["tax_amount_override"] = "-1"; }, 400, "VALIDATION_FAILED",
     "tax_amount_override must not be negative", "lines[0].tax_amount_override"},
    {"tax override without tax code", [](json& p) { line(p, 0)["tax_amount_override"] = "1"; }, 400,
     "VALIDATION_FAILED", "tax_amount_override requires tax_code_id", "lines[0].tax_amount_override"},
    {"tax override without reason",
     [](json& p) { line(p, 0)["tax_amount_override"] = "1"; line(p, 0)["tax_code_id"] = "vat"; }, 400,
     "VALIDATION_FAILED", "tax_override_reason is required when tax_amount_override is set",
     "lines[0].tax_override_reason"},
    {"reason with a zero override",
     [](json& p) { line(p, 0)["tax_amount_override"] = 0; line(p, 0)["tax_override_reason"] = "why"; }, 400,
     "VALIDATION_FAILED", "tax_override_reason requires tax_amount_override", "lines[0].tax_override_reason"},
    {"claimable ratio above one, even without a tax code", [](json& p) { line(p, 0)["tax_claimable_ratio"] = "1.5"; },
     400, "VALIDATION_FAILED", "tax_claimable_ratio must be between 0 and 1", "lines[0].tax_claimable_ratio"},
    {"tax detail of another code",
     [](json& p) {
         // The line's own code exists and is active, so nothing but the disagreement with the
         // detail can be refused.
         line(p, 0)["tax_code_id"] = "vat";
         // The detail is filled in completely, and its amounts agree: 100 of subtotal plus 0 of
         // tax makes 100 gross. That leaves the foreign code as its only fault.
         line(p, 0)["tax_detail"] = {{"tax_code_id", "other"}, {"treatment", "standard"}, {"subtotal_amount", "100"},
                                     {"tax_amount", "0"}, {"claimable_tax_amount", "0"},
                                     {"settlement_tax_amount", "0"}, {"gross_amount", "100"},
                                     {"tax_claimable_ratio", "1"}, {"components", json::array()}};
     },
     400, "VALIDATION_FAILED", "tax_detail.tax_code_id must match tax_code_id", "lines[0].tax_detail.tax_code_id"},
    {"line faults before account checks",
     [](json& p) { line(p, 0)["account_id"] = "old"; line(p, 1).erase("source_currency"); }, 400,
     "VALIDATION_FAILED", "source_currency is required", "lines[1].source_currency"},
    {"unknown account", [](json& p) { line(p, 1)["account_id"] = "nowhere"; }, 404, "ACCOUNT_NOT_FOUND",
     "account not found", ""},
    {"account of another book", [](json& p) { line(p, 0)["account_id"] = "other-cash"; }, 404, "ACCOUNT_NOT_FOUND",
     "account not found", ""},
    {"inactive account before tax codes and balance",
     [](json& p) { line(p, 1)["account_id"] = "old"; line(p, 0)["tax_code_id"] = "nope"; line(p, 0)["debit_source"] = 1; },
     400, "ACCOUNT_INACTIVE", "account is inactive: old", ""},
    {"unknown tax code", [](json& p) { line(p, 1)["tax_code_id"] = "nope"; }, 404, "TAX_CODE_NOT_FOUND",
     "tax code not found", ""},
    {"inactive tax code before balance",
     [](json& p) { line(p, 1)["tax_code_id"] = "vat-old"; line(p, 1)["credit_source"] = 1; }, 400,
     "TAX_CODE_INACTIVE", "tax_code_id must reference an active tax code", "lines[1].tax_code_id"},
    {"source currencies checked in byte order, before the functional total",
     [](json& p) {
         // Three currencies are out of balance at once: USD has a debit only, EUR a credit only
         // and ZAR a debit of 5. Reporting in line order would name USD; byte order names EUR.
         line(p, 0)["source_currency"] = "usd";
         line(p, 1)["source_currency"] = "EUR";
         // The functional amount is given outright, so the functional total is off as well, by
         // 0.01. An implementation that compared that total first would report
         // ENTRY_NOT_BALANCED_FUNCTIONAL here.
         p["lines"].push_back({{"account_id", "bank"}, {"source_currency", "ZAR"}, {"exchange_rate", 1},
                               {"debit_source", 5}, {"debit_functional", "0.01"}});
     },
     400, "ENTRY_NOT_BALANCED_SOURCE", "entry does not balance in source currency EUR", ""},
    {"balanced per currency but not in functional", [](json& p) { line(p, 1)["credit_functional"] = "99.99"; }, 400,
     "ENTRY_NOT_BALANCED_FUNCTIONAL", "entry does not balance in functional currency", ""},
};

TEST(EntryPreparation, RefusesInTheOrderOfItsChecks) {
    // One book serves all rows, because a row changes only its payload. The payload is rebuilt for
    // each row, so an edit cannot leak into the next.
    JournalBook book;
    for (const auto& refusal : kRefusals) {
        // The assertions below are shared by all rows, and the trace is what tells in the output
        // which row failed.
        SCOPED_TRACE(refusal.name);
        json payload = balanced_entry();
        refusal.change(payload);
        const ApiError error = error_of([&] { prepare_entry_with_reference_policy(book.conn(), refusal.book, payload, false); });
        EXPECT_EQ(error.status(), refusal.status);
        EXPECT_EQ(error.code(), refusal.code);
        EXPECT_EQ(error.message(), refusal.message);
        if (refusal.field_path.empty()) {
            // A refusal without a field carries no details at all; an empty list would fail here
            // too.
            EXPECT_FALSE(error.details().has_value());
        } else {
            ASSERT_TRUE(error.details().has_value());
            // Exactly one detail is expected even where a row plants two faults: preparation stops
            // at the first and does not collect the rest.
            ASSERT_EQ(error.details()->size(), 1u);
            EXPECT_EQ(error.details()->front().field_path, refusal.field_path);
        }
    }
}

// A source amount worth less than a cent keeps its source amount and moves nothing in the
// functional currency; the entry still balances in both.
TEST(EntryPreparation, ASourceAmountWorthLessThanOneUnitKeepsAFunctionalAmountOfZero) {
    JournalBook book;
    json payload = balanced_entry();
    // Both lines use the same rate and amount on opposite sides, so the source amounts balance at
    // 50 and the functional ones at zero.
    payload["lines"] = {
        {{"account_id", "cash"}, {"source_currency", "IDR"}, {"exchange_rate", "0.0000571"}, {"debit_source", "50"}},
        {{"account_id", "bank"}, {"source_currency", "IDR"}, {"exchange_rate", "0.0000571"}, {"credit_source", "50"}},
    };
    // 50 x 0.0000571 = 0.002855: nothing at two places.
    const PreparedEntry entry = prepare_entry_with_reference_policy(book.conn(), "b1", payload, false);
    ASSERT_EQ(entry.lines.size(), 2u);
    EXPECT_EQ(entry.lines[0].debit_source.to_fixed(2), "50.00");
    EXPECT_EQ(entry.lines[1].credit_source.to_fixed(2), "50.00");
    // All four functional amounts are zero, so a line is judged empty by its source amount and not
    // by its functional one.
    for (const PreparedLine& prepared : entry.lines) {
        EXPECT_TRUE(prepared.debit_functional.is_zero());
        EXPECT_TRUE(prepared.credit_functional.is_zero());
    }
    // A line of nothing in both is refused as before.
    payload["lines"][0]["debit_source"] = "0.004";
    // Both sides are lowered to 0.004, which is 0.00 at two places. The entry would still balance,
    // so the refusal comes from the check on the single line.
    payload["lines"][1]["credit_source"] = "0.004";
    const ApiError error = error_of([&] { prepare_entry_with_reference_policy(book.conn(), "b1", payload, false); });
    EXPECT_EQ(error.message(), "a line must have a debit or credit amount");
}

TEST(EntryPreparation, FillsFunctionalAmountsAndRoundsToThePolicyScale) {
    JournalBook book;
    json payload = balanced_entry();
    payload["posting_date"] = "2024-01-15";
    payload["document_number"] = "  JV-7 ";
    payload["attachment_ids"] = {" att-2 ", "att-1"};
    // The first EUR line leaves its functional amount to be worked out, while the matching credit
    // states 12.35 itself. The two agree only if the computed amount is rounded to the policy
    // scale before the totals are compared.
    payload["lines"] = {
        {{"account_id", " cash "}, {"source_currency", " eur "}, {"exchange_rate", "1.23456"}, {"debit_source", 10}},
        {{"account_id", "bank"}, {"source_currency", "USD"}, {"exchange_rate", "1"}, {"debit_source", "10.005"},
         {"line_no", 0}},
        {{"account_id", "equity"}, {"source_currency", "EUR"}, {"exchange_rate", "1.23456"}, {"credit_source", "10"},
         {"credit_functional", "12.35"}, {"line_no", -5}},
        {{"account_id", "loan"}, {"source_currency", "USD"}, {"exchange_rate", 1}, {"credit_source", "10.01"},
         {"line_no", 1.5}},
    };
    const PreparedEntry entry = prepare_entry_with_reference_policy(book.conn(), "b1", payload, false);
    EXPECT_EQ(entry.policy_id, "pol-1");
    EXPECT_EQ(entry.scale, 2u);
    EXPECT_EQ(entry.document_number, "JV-7");
    // Ids are trimmed and keep the caller's order; att-2 stays first.
    EXPECT_EQ(entry.attachment_ids, (std::vector<std::string>{"att-2", "att-1"}));
    ASSERT_EQ(entry.lines.size(), 4u);
    EXPECT_EQ(entry.lines[0].account_id, "cash");
    // The currency is trimmed and upper-cased, which lets " eur " balance against the "EUR" of the
    // third line.
    EXPECT_EQ(entry.lines[0].source_currency, "EUR");
    std::vector<std::string> currencies;
    for (const auto& l : entry.lines) currencies.push_back(l.source_currency);
    EXPECT_EQ(currencies, (std::vector<std::string>{"EUR", "USD", "EUR", "USD"})) << "each line its own currency";
    EXPECT_EQ(entry.lines[0].debit_functional.to_string(), "12.35") << "10 x 1.23456 = 12.3456";
    EXPECT_EQ(entry.lines[0].exchange_rate.to_string(), "1.23456") << "the rate is never rounded";
    // The caller wrote 10.005 here and 10.01 on the credit side. Rounding the half down, or to the
    // even digit, would give 10.00 and leave USD out of balance.
    EXPECT_EQ(entry.lines[1].debit_source.to_string(), "10.01") << "half away from zero";
    EXPECT_EQ(entry.lines[1].debit_functional.to_string(), "10.01");
    std::vector<std::int64_t> numbers;
    for (const auto& l : entry.lines) numbers.push_back(l.line_no);
    // Whole numbers are taken as they are, zero and negative ones included. A missing number
    // becomes the position counted from one, hence 1 for the first line.
    EXPECT_EQ(numbers, (std::vector<std::int64_t>{1, 0, -5, 4})) << "1.5 falls back to the position";
}

TEST(EntryPreparation, RoundsToScaleZero) {
    // The argument is the scale of the book's policy, so amounts here have no decimal places.
    JournalBook book(0);
    json payload = balanced_entry("12.5");
    const PreparedEntry entry = prepare_entry_with_reference_policy(book.conn(), "b1", payload, false);
    // 12.5 becomes 13, away from zero; rounding to the even digit would give 12. Both sides round
    // alike, so the entry stays balanced.
    EXPECT_EQ(entry.lines[0].debit_source, Decimal(13));
    EXPECT_EQ(entry.lines[1].credit_functional, Decimal(13));
}

TEST(EntryPreparation, KeepsTaxFieldsOnlyWhereTheyBelong) {
    JournalBook book;
    json payload = balanced_entry();
    // The tax code is what allows the fields below to stay: an override without a code is refused,
    // and a ratio without one is dropped.
    line(payload, 0)["tax_code_id"] = "vat";
    line(payload, 0)["tax_claimable_ratio"] = "0.33335";
    line(payload, 0)["tax_amount_override"] = "2.345";
    line(payload, 0)["tax_override_reason"] = " rounding ";
    line(payload, 1)["tax_claimable_ratio"] = "0.5";  // no tax code: checked, then dropped
    const PreparedEntry entry = prepare_entry_with_reference_policy(book.conn(), "b1", payload, false);
    // The ratio has four places of its own, independent of the book's scale: 0.33335 becomes
    // 0.3334. The override follows the book's two places, so 2.345 becomes 2.35.
    EXPECT_EQ(entry.lines[0].tax_claimable_ratio->to_string(), "0.3334");
    EXPECT_EQ(entry.lines[0].tax_amount_override->to_string(), "2.35");
    EXPECT_EQ(entry.lines[0].tax_override_reason, "rounding");
    EXPECT_FALSE(entry.lines[1].tax_claimable_ratio.has_value());

    // A ratio that is present but null or blank counts as zero, the same as a written 0. Only a
    // missing key leaves the ratio unset, as checked after the loop, so a caller must not treat
    // null and absent as the same thing.
    for (const json& ratio : {json(nullptr), json(""), json(0)}) {
        json with_zero = balanced_entry();
        line(with_zero, 0)["tax_code_id"] = "vat";
        line(with_zero, 0)["tax_claimable_ratio"] = ratio;
        const auto prepared = prepare_entry_with_reference_policy(book.conn(), "b1", with_zero, false);
        ASSERT_TRUE(prepared.lines[0].tax_claimable_ratio.has_value()) << ratio;
        EXPECT_TRUE(prepared.lines[0].tax_claimable_ratio->is_zero());
    }
    json absent = balanced_entry();
    line(absent, 0)["tax_code_id"] = "vat";
    EXPECT_FALSE(prepare_entry_with_reference_policy(book.conn(), "b1", absent, false).lines[0].tax_claimable_ratio);
}

// A caller's tax detail is kept at the book's places, however the caller wrote its numbers:
// the claimable tax it leaves out is its settlement tax at those places.
TEST(EntryPreparation, AHandWrittenTaxDetailTakesItsPlacesFromTheBook) {
    // One way of writing the subtotal in a book of a given scale, with the two texts expected in
    // the stored detail. The subtotal is JSON because a number and a string must end up alike.
    struct Case {
        int scale;
        json subtotal;
        const char* claimable;
        const char* subtotal_text;
    };
    // The settlement tax of 10.456 is the same throughout, and only the scale moves the claimable
    // tax: 10.46 at two places, 10.456 at three, 10 at none. The first three rows differ just in
    // how many places the caller wrote, which must not matter.
    const Case cases[] = {
        {2, json(100), "10.46", "100.00"},   {2, json("100.0"), "10.46", "100.00"},
        {2, json("100.000"), "10.46", "100.00"}, {3, json(100), "10.456", "100.000"},
        {0, json("100.00"), "10", "100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("scale " + std::to_string(c.scale) + ", subtotal " + c.subtotal.dump());
        JournalBook book(c.scale);
        json payload = balanced_entry();
        line(payload, 0)["tax_code_id"] = "vat";
        // claimable_tax_amount is left out on purpose, so that preparation has to derive it from
        // the settlement tax.
        line(payload, 0)["tax_detail"] = {{"tax_code_id", "vat"}, {"subtotal_amount", c.subtotal},
                                         {"settlement_tax_amount", "10.456"}, {"gross_amount", "110"}};
        const PreparedEntry entry = prepare_entry_with_reference_policy(book.conn(), "b1", payload, false);
        ASSERT_TRUE(entry.lines[0].tax_detail_json.has_value());
        // The detail is stored as JSON text. It is parsed again so that the checks do not depend
        // on the order of its keys.
        const json stored = json::parse(*entry.lines[0].tax_detail_json);
        // Stored amounts are strings with fixed places. The comparison is one of text, so "10.460"
        // or a bare number would fail.
        EXPECT_EQ(stored["claimable_tax_amount"], c.claimable);
        EXPECT_EQ(stored["subtotal_amount"], c.subtotal_text);
    }
}

TEST(EntryPreparation, InactiveReferencesPassOnlyWhenAllowed) {
    JournalBook book;
    json payload = balanced_entry();
    line(payload, 0)["account_id"] = "old";
    line(payload, 1)["tax_code_id"] = "vat-old";
    EXPECT_EQ(error_of([&] { prepare_entry_with_reference_policy(book.conn(), "b1", payload, false); }).code(),
              "ACCOUNT_INACTIVE");
    // The flag has to lift both checks: were the tax code still tested, this call would throw
    // TAX_CODE_INACTIVE.
    EXPECT_NO_THROW(prepare_entry_with_reference_policy(book.conn(), "b1", payload, true));
    // Allowing inactive references does not allow unknown ones; an account that does not exist is
    // refused with either value of the flag.
    line(payload, 0)["account_id"] = "nowhere";
    EXPECT_EQ(error_of([&] { prepare_entry_with_reference_policy(book.conn(), "b1", payload, true); }).code(),
              "ACCOUNT_NOT_FOUND");
}

TEST(EntryPreparation, RateDigitsCountWithoutTrailingZeros) {
    JournalBook book;
    json payload = balanced_entry();
    // Fifteen decimal places are written, but the last three are zeros, so twelve count and the
    // limit is just met.
    line(payload, 0)["exchange_rate"] = "1.000000000001000";
    line(payload, 1)["exchange_rate"] = "0.000000000001";
    // At the tiny rate above, the credit would come to zero. Stating 100 keeps the functional side
    // balanced with the debit, where 100 x 1.000000000001 rounds to 100.00, so that the digits of
    // the rate are the only thing tested.
    line(payload, 1)["credit_functional"] = "100";
    EXPECT_NO_THROW(prepare_entry_with_reference_policy(book.conn(), "b1", payload, false));
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// Every member of a prepared line, as text.
std::string line_text(const PreparedLine& line) {
    // An absent value becomes "-", which keeps it apart from a zero or an empty text. Without
    // that, a field dropped by one way of preparing and blank in the other would pass as equal.
    auto decimal = [](const std::optional<Decimal>& value) { return value ? value->to_string() : "-"; };
    // A member added to PreparedLine has to be added here as well, or the comparison of the two
    // ways of preparing will not notice a difference in it.
    return std::to_string(line.line_no) + "|" + line.account_id + "|" + line.description.value_or("-") + "|" +
           line.source_currency + "|" + line.exchange_rate.to_string() + "|" + line.debit_source.to_string() + "|" +
           line.credit_source.to_string() + "|" + line.debit_functional.to_string() + "|" +
           line.credit_functional.to_string() + "|" + line.tax_code_id.value_or("-") + "|" +
           decimal(line.tax_amount_override) + "|" + line.tax_override_reason.value_or("-") + "|" +
           decimal(line.tax_claimable_ratio) + "|" + line.tax_detail_json.value_or("-") + "|" +
           line.dimension_json.value_or("-");
}

// What preparing gives: every line, or the refusal.
std::string prepared_outcome(const std::function<PreparedEntry()>& prepare) {
    try {
        std::string text;
        // The loop runs over a data member of the returned temporary, which keeps the whole entry
        // alive until the loop ends. Going through a function that returns a reference would not
        // give that guarantee before C++23.
        for (const PreparedLine& line : prepare().lines) text += line_text(line) + "\n";
        return text;
    } catch (const ApiError& error) {
        std::string text = std::to_string(error.status()) + " " + error.code() + " " + error.message();
        // The field paths belong to the outcome: two refusals with the same message but different
        // lines must not count as equal.
        if (error.details())
            for (const auto& detail : *error.details()) text += " @" + detail.field_path;
        return text;
    }
}

// Builds a breakdown as a document would hand it over. Texts, override and ratio vary by caller,
// while the amounts stay fixed, so two breakdowns differ only in what the caller passes.
DocumentTaxBreakdown taxed(std::string code_id, std::string name, std::string treatment,
                           std::optional<Decimal> override_amount, std::optional<std::string> reason, Decimal ratio) {
    DocumentTaxBreakdown tax;
    tax.tax_code_id = std::move(code_id);
    tax.tax_account_id = "tax-payable";
    tax.treatment = std::move(treatment);
    // The amounts have three places although the book keeps two, so the stored detail depends on
    // rounding. They agree with each other: 10.005 + 2.001 = 12.006. The result of parse is used
    // without a check, which is fine for literals known to be valid numbers.
    tax.subtotal_amount = *Decimal::parse("10.005");
    tax.tax_amount = *Decimal::parse("2.001");
    // Nothing is claimable, so the whole tax of 2.001 goes into the settlement amount.
    tax.claimable_tax_amount = Decimal();
    tax.settlement_tax_amount = *Decimal::parse("2.001");
    tax.gross_amount = *Decimal::parse("12.006");
    tax.tax_amount_override = override_amount;
    tax.tax_override_reason = std::move(reason);
    tax.tax_claimable_ratio = ratio;
    tax.places = 2;  // the book's scale
    // The component is filled by position and repeats the subtotal and the tax from above. Its
    // members must keep their order, as several neighbours share a type and a swap would still
    // compile.
    tax.components.push_back({"OUT", std::move(name), *Decimal::parse("0.20005"), "tax-payable", "liability", "net",
                              "add", *Decimal::parse("10.005"), *Decimal::parse("2.001"), Decimal()});
    return tax;
}

// The fields a document hands over and the payload they stand for are prepared alike,
// line by line, refusals included: padded and blank texts, rates and amounts that round,
// tax details the full reader rewrites (padded names, upper-case treatment), dimension
// members absent, null, empty or unknown.
TEST(EntryPreparation, LineFieldsArePreparedAsTheirPayload) {
    JournalBook book;
    // The three link values and the breakdowns below are locals of the test because the line
    // fields only point at them. They have to outlive the loop over the cases.
    const nlohmann::json no_links = nullptr;
    const nlohmann::json empty_links = nlohmann::json::array();
    // An array with one link to a dimension the book does not have, so both ways of preparing must
    // meet the same refusal or give the same text.
    const nlohmann::json unknown_links = {{{"dimension_id", "nope"}, {"dimension_value_id", "nope-1"}}};
    const DocumentTaxBreakdown plain_tax = taxed("vat", "Output", "standard", std::nullopt, std::nullopt, Decimal(1));
    const DocumentTaxBreakdown padded_tax =
        taxed(" vat ", " Output é ", "Standard", *Decimal::parse("2.345"), std::string(" rounding "),
              *Decimal::parse("0.33335"));
    // The override needs a reason, and this one is only spaces. The case checks that a blank
    // reason is treated alike whether it comes from the breakdown or from the payload.
    const DocumentTaxBreakdown blank_reason =
        taxed("vat", "Output", "standard", *Decimal::parse("2.345"), std::string("  "), Decimal());
    const DocumentTaxBreakdown old_code = taxed("vat-old", "Old", "standard", std::nullopt, std::nullopt, Decimal(1));

    // A name for the trace and one edit to the base line. No outcome is stated, since it is taken
    // from the payload run.
    struct Case {
        const char* name;
        std::function<void(EntryLineFields&)> change;
    };
    const std::vector<Case> cases = {
        {"plain", [](EntryLineFields&) {}},
        {"padded account, lower-case currency, padded description",
         [](EntryLineFields& f) { f.account_id = " cash "; f.source_currency = " usd "; f.description = "  Line é  "; }},
        {"blank description", [](EntryLineFields& f) { f.description = "   "; }},
        {"blank account", [](EntryLineFields& f) { f.account_id = "  "; }},
        {"amount that rounds up", [](EntryLineFields& f) { f.amount = "10.005"; }},
        {"amount that rounds to nothing", [](EntryLineFields& f) { f.amount = "0.004"; }},
        {"padded amount", [](EntryLineFields& f) { f.amount = " 12.50 "; }},
        {"amount not a number", [](EntryLineFields& f) { f.amount = "12,50"; }},
        {"negative amount", [](EntryLineFields& f) { f.amount = "-1"; }},
        {"blank amount", [](EntryLineFields& f) { f.amount = " "; }},
        {"rate with trailing zeros", [](EntryLineFields& f) { f.exchange_rate = "1.000000000001000"; }},
        {"rate with too many digits", [](EntryLineFields& f) { f.exchange_rate = "1.0000000000001"; }},
        {"rate that multiplies", [](EntryLineFields& f) { f.exchange_rate = "1.23456"; }},
        {"zero rate", [](EntryLineFields& f) { f.exchange_rate = "0"; }},
        {"blank rate", [](EntryLineFields& f) { f.exchange_rate = ""; }},
        {"credit side", [](EntryLineFields& f) { f.debit = false; }},
        {"tax", [&](EntryLineFields& f) { f.tax = &plain_tax; }},
        {"tax with padded code, name, reason and a ratio that rounds",
         [&](EntryLineFields& f) { f.tax = &padded_tax; }},
        {"tax override with a blank reason", [&](EntryLineFields& f) { f.tax = &blank_reason; }},
        {"inactive tax code", [&](EntryLineFields& f) { f.tax = &old_code; }},
        {"dimensions null", [&](EntryLineFields& f) { f.dimensions = &no_links; }},
        {"dimensions empty", [&](EntryLineFields& f) { f.dimensions = &empty_links; }},
        {"unknown dimension", [&](EntryLineFields& f) { f.dimensions = &unknown_links; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The base line is number 7, a debit of 12.50 USD on cash at a rate of 1, without
        // description, dimensions or tax. The explicit 7 and 8 differ from the positions 1 and 2,
        // so a line number lost on the way would show.
        EntryLineFields line{7, "cash", "USD", "1", true, "12.50", std::nullopt, nullptr, nullptr, ""};
        c.change(line);
        // The other side, so that amounts and rates that round still balance.
        EntryLineFields counter = line;
        // The copy is made after the change, so it shares amount, currency and rate; what follows
        // gives it its own number, account and side. Description, dimensions and tax are cleared,
        // which leaves the feature under test on the first line alone.
        counter.line_no = 8;
        counter.account_id = "equity";
        counter.debit = !line.debit;
        counter.description = std::nullopt;
        counter.dimensions = nullptr;
        counter.tax = nullptr;
        nlohmann::json payload = balanced_entry();
        // The typed fields are turned into the JSON they stand for. Dates and other header fields
        // stay those of the balanced entry, and the same payload goes into all the calls, so a
        // difference can come only from how the lines are read.
        payload["lines"] = {entry_line_payload(line), entry_line_payload(counter)};
        const std::string from_payload =
            prepared_outcome([&] { return prepare_entry_with_reference_policy(book.conn(), "b1", payload, false); });
        // An input holds either typed fields or a JSON line. Here both are typed.
        const std::vector<EntryLineInput> inputs = {line, counter};
        const std::string from_fields =
            prepared_outcome([&] { return prepare_entry_with_reference_policy(book.conn(), "b1", payload, inputs, false); });
        // This pins agreement and not the values themselves: for "12,50" both sides should be the
        // same refusal. What the rounded amounts and messages have to be is settled by the tests
        // above.
        EXPECT_EQ(from_fields, from_payload);
        // Mixed: the payload of one line beside the fields of the other.
        const std::vector<EntryLineInput> mixed = {line, entry_line_payload(counter)};
        EXPECT_EQ(prepared_outcome([&] { return prepare_entry_with_reference_policy(book.conn(), "b1", payload, mixed, false); }),
                  from_payload);
    }
}

}  // namespace
}  // namespace corvane
