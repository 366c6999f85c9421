// Transfers between statement accounts seen from outside: created, read and reversed
// through the routes of the real binary.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "support/api_book.h"
#include "support/api_client.h"

namespace corvane::testing {
namespace transfer_routes_e2e {

using nlohmann::json;

// The steps share one book and run in order, because document numbers and the reversal depend on
// what was created before them.
TEST(TransferRoutesE2E, ATransferMovesTheRoundedAmountBetweenStatementAccounts) {
    ApiBook book("XFER-1", 2, "2026-01-01", {{"2026-01-01", "2026-12-31"}});
    const std::string bank = book.account("1010", "Operating Bank", "asset", "bank");
    const std::string card = book.account("2100", "Company Card", "liability", "credit_card");
    const std::string rent = book.account("6000", "Rent", "expense", "expense");
    // Builds a valid request and lays the changes over it: a key already present is overwritten, a
    // new one such as posting_date is added, and an empty object sends the defaults as they stand.
    auto create = [&](const json& changes) {
        json payload = {{"transfer_date", "2026-03-02"}, {"from_account", bank}, {"to_account", card},
                        {"amount", "250.005"}};
        payload.update(changes);
        return call_json("POST", book.base() + "/transfers", book.token(), payload);
    };

    const ClientResponse created = create(json::object());
    ASSERT_EQ(created.status, 201) << created.body;
    const json transfer = body_of(created);
    // 250.005 lies halfway between two cents and must go up to 250.01. It is sent as text, so no
    // binary fraction blurs the tie.
    EXPECT_EQ(transfer["amount"], "250.01");
    EXPECT_EQ(transfer["document_number"], "XFER-0001");
    EXPECT_EQ(transfer["from_account_id"], bank);
    EXPECT_EQ(transfer["to_account_id"], card);
    EXPECT_EQ(transfer["to_statement_account_kind"], "credit_card_liability");
    EXPECT_EQ(transfer["description"], "Transfer 1010 -> 2100");
    // The request carries no posting_date, so the transfer date has to be taken for it.
    EXPECT_EQ(transfer["posting_date"], "2026-03-02");
    const std::string id = transfer["id"];
    // A transfer and its journal entry share one id, which is why the same id is read under both
    // /entries/ and /transfers/ below.
    EXPECT_EQ(transfer["journal_entry_id"], id);
    const json entry = book.get_ok("/entries/" + id);
    EXPECT_EQ(entry["source_type"], "transfer");
    // The receiving account is debited on the first line and the paying account credited on the
    // second; the checks go by index, so line order matters.
    EXPECT_EQ(entry["lines"][0]["account_id"], card);
    EXPECT_EQ(entry["lines"][0]["debit_source"], "250.01");
    EXPECT_EQ(entry["lines"][1]["account_id"], bank);
    EXPECT_EQ(entry["lines"][1]["credit_source"], "250.01");
    EXPECT_EQ(book.get_ok("/transfers/" + id), transfer);

    // Each row is one change to the valid request. "1010" is the code of the account whose id is
    // already from_account, so sameness has to be judged on the resolved accounts, not on the
    // texts sent. With "nope" on both sides the answer is about from_account not being found, so
    // that lookup comes before the comparison.
    const struct {
        json changes;
        const char* code;
        const char* message;
        const char* field;
    } refusals[] = {
        {{{"to_account", "1010"}}, "VALIDATION_FAILED", "from_account and to_account must be different statement accounts",
         "to_account"},
        {{{"to_account", rent}}, "STATEMENT_ACCOUNT_REQUIRED",
         "to_account must reference an active bank/debit or credit-card statement account", "to_account"},
        {{{"from_account", "nope"}, {"to_account", "nope"}}, "ACCOUNT_NOT_FOUND",
         "from_account must reference an existing account", "from_account"},
        {{{"posting_date", "2026-03-01"}}, "VALIDATION_FAILED", "posting_date must be on or after transfer_date",
         "posting_date"},
        {{{"amount", "0"}}, "VALIDATION_FAILED", "must be greater than zero", "amount"},
    };
    for (const auto& refusal : refusals)
        expect_error(create(refusal.changes), 400, refusal.code, refusal.message, refusal.field);
    // The refused requests must not use up a number: the next accepted transfer follows XFER-0001
    // directly.
    EXPECT_EQ(body_of(create({{"amount", "1"}}))["document_number"], "XFER-0002");

    // Any other ending is refused before the key is asked for.
    for (const std::string& target : {id, id + ":void", id + ":REVERSE"})
        expect_error(corvane::testing::call("POST", book.base() + "/transfers/" + target, book.token(), "{}", "-"), 400,
                     "VALIDATION_FAILED", "transfer action suffix is required", "transfer_target");
    // The suffix is matched in lower case only, as the refusal of ":REVERSE" above shows. The
    // reversal leaves the transfer in place with a new status and posts a separate entry.
    const ClientResponse reversed = call_json("POST", book.base() + "/transfers/" + id + ":reverse", book.token(),
                                              {{"reversal_date", "2026-03-05"}});
    ASSERT_EQ(reversed.status, 200) << reversed.body;
    EXPECT_EQ(body_of(reversed)["status"], "reversed");
    EXPECT_EQ(book.get_ok("/entries/" + body_of(reversed)["reversed_by_entry_id"].get<std::string>())["description"],
              "Reversal of transfer " + id);
    // The reversing entry can be read as an entry, but its id names no transfer.
    expect_error(book.get("/transfers/" + body_of(reversed)["reversed_by_entry_id"].get<std::string>()), 404,
                 "TRANSFER_NOT_FOUND", "transfer not found");
    // The transfer exists, yet a read with an action suffix is a bad request and not a missing
    // record.
    expect_error(book.get("/transfers/" + id + ":reverse"), 400, "VALIDATION_FAILED",
                 "GET transfer route does not accept action suffix", "transfer_target");
}

TEST(TransferRoutesE2E, TheListShowsEachTransferAsItsDetailNewestFirst) {
    ApiBook book("XFER-2", 2, "2026-01-01", {{"2026-01-01", "2026-12-31"}});
    const std::string bank = book.account("1010", "Operating Bank", "asset", "bank");
    const std::string savings = book.account("1020", "Savings", "asset", "bank");
    const std::string card = book.account("2100", "Company Card", "liability", "credit_card");
    const std::string rent = book.account("6000", "Rent", "expense", "expense");
    // Uses EXPECT because the ASSERT macros return without a value and cannot stand in a lambda
    // that returns a string.
    auto create = [&](const char* date, const std::string& from, const std::string& to, const char* amount) {
        const ClientResponse created =
            call_json("POST", book.base() + "/transfers", book.token(),
                      {{"transfer_date", date}, {"from_account", from}, {"to_account", to}, {"amount", amount}});
        EXPECT_EQ(created.status, 201) << created.body;
        return body_of(created)["id"].get<std::string>();
    };
    const std::string first = create("2026-03-02", bank, card, "100");
    const std::string second = create("2026-03-09", bank, savings, "40.5");
    const std::string third = create("2026-03-09", savings, card, "7.25");
    // The reversing entry is dated after all three transfers, so if the list took it in, it would
    // come first and raise the count to four.
    ASSERT_EQ(call_json("POST", book.base() + "/transfers/" + first + ":reverse", book.token(),
                        {{"reversal_date", "2026-03-10"}})
                  .status,
              200);

    const json all = book.get_ok("/transfers");
    ASSERT_EQ(all["items"].size(), 3u);
    EXPECT_EQ(all["page"]["total_count"], 3);
    // Newest posting date first, one date's transfers by descending id; the reversing entry
    // is no transfer.
    const auto [higher, lower] = second > third ? std::pair{second, third} : std::pair{third, second};
    // Second and third share a posting date, and their ids do not tell which was created first, so
    // the expected order comes from comparing the ids themselves.
    EXPECT_EQ(all["items"][0]["id"], higher);
    EXPECT_EQ(all["items"][1]["id"], lower);
    EXPECT_EQ(all["items"][2]["id"], first);
    for (const json& item : all["items"]) EXPECT_EQ(item, book.get_ok("/transfers/" + item["id"].get<std::string>()));
    EXPECT_EQ(all["items"][2]["status"], "reversed");
    // The label joins code and name with a middle dot; the search below relies on that text.
    EXPECT_EQ(book.get_ok("/transfers/" + third)["from_account_label"], "1020 \u00b7 Savings");

    // An account scope keeps whole transfers, whichever side touches it.
    const json on_card = book.get_ok("/transfers?account_id=" + card + "&sort_by=AMOUNT&sort_dir=asc");
    // The card received 100 and 7.25; the 40.5 between the two banks stays out. Ascending order
    // must go by value, since as text "100.00" would come before "7.25". The sort field is
    // accepted in capitals.
    ASSERT_EQ(on_card["items"].size(), 2u);
    EXPECT_EQ(on_card["items"][0]["amount"], "7.25");
    EXPECT_EQ(on_card["items"][1]["from_account_id"], bank);
    const json paged = book.get_ok("/transfers?limit=2");
    ASSERT_EQ(paged["items"].size(), 2u);
    // Two of three transfers filled the first page, so the cursor must lead to the oldest one
    // alone.
    const json next = book.get_ok("/transfers?limit=2&cursor=" + paged["page"]["next_cursor"].get<std::string>());
    ASSERT_EQ(next["items"].size(), 1u);
    EXPECT_EQ(next["items"][0]["id"], first);
    // The term decodes to "savings +" and is looked for as a whole, plus sign included, so nothing
    // matches.
    EXPECT_EQ(book.get_ok("/transfers?search=savings%20%2B")["items"].size(), 0u);
    // Decodes to "1020 · SAV", which is part of the savings label whatever the letter case: once
    // on the receiving side, once on the paying side.
    EXPECT_EQ(book.get_ok("/transfers?search=1020%20%C2%B7%20SAV")["items"].size(), 2u);

    // The filter is stricter than creation: a code such as "1010" is refused here, as are an
    // existing expense account and an unknown id, all with one message.
    for (const std::string& account : {rent, std::string("1010"), std::string("nope")})
        expect_error(book.get("/transfers?account_id=" + account), 400, "VALIDATION_FAILED",
                     "account_id must reference a statement account", "account_id");
    // Every item carries an id, but it is not a field to sort by.
    expect_error(book.get("/transfers?sort_by=id"), 400, "VALIDATION_FAILED",
                 "sort_by must be one of transfer_date, posting_date, display_number, from_account_label, "
                 "to_account_label, amount, status, source_ref, from_account_code, to_account_code, "
                 "document_number, entry_no, created_at",
                 "sort_by");
}

}  // namespace transfer_routes_e2e
}  // namespace corvane::testing
