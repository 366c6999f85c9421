// What a bill may still be credited, and the details of a replace that are the bill's
// own: the correction date and the payables account of a bill that has none on record.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include "db/sqlite.h"
#include "support/api_client.h"
#include "support/book_ledger.h"
#include "support/payables_book.h"
#include "support/test_server.h"

namespace corvane::testing {
namespace bill_corrections_e2e {

using nlohmann::json;

std::string today_utc() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[11];
    std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
    return text;
}

// A reverse-charge purchase code: 20% claimable input tax on 1400 and the same amount owed
// as output tax on 2300, neither part of what the vendor is paid.
std::string reverse_charge_code(const PayablesBook& book) {
    const std::string output_vat = book.account("2300", "Output VAT", "liability", "tax_payable");
    const auto component = [](const std::string& code, const std::string& account) {
        return json{{"code", code},          {"name", code},           {"rate", "0.20"},
                    {"account_id", account}, {"compound_on", "net"}, {"settlement_effect", "none"}};
    };
    return post_created(book.base + "/tax-codes", owner(),
                        {{"code", "RC"},
                         {"name", "Reverse charge"},
                         {"direction", "purchase"},
                         {"purchase_rule",
                          {{"treatment", "reverse_charge"},
                           {"components", json::array({component("RCI", book_account_id(book.base, "1400")),
                                                       component("RCO", output_vat)})}}}})["id"];
}

// Tax lines follow in the order of their account ids, which are random.
EntryLayout sorted(EntryLayout layout) {
    std::sort(layout.begin(), layout.end());
    return layout;
}

json expense(const std::string& amount, const std::string& tax_code = "") {
    json line = {{"account_id", "5000"}, {"amount_total", amount}};
    if (!tax_code.empty()) line["tax_code_id"] = tax_code;
    return line;
}

// A bill can be credited up to what it is owed for: untaxed lines count in full, and a
// credit by lines counts what it settles on payables, not the reverse-charge tax it
// turns round.
TEST(BillCorrectionsE2E, CreditCapacityIsWhatTheBillOwes) {
    const PayablesBook book;
    const json mixed = book.created(
        book.bill_payload("2026-04-01", "2026-04-30", json::array({expense("100", book.vin), expense("50")})));
    EXPECT_EQ(mixed["amount_due"], "158.00");
    const json credited = book.acted(mixed["id"], "credit-note", {{"credit_amount", "158.00"}});
    EXPECT_EQ(credited["amount_due"], "0.00");
    EXPECT_EQ(credited["status"], "credited");
    expect_error(book.act(mixed["id"], "credit-note", {{"credit_amount", "0.01"}}), 409, "BILL_CREDIT_LIMIT_REACHED",
                 "bill has no remaining amount available to credit");

    const std::string rc = reverse_charge_code(book);
    const json charged = book.created(book.bill_payload("2026-04-01", "2026-04-30", json::array({expense("100", rc)})));
    EXPECT_EQ(charged["amount_due"], "100.00");
    EXPECT_EQ(sorted(book.layout_of(charged["journal_entry_id"])),
              sorted({"Cr 2000 100.00", "Dr 5000 100.00", "Dr 1400 20.00", "Cr 2300 20.00"}));
    book.acted(charged["id"], "credit-note", {{"lines", json::array({expense("50", rc)})}});
    EXPECT_EQ(sorted(book.layout_of(book.latest_entry("credit_note")["id"])),
              sorted({"Dr 2000 50.00", "Cr 5000 50.00", "Cr 1400 10.00", "Dr 2300 10.00"}));
    expect_error(book.act(charged["id"], "credit-note", {{"credit_amount", "50.01"}}), 400, "VALIDATION_FAILED",
                 "credit_amount cannot exceed the remaining creditable bill amount", "credit_amount");
    const json rest = book.acted(charged["id"], "credit-note", {{"credit_amount", "50.00"}});
    EXPECT_EQ(rest["amount_due"], "0.00");
    EXPECT_EQ(rest["status"], "credited");
    book.expect_consistent();
}

// An empty replace reposts the bill as it stands on today's date, receipts included.
TEST(BillCorrectionsE2E, AReplaceWithoutADateCorrectsToday) {
    const PayablesBook book;
    const std::string today = today_utc();
    if (today.substr(0, 4) != "2026")
        post_created(book.base + "/fiscal-years", owner(),
                     {{"start_date", today.substr(0, 4) + "-01-01"}, {"end_date", today.substr(0, 4) + "-12-31"}});
    const std::string receipt_id = book.received(book.receipt_payload("2026-04-01", json::array({bolt(2)})))["id"];
    json payload = book.bill_payload("2026-04-02", "2026-04-30", json::array({bolt(2), courier("10", book.vin)}));
    payload["purchase_receipt_ids"] = json::array({receipt_id});
    const json bill = book.created(payload);

    const json replaced = book.acted(bill["id"], "replace");
    const json entry = book_entry(book.base, replaced["journal_entry_id"]);
    EXPECT_EQ(entry["transaction_date"], "2026-04-02");
    EXPECT_EQ(entry["posting_date"], today);
    EXPECT_EQ(book.latest_entry("reversal")["posting_date"], today);
    EXPECT_EQ(book.layout_of(replaced["journal_entry_id"]), book.layout_of(bill["journal_entry_id"]));
    EXPECT_EQ(replaced["amount_due"], bill["amount_due"]);
    EXPECT_EQ(replaced["purchase_receipt_ids"], json::array({receipt_id}));
    EXPECT_EQ(replaced["lines"], bill["lines"]);
    book.expect_consistent();
}

// A bill stored without a payables account whose entry credits two liabilities has no
// known one; its replace adopts the account it names.
TEST(BillCorrectionsE2E, AReplaceAdoptsAPayablesAccountWhenTheBillHasNone) {
    const PayablesBook book;
    const std::string rc = reverse_charge_code(book);
    const std::string other_payables = book.account("2010", "Other Payables", "liability", "current_liability");
    const json bill = book.created(book.bill_payload("2026-04-01", "2026-04-30", json::array({expense("100", rc)})));
    const std::string id = bill["id"];
    {
        // Rows written before the column existed carry no account.
        db::Connection conn(server().runtime_dir() + "/data/corvane.db");
        db::Statement clear = conn.prepare("UPDATE bills SET ap_account_id = NULL WHERE id = ?1");
        clear.bind(1, id);
        clear.step();
    }
    EXPECT_EQ(book.get(id)["ap_account_id"], nullptr);

    const json replaced =
        book.acted(id, "replace", {{"ap_account_id", "2010"}, {"posting_date", "2026-04-05"}});
    EXPECT_EQ(replaced["ap_account_id"], other_payables);
    EXPECT_EQ(sorted(book.layout_of(replaced["journal_entry_id"])),
              sorted({"Cr 2010 100.00", "Dr 5000 100.00", "Dr 1400 20.00", "Cr 2300 20.00"}));
    expect_error(book.act(id, "replace", {{"ap_account_id", "2000"}, {"posting_date", "2026-04-06"}}), 400,
                 "BILL_AP_ACCOUNT_MISMATCH", "replaced bills must keep the original payables control account",
                 "ap_account_id");
}

}  // namespace bill_corrections_e2e
}  // namespace corvane::testing
