// Statement lines seen from outside: lines recorded, matched, reviewed and reconciled
// through the routes of the real binary, with the figures worked out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "decimal/decimal.h"
#include "support/api_book.h"
#include "support/api_client.h"
#include "support/book_setup.h"

namespace corvane::testing {
namespace statement_line_routes_e2e {

using nlohmann::json;

// A 2026 book with a checking and a savings account, a card, capital, rent and sales.
struct BankBook {
    // The running number gives each instance its own book name, so tests in one process do not
    // share lines, entries or totals.
    BankBook() : book("BANK-" + std::to_string(++books), 2, "2026-01-01", {{"2026-01-01", "2026-12-31"}}) {
        checking = book.account("1010", "Checking", "asset", "cash");
        savings = book.account("1020", "Savings", "asset", "bank");
        card = book.account("2100", "Company Card", "liability", "credit_card");
        capital = book.account("3000", "Capital", "equity", "equity");
        rent = book.account("6000", "Rent", "expense", "expense");
        sales = book.account("4000", "Sales", "revenue", "revenue");
    }

    // A posted entry moving `amount` from `from` to `to` (debit `to`); its id.
    std::string post(const std::string& date, const std::string& to, const std::string& from,
                     const std::string& amount) {
        const auto entries = book.post({entry_payload(date, "move " + amount,
                                                      {line_payload(to, amount, "0"), line_payload(from, "0", amount)})});
        // An empty list yields an empty id, because calling front() on it would be undefined.
        return entries.empty() ? "" : entries.front()["id"].get<std::string>();
    }

    // Returns the raw response so that refusals can be tested as well as successes. Values in
    // `fields` replace the defaults key by key: an account_id given there takes the place of
    // checking, while the other defaults stay.
    ClientResponse create_line(const json& fields) const {
        json payload = {{"account_id", checking}, {"currency", "USD"}, {"description", "statement text"},
                        {"source", "csv"}};
        // update() also copies keys whose value is null, so a test can send an explicit null and
        // have it reach the route.
        payload.update(fields);
        return call_json("POST", book.base() + "/bank-lines", book.token(), payload);
    }
    // An empty account leaves the key out of `fields`, and the default checking account from
    // create_line then applies.
    std::string line(const std::string& date, const std::string& amount, const std::string& account = "") const {
        json fields = {{"statement_date", date}, {"amount", amount}};
        if (!account.empty()) fields["account_id"] = account;
        return created_id(create_line(fields));
    }

    // The action is joined to the line id by a colon in the path. The response comes back
    // unchecked, for use with expect_error.
    ClientResponse act(const std::string& line_id, const std::string& action, const json& body) const {
        return call_json("POST", book.base() + "/bank-lines/" + line_id + ":" + action, book.token(), body);
    }
    // For steps that must succeed. A status other than 200 is recorded as a failure together with
    // the action and the body, and a null value is returned instead of parsing an error as a line.
    json acted(const std::string& line_id, const std::string& action, const json& body) const {
        const ClientResponse response = act(line_id, action, body);
        EXPECT_EQ(response.status, 200) << action << ": " << response.body;
        return response.status == 200 ? body_of(response) : json();
    }
    json read_line(const std::string& line_id) const { return book.get_ok("/bank-lines/" + line_id); }

    // The audit actions of one line, in byte order: rows written within one millisecond
    // have no order of their own.
    std::vector<std::string> audit_actions(const std::string& line_id) const {
        // The high limit keeps the trail of one line on a single page, since the helper follows no
        // cursor.
        const json page = book.get_ok("/audit-log?entity_type=bank_line&entity_id=" + line_id + "&limit=500");
        std::vector<std::string> actions;
        for (const json& event : page["items"]) actions.push_back(event["action"]);
        std::sort(actions.begin(), actions.end());
        return actions;
    }
    // Puts an expected trail into the same byte order as audit_actions, so tests can list the
    // steps as they happen. Duplicates are kept, so a second unmatch has to appear twice on both
    // sides. The argument is taken by value, which leaves the caller's list unsorted.
    static std::vector<std::string> sorted(std::vector<std::string> actions) {
        std::sort(actions.begin(), actions.end());
        return actions;
    }

    // The statement date defaults to the end of April 2026, which is the cut-off that the figures
    // in the reconciliation tests rest on. A date in `fields` replaces it.
    ClientResponse reconcile(const std::string& account, const json& fields) const {
        json payload = {{"account_id", account}, {"statement_date", "2026-04-30"}};
        payload.update(fields);
        return call_json("POST", book.base() + "/reconciliations", book.token(), payload);
    }

    // Shared by all instances and raised in the constructor before the book is created.
    static inline int books = 0;
    ApiBook book;
    std::string checking, savings, card, capital, rent, sales;
};

TEST(StatementLineRoutesE2E, MatchingChecksTheWindowTheAmountAndTheOtherLines) {
    BankBook bank;
    bank.post("2026-03-01", bank.checking, bank.capital, "5000.00");
    const std::string rent = bank.post("2026-03-02", bank.rent, bank.checking, "800.00");

    // Paying rent credits checking, so the entry moves the account by 0 - 800.00 = -800.00, the
    // signed amount of this line. The dates are 8 days apart, inside the window but on different
    // days, hence the cross-day flag below.
    const std::string paid = bank.line("2026-03-10", "-800.00");
    const json matched = bank.acted(paid, "match", {{"entry_id", rent}, {"note", " rent March "}});
    EXPECT_EQ(matched["status"], "matched");
    EXPECT_EQ(matched["matched_entry_id"], rent);
    EXPECT_EQ(matched["matched_entry_ids"], json::array({rent}));
    EXPECT_EQ(matched["match_count"], 1);
    EXPECT_EQ(matched["cross_day_match"], true);
    // The note was sent with blanks around it and is stored trimmed.
    EXPECT_EQ(matched["note"], "rent March");
    EXPECT_EQ(matched["matched_entries"][0]["posting_date"], "2026-03-02");
    // The answer to the action is compared as a whole with a later read, so the two must build the
    // line in the same way.
    EXPECT_EQ(bank.read_line(paid), matched);

    // Date and amount equal those of the first line. The window and amount checks would pass,
    // which leaves the earlier match as the reason to refuse.
    const std::string twice = bank.line("2026-03-10", "-800.00");
    expect_error(bank.act(twice, "match", {{"entry_id", rent}}), 409, "ENTRY_ALREADY_MATCHED",
                 "the selected entry is already matched to another statement line for this account");

    // An entry 14 days from the statement date may be matched, 15 days may not.
    const std::string fee = bank.post("2026-03-02", bank.rent, bank.checking, "50.00");
    // From 03-02 to 03-17 is 15 days. The refusal leaves the entry free, so the next line can
    // still take it.
    expect_error(bank.act(bank.line("2026-03-17", "-50.00"), "match", {{"entry_id", fee}}), 400,
                 "ENTRY_DATE_MISMATCH",
                 "statement lines can only match entries posted within 14 days of the statement date", "entry_id");
    // From 02-16 to 03-02 is 14 days in 2026 (12 to the end of February, then 2). Here the line
    // comes before the entry, so the window reaches in both directions.
    EXPECT_EQ(bank.acted(bank.line("2026-02-16", "-50.00"), "match", {{"entry_id", fee}})["status"], "matched");

    const std::string supplies = bank.post("2026-03-05", bank.rent, bank.checking, "100.00");
    // The entry moves checking by -100.00 and the line says -100.01, so a single cent is enough to
    // refuse the match.
    const std::string cent_off = bank.line("2026-03-05", "-100.01");
    // The error names entry_ids although the request used entry_id, since the check is on the sum
    // of the whole set.
    expect_error(bank.act(cent_off, "match", {{"entry_id", supplies}}), 400, "ENTRY_AMOUNT_MISMATCH",
                 "statement lines can only match entry movement with the same signed amount", "entry_ids");
    EXPECT_EQ(bank.read_line(cent_off)["status"], "unmatched");

    // The remaining checks, in their order.
    const std::string draft = bank.book.create_drafts({entry_payload(
        "2026-03-05", "draft", {line_payload(bank.rent, "100.00", "0"), line_payload(bank.checking, "0", "100.00")})})[0];
    // Amount and date fit the line exactly, but the movement is on savings and the line is on
    // checking, so the account is what gets refused.
    const std::string on_savings = bank.post("2026-03-05", bank.rent, bank.savings, "100.01");
    // Each row breaks a different rule. An empty id in the list fails the request even though a
    // real id stands next to it, and a body that names no entry at all is a validation error, not
    // a match to nothing.
    const struct {
        json body;
        int status;
        const char* code;
    } refusals[] = {
        {{{"entry_id", "no-such-entry"}}, 404, "ENTRY_NOT_FOUND"},
        {{{"entry_id", draft}}, 400, "ENTRY_NOT_POSTED"},
        {{{"entry_id", on_savings}}, 400, "ACCOUNT_MISMATCH"},
        {{{"entry_ids", json::array({supplies, ""})}}, 400, "VALIDATION_FAILED"},
        {json::object(), 400, "VALIDATION_FAILED"},
    };
    // The same line is used for each attempt. It has to stay unmatched throughout, or the
    // successful match further down would be refused.
    for (const auto& refusal : refusals) {
        const ClientResponse response = bank.act(cent_off, "match", refusal.body);
        EXPECT_EQ(response.status, refusal.status) << refusal.body.dump() << response.body;
        EXPECT_EQ(error_code_of(response), refusal.code) << refusal.body.dump();
    }

    // Two entries whose movements add up to the line: no single matched entry.
    const std::string part = bank.post("2026-03-06", bank.rent, bank.checking, "0.01");
    // `part` is named by both keys and counts once. The movements -100.00 and -0.01 add up to
    // -100.01; counted twice, the sum would be -100.02 and the match would fail.
    const json both = bank.acted(cent_off, "match", {{"entry_id", part}, {"entry_ids", json::array({supplies, part})}});
    EXPECT_EQ(both["match_count"], 2);
    // The single id is null for a match of several entries, so a reader has to use
    // matched_entry_ids in that case.
    EXPECT_TRUE(both["matched_entry_id"].is_null());
    EXPECT_EQ(bank.audit_actions(paid), BankBook::sorted({"create", "match"}));
}

TEST(StatementLineRoutesE2E, CreationValidatesThePayloadAndMayMatchAtOnce) {
    BankBook bank;
    // The refund debits the card. A card's movement is read as credit less debit, so this is 0 -
    // 45.00 = -45.00, the sign the statement line has to carry.
    const std::string deposit = bank.post("2026-05-04", bank.card, bank.rent, "45.00");  // a refund on the card
    // The amount is rounded to cents before it is compared: -45.004 becomes -45.00 and so equals
    // the entry's movement. The currency is put in upper case, and the status is trimmed and put
    // in lower case.
    const json line = body_of(bank.create_line({{"account_id", bank.card},
                                                {"statement_date", "2026-05-04"},
                                                {"amount", "-45.004"},
                                                {"currency", "usd"},
                                                {"status", " Matched "},
                                                {"entry_ids", json::array({deposit})}}));
    EXPECT_EQ(line["amount"], "-45.00");
    EXPECT_EQ(line["currency"], "USD");
    EXPECT_EQ(line["status"], "matched");
    EXPECT_EQ(line["account_label"], "2100 \u00b7 Company Card");
    // Line and match are written with one timestamp, so a line created as matched shows no gap
    // between the two.
    EXPECT_EQ(line["matched_at"], line["created_at"]);
    EXPECT_EQ(line["cross_day_match"], false);

    // No exception_kind is sent, so the kind falls back to the name of the status, and the review
    // time is the creation time.
    const json reviewed = body_of(bank.create_line({{"statement_date", "2026-05-04"}, {"amount", "20"},
                                                    {"status", "reviewed_exception"}}));
    EXPECT_EQ(reviewed["exception_kind"], "reviewed_exception");
    EXPECT_EQ(reviewed["reviewed_at"], reviewed["created_at"]);

    // The messages and field names are part of the contract and are compared in full. A date needs
    // two-digit months and a year other than 0000, and an amount has to be a string, so the number
    // 12 counts as missing. For exception_kind the presence of the key decides, so even null is
    // refused when the line is ignored.
    const struct {
        json fields;
        int status;
        const char* code;
        const char* message;
        const char* field;
    } refusals[] = {
        {{{"statement_date", "2026-5-04"}, {"amount", "1"}}, 400, "VALIDATION_FAILED", "invalid date", "statement_date"},
        {{{"statement_date", "0000-05-04"}, {"amount", "1"}}, 400, "VALIDATION_FAILED", "invalid date", "statement_date"},
        {{{"statement_date", "2026-05-04"}, {"amount", "0.00"}}, 400, "VALIDATION_FAILED", "must not be zero", "amount"},
        {{{"statement_date", "2026-05-04"}, {"amount", 12}}, 400, "VALIDATION_FAILED", "amount is required", "amount"},
        {{{"statement_date", "2026-05-04"}, {"amount", "1"}, {"account_id", bank.rent}}, 400, "BANK_ACCOUNT_REQUIRED",
         "account_id must reference an active bank/debit or credit card statement account", "account_id"},
        {{{"statement_date", "2026-05-04"}, {"amount", "1"}, {"status", "matched"}}, 400, "VALIDATION_FAILED",
         "entry_id, entry_ids, or matched_entry_id is required when status is matched", "entry_id"},
        {{{"statement_date", "2026-05-04"}, {"amount", "1"}, {"matched_entry_id", deposit}}, 400, "VALIDATION_FAILED",
         "entry_id, entry_ids, and matched_entry_id are only allowed when status is matched", "entry_id"},
        {{{"statement_date", "2026-05-04"}, {"amount", "1"}, {"status", "ignored"}, {"exception_kind", nullptr}}, 400,
         "VALIDATION_FAILED", "exception_kind is only allowed when status is reviewed_exception", "exception_kind"},
        {{{"statement_date", "2026-05-04"}, {"amount", "1"}, {"status", "open"}}, 400, "VALIDATION_FAILED",
         "status has an unsupported value", "status"},
    };
    for (const auto& refusal : refusals)
        expect_error(bank.create_line(refusal.fields), refusal.status, refusal.code, refusal.message, refusal.field);
    // An unknown account answers 404, while the rent account in the table above exists but is no
    // statement account and answers 400.
    expect_error(bank.create_line({{"statement_date", "2026-05-04"}, {"amount", "1"}, {"account_id", "nope"}}), 404,
                 "ACCOUNT_NOT_FOUND", "account not found");
    // A match naming an entry the book does not hold is refused before the line is written.
    const int64_t lines_before = bank.book.get_ok("/bank-lines")["page"]["total_count"].get<int64_t>();
    // Either key may name the entry on creation, and both must reach the same lookup.
    for (const char* key : {"entry_id", "matched_entry_id"})
        expect_error(bank.create_line({{"statement_date", "2026-05-04"}, {"amount", "1"}, {"status", "matched"},
                                       {key, "00000000-0000-4000-8000-000000000000"}}),
                     404, "ENTRY_NOT_FOUND", "entry not found");
    EXPECT_EQ(bank.book.get_ok("/bank-lines")["page"]["total_count"], lines_before);
}

TEST(StatementLineRoutesE2E, ReviewActionsMoveTheStatusOverwriteTheNoteAndAuditEachStep) {
    BankBook bank;
    const std::string id = bank.line("2026-06-01", "12.30");
    // A note of blanks counts as no note, and ignoring a line requires one.
    expect_error(bank.act(id, "ignore", {{"note", "  "}}), 400, "VALIDATION_FAILED", "note is required", "note");
    EXPECT_EQ(bank.acted(id, "ignore", {{"note", "bank fee refund"}})["status"], "ignored");
    // The line's status is checked before the body. The unsupported kind goes unreported here, and
    // the same body gets a 400 further down, once the line is unmatched again.
    expect_error(bank.act(id, "review-exception", {{"note", "x"}, {"exception_kind", "bogus"}}), 409,
                 "BANK_LINE_REVIEW_EXCEPTION_NOT_ALLOWED",
                 "ignored lines must be restored before they can be reviewed as exceptions");
    expect_error(bank.act(id, "unreview", json::object()), 409, "BANK_LINE_UNREVIEW_NOT_ALLOWED",
                 "only reviewed exception lines can be restored");
    // Sent without a note, the action empties the one written by ignore and does not keep it.
    const json restored = bank.acted(id, "unignore", json::object());
    EXPECT_EQ(restored["status"], "unmatched");
    EXPECT_TRUE(restored["note"].is_null());

    expect_error(bank.act(id, "review-exception", {{"note", "x"}, {"exception_kind", "bogus"}}), 400,
                 "VALIDATION_FAILED", "exception_kind has an unsupported value", "exception_kind");
    // The kind is trimmed and lower-cased before it is compared with the supported values.
    const json reviewed =
        bank.acted(id, "review-exception", {{"note", "clears next week"}, {"exception_kind", " Timing_Difference "}});
    EXPECT_EQ(reviewed["status"], "reviewed_exception");
    EXPECT_EQ(reviewed["exception_kind"], "timing_difference");
    EXPECT_EQ(reviewed["reviewed_at"], reviewed["updated_at"]);
    // A reviewed line goes back by unreview. Each undo action accepts just the status it belongs
    // to, as the refused unreview of the ignored line also shows.
    expect_error(bank.act(id, "unmatch", json::object()), 409, "BANK_LINE_UNMATCH_NOT_ALLOWED",
                 "only matched lines can be restored to unmatched review");
    // Unreview clears the kind and the review time, and the note it brings replaces "clears next
    // week".
    const json back = bank.acted(id, "unreview", {{"note", "cleared"}});
    EXPECT_EQ(back["status"], "unmatched");
    EXPECT_TRUE(back["exception_kind"].is_null());
    EXPECT_TRUE(back["reviewed_at"].is_null());
    EXPECT_EQ(back["note"], "cleared");

    // A matched line loses its links on unmatch.
    const std::string entry = bank.post("2026-06-01", bank.checking, bank.sales, "12.30");
    bank.acted(id, "match", {{"entry_id", entry}});
    // Returns the line as it stands afterwards: no entries and no match time. The status is
    // unmatched again, so the line could be matched anew.
    const json unmatched = bank.acted(id, "unmatch", json::object());
    EXPECT_EQ(unmatched["match_count"], 0);
    EXPECT_TRUE(unmatched["matched_at"].is_null());
    // Seven successful steps give seven audit rows. The refused attempts in between must leave
    // none.
    EXPECT_EQ(bank.audit_actions(id), BankBook::sorted({"create", "ignore", "unignore", "review_exception",
                                                                "unreview", "match", "unmatch"}));
}

TEST(StatementLineRoutesE2E, TheActionRouteRefusesUnknownActionsBeforeTheFrame) {
    BankBook bank;
    const std::string id = bank.line("2026-06-01", "5.00");
    // The targets are an id without an action, an action in the wrong case, an unknown action and
    // a word without a colon. The last argument "-" sends no idempotency key, so a 404 here shows
    // that the action name is checked before the key.
    for (const std::string& target : {id, id + ":MATCH", id + ":archive", std::string("abc")})
        expect_error(call("POST", bank.book.base() + "/bank-lines/" + target, bank.book.token(), "{}", "-"), 404,
                     "BANK_LINE_ACTION_NOT_FOUND", "bank statement line action not found");
    // With a known action the same call without a key gets past the name check and fails on the
    // missing header instead. The empty body is not reported, although ignore needs a note.
    expect_error(call("POST", bank.book.base() + "/bank-lines/" + id + ":ignore", bank.book.token(), "{}", "-"), 400,
                 "VALIDATION_FAILED", "Idempotency-Key header is required", "headers.Idempotency-Key");
    // The path ends in a:b:unmatch. The answer speaks of the line and not of the action, so the
    // split is made at the last colon and "a:b" is taken as the line id.
    expect_error(bank.act("a:b", "unmatch", json::object()), 404, "BANK_LINE_NOT_FOUND",
                 "bank statement line not found");
    // A read knows no actions. The whole text, colon included, is taken as the line id and is not
    // found.
    expect_error(bank.book.get("/bank-lines/" + id + ":match"), 404, "BANK_LINE_NOT_FOUND",
                 "bank statement line not found");

    // A replayed action answers the first answer and writes nothing more.
    const json body = {{"note", "duplicate import"}};
    // The key contains the line id, so it stays distinct from keys used for other lines.
    const ClientResponse first = call_json("POST", bank.book.base() + "/bank-lines/" + id + ":ignore",
                                           bank.book.token(), body, "ignore-once-" + id);
    // Undoes the ignore between the two calls. If the replay ran the action again, the line would
    // end up ignored, and the last check would notice.
    bank.acted(id, "unignore", json::object());
    const ClientResponse again = call_json("POST", bank.book.base() + "/bank-lines/" + id + ":ignore",
                                           bank.book.token(), body, "ignore-once-" + id);
    EXPECT_EQ(again.status, 200);
    // The stored answer comes back byte for byte. It still says ignored although the line has
    // moved on since.
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(bank.read_line(id)["status"], "unmatched");
}

TEST(StatementLineRoutesE2E, TheListPagesByKeysetInEveryOrderAndFilters) {
    BankBook bank;
    std::vector<std::string> ids;
    // -5.00 and 20.00 occur twice, and the seven lines share a date and a status. Many sort values
    // are therefore equal across page borders, and a cursor holding the sort value alone would
    // skip or repeat lines.
    const char* amounts[] = {"-100.00", "-5.00", "20.00", "100.00", "20.00", "-5.00", "7.50"};
    for (const char* amount : amounts) ids.push_back(bank.line("2026-07-01", amount));
    bank.line("2026-07-02", "1.00", bank.savings);

    for (const std::string sort : {"created_at", "amount", "status", "statement_date", "account_label"}) {
        for (const std::string dir : {"asc", "desc"}) {
            std::vector<std::string> seen;
            std::string cursor;
            // Eight lines at two a page need four pages. The bound of ten ends the loop if a
            // cursor fails to advance, and the counts below then report it.
            for (int page = 0; page < 10; ++page) {
                std::string query = "/bank-lines?limit=2&sort_by=" + sort + "&sort_dir=" + dir;
                if (!cursor.empty()) query += "&cursor=" + cursor;
                const json body = bank.book.get_ok(query);
                // The total must stay at 8 on later pages too, so it may not shrink as the cursor
                // moves on.
                EXPECT_EQ(body["page"]["total_count"], 8);
                for (const json& item : body["items"]) seen.push_back(item["id"]);
                if (body["page"]["next_cursor"].is_null()) break;
                cursor = body["page"]["next_cursor"];
            }
            // Eight ids seen and eight distinct ones together mean that no line was skipped and
            // none was returned twice.
            EXPECT_EQ(seen.size(), 8u) << sort << " " << dir;
            EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 8u) << sort << " " << dir;
        }
    }
    // The column name is accepted in upper case, and without sort_dir the order is ascending.
    // Amounts sort as numbers: as text, "100.00" would come before "20.00" and "7.50" after both.
    // The account filter drops the 1.00 on savings.
    const json by_amount = bank.book.get_ok("/bank-lines?sort_by=AMOUNT&account_id=" + bank.checking);
    std::vector<std::string> in_order;
    for (const json& item : by_amount["items"]) in_order.push_back(item["amount"]);
    EXPECT_EQ(in_order, (std::vector<std::string>{"-100.00", "-5.00", "-5.00", "7.50", "20.00", "20.00", "100.00"}));

    bank.acted(ids[2], "ignore", {{"note", "dup"}});
    // The filter value arrives as " Ignored " and is trimmed and lower-cased before use.
    const json ignored = bank.book.get_ok("/bank-lines?status=%20Ignored%20");
    ASSERT_EQ(ignored["items"].size(), 1u);
    EXPECT_EQ(ignored["items"][0]["id"], ids[2]);
    // The search matches part of the amount's text, so 7.5 finds the line of 7.50.
    EXPECT_EQ(bank.book.get_ok("/bank-lines?search=7.5")["items"].size(), 1u);
    expect_error(bank.book.get("/bank-lines?status=open"), 400, "VALIDATION_FAILED",
                 "status must be unmatched, matched, ignored, or reviewed_exception", "status");
    // A filter on an account that cannot have statement lines is an error, not an empty list.
    expect_error(bank.book.get("/bank-lines?account_id=" + bank.rent), 400, "VALIDATION_FAILED",
                 "account_id must reference a statement account", "account_id");
    expect_error(bank.book.get("/bank-lines?sort_by=account_id"), 400, "VALIDATION_FAILED",
                 "sort_by must be one of created_at, updated_at, statement_date, account_label, account_code, "
                 "account_name, description, source, reference, status, amount",
                 "sort_by");
}

TEST(StatementLineRoutesE2E, ReconciliationFiguresAndStatus) {
    BankBook bank;
    bank.post("2026-04-01", bank.savings, bank.capital, "1000.00");
    const std::string rent = bank.post("2026-04-03", bank.rent, bank.savings, "200.00");
    // A matched line is already in the ledger, so it is counted but changes neither the adjustment
    // nor the difference.
    bank.acted(bank.line("2026-04-03", "-200.00", bank.savings), "match", {{"entry_id", rent}});
    const std::string deposit = bank.line("2026-04-05", "300.00", bank.savings);
    // A reviewed exception is reported with its own count and amount and is not taken out of the
    // ending balance. That is why the difference in the first run is exactly this -25.00.
    bank.acted(bank.line("2026-04-06", "-25.00", bank.savings), "review-exception",
               {{"note", "fee charged in May"}, {"exception_kind", "timing_difference"}});
    bank.line("2026-05-01", "999.00", bank.savings);  // after the statement date

    // Ledger 1000 - 200 = 800; ending 1075; adjusted 1075 - 300 = 775; difference -25.
    const json open = body_of(bank.reconcile(bank.savings, {{"statement_ending_balance", 1075}}));
    EXPECT_EQ(open["ledger_balance"], "800.00");
    EXPECT_EQ(open["statement_ending_balance"], "1075.00");
    EXPECT_EQ(open["adjusted_statement_balance"], "775.00");
    EXPECT_EQ(open["difference"], "-25.00");
    EXPECT_EQ(open["matched_count"], 1);
    EXPECT_EQ(open["unmatched_count"], 1);
    EXPECT_EQ(open["reviewed_exception_count"], 1);
    EXPECT_EQ(open["reviewed_exception_amount"], "-25.00");
    EXPECT_EQ(open["status"], "open");
    EXPECT_TRUE(open["completed_at"].is_null());
    // The run is stored with its figures, and reading it by id returns the same object as creating
    // it did.
    EXPECT_EQ(bank.book.get_ok("/reconciliations/" + open["id"].get<std::string>()), open);

    // Posting the sale raises the ledger to 1100.00, and the match removes the last unmatched line
    // up to the statement date. Adjusted and ending balance are then equal.
    const std::string sale = bank.post("2026-04-05", bank.savings, bank.sales, "300.00");
    bank.acted(deposit, "match", {{"entry_id", sale}});
    const json completed = body_of(bank.reconcile(bank.savings, {{"statement_ending_balance", "1100.00"}}));
    EXPECT_EQ(completed["ledger_balance"], "1100.00");
    EXPECT_EQ(completed["difference"], "0.00");
    // The reviewed exception is still there, but it does not keep the run open: a difference of
    // zero with nothing unmatched is enough here.
    EXPECT_EQ(completed["status"], "completed");
    EXPECT_EQ(completed["completed_at"], completed["created_at"]);
    // 1099.99 - 1100.00 = -0.01. There is no tolerance, so a cent keeps the run open.
    const json short_by_a_cent = body_of(bank.reconcile(bank.savings, {{"statement_ending_balance", "1099.99"}}));
    EXPECT_EQ(short_by_a_cent["difference"], "-0.01");
    EXPECT_EQ(short_by_a_cent["status"], "open");
    // Without an ending balance the run works one out itself. With nothing left unmatched, that is
    // the ledger's 1100.00. A note of blanks is stored as null.
    const json derived = body_of(bank.reconcile(bank.savings, {{"note", "   "}}));
    EXPECT_EQ(derived["statement_ending_balance"], "1100.00");
    EXPECT_TRUE(derived["note"].is_null());

    // A card's balance reads in the card's own sign.
    bank.post("2026-04-10", bank.rent, bank.card, "80.00");
    EXPECT_EQ(body_of(bank.reconcile(bank.card, json::object()))["ledger_balance"], "80.00");

    // Four runs were stored for savings; the card's run is filtered out. The order is numeric,
    // since as text "-0.01" would come before "-25.00".
    const json list = bank.book.get_ok("/reconciliations?account_id=" + bank.savings + "&sort_by=difference&sort_dir=asc");
    ASSERT_EQ(list["items"].size(), 4u);
    EXPECT_EQ(list["items"][0]["difference"], "-25.00");
    expect_error(bank.reconcile(bank.savings, {{"statement_date", "0000-04-30"}, {"statement_ending_balance", 1}}), 400,
                 "VALIDATION_FAILED", "invalid date", "statement_date");
    expect_error(bank.reconcile(bank.rent, json::object()), 400, "BANK_ACCOUNT_REQUIRED",
                 "account_id must reference an active bank/debit or credit card statement account", "account_id");
    expect_error(bank.book.get("/reconciliations/nope"), 404, "RECONCILIATION_NOT_FOUND", "reconciliation not found");
    const std::string reader = create_api_token("bookkeeper", "bank-reader");
    // The account id in the body is real, but the book in the path does not exist, and that alone
    // decides the answer.
    const ClientResponse forbidden = call_json("POST", "/v1/books/no-such-book/reconciliations", reader,
                                               {{"account_id", bank.savings}, {"statement_date", "2026-04-30"}});
    EXPECT_EQ(forbidden.status, 404) << forbidden.body;
}

TEST(StatementLineRoutesE2E, ReconciliationSumsAmountsOtherClientsWroteInAnyDecimalForm) {
    BankBook bank;
    const std::string base_line = bank.line("2026-04-02", "100.00", bank.savings);
    // Lines another SQLite client wrote with other scales and signs, beside the service's own.
    const auto db = open_shared_database();
    // Supplies the book id and a timestamp in the service's own format for the inserted rows.
    const json kept = bank.read_line(base_line);
    for (const char* amount : {"12.5", "-0.005", "+3", ".25"})
        db->prepare(R"(
            INSERT INTO bank_statement_lines (id, book_id, account_id, statement_date, amount, currency, description,
                                              source, status, created_at, updated_at)
            VALUES (lower(hex(randomblob(16))), ?1, ?2, '2026-04-03', ?3, 'USD', 'imported', 'other', 'unmatched',
                    ?4, ?4))")
            .bind_all(kept["book_id"].get<std::string>(), bank.savings, amount, kept["created_at"].get<std::string>())
            .run();
    // 100.00 + 12.5 - 0.005 + 3 + 0.25 = 115.745, rounded once: 115.75.
    const json run = body_of(bank.reconcile(bank.savings, {{"statement_ending_balance", "115.75"}}));
    EXPECT_EQ(run["unmatched_count"], 5);
    EXPECT_EQ(run["adjusted_statement_balance"], "0.00");
    // Nothing was posted to savings, so the ledger stands at zero and the difference is the
    // adjusted balance itself.
    EXPECT_EQ(run["difference"], "0.00");
}

TEST(StatementLineRoutesE2E, AJournalReversalUnmatchesTheLineAndKeepsItsNote) {
    BankBook bank;
    const std::string entry = bank.post("2026-08-03", bank.checking, bank.sales, "150.00");
    const std::string id = bank.line("2026-08-04", "150.00");
    bank.acted(id, "match", {{"entry_id", entry}, {"note", "cash sale"}});
    // The reversal goes to the journal and does not mention the line; the unmatch has to follow
    // from it.
    bank.book.reverse(entry, "2026-08-10");
    const json line = bank.read_line(id);
    EXPECT_EQ(line["status"], "unmatched");
    EXPECT_EQ(line["match_count"], 0);
    EXPECT_TRUE(line["matched_at"].is_null());
    // This differs from an unignore without a note, which empties the field.
    EXPECT_EQ(line["note"], "cash sale");
    // The line's own trail shows the release, although no bank line action was called for it.
    EXPECT_EQ(bank.audit_actions(id), BankBook::sorted({"create", "match", "unmatch"}));
}

TEST(StatementLineRoutesE2E, AnInvoiceReplacementCarriesTheMatchOverWhenItStillFits) {
    BankBook bank;
    const std::string customer =
        post_created(bank.book.base() + "/customers", bank.book.token(), {{"name", "Walk-in"}})["id"];
    // An invoice settled on the spot: its control account is the checking account.
    auto invoice_payload = [&](const std::string& amount) {
        return json{{"customer_id", customer},
                    {"issue_date", "2026-09-01"},
                    {"due_date", "2026-09-01"},
                    {"currency", "USD"},
                    {"ar_account_id", bank.checking},
                    {"lines", json::array({{{"description", "Service"}, {"amount_total", amount}}})}};
    };
    const json invoice = post_created(bank.book.base() + "/invoices", bank.book.token(), invoice_payload("60.00"));
    const std::string kept = bank.line("2026-09-02", "60.00");
    bank.acted(kept, "match", {{"entry_id", invoice["journal_entry_id"]}});

    // Replaces the invoice with one line of the given amount, posted on 2026-09-05. That is 3 days
    // after the statement line's date, so the window is met and the amount alone decides whether
    // the match carries over.
    auto replace = [&](const std::string& id, const std::string& amount) {
        const ClientResponse response =
            call_json("POST", bank.book.base() + "/invoices/" + id + ":replace", bank.book.token(),
                      {{"lines", json::array({{{"description", "Service"}, {"amount_total", amount}}})},
                       {"posting_date", "2026-09-05"}});
        EXPECT_EQ(response.status, 200) << response.body;
        return body_of(response);
    };
    const json same = replace(invoice["id"], "60.00");
    const json carried = bank.read_line(kept);
    EXPECT_EQ(carried["status"], "matched");
    // The match must point at the entry from the replace answer and not at the one it was first
    // made to.
    EXPECT_EQ(carried["matched_entry_id"], same["journal_entry_id"]);
    // Carrying over is done in two steps: the line is released from the old entry and then matched
    // to the new one, and each step leaves its own row.
    EXPECT_EQ(bank.audit_actions(kept), BankBook::sorted({"create", "match", "unmatch", "rematch"}));

    // The invoice keeps its id through a replacement, so the same id can be used again. The new
    // entry moves 65.00 against a line of 60.00, so the match cannot follow.
    const json changed = replace(invoice["id"], "65.00");
    const json left = bank.read_line(kept);
    EXPECT_EQ(left["status"], "unmatched");
    EXPECT_EQ(left["match_count"], 0);
    // A second unmatch without a rematch after it. The comparison keeps duplicates, so one unmatch
    // would not be enough.
    EXPECT_EQ(bank.audit_actions(kept),
              BankBook::sorted({"create", "match", "unmatch", "rematch", "unmatch"}));
}

TEST(StatementLineRoutesE2E, AccountActivityListsStatementLinesWithTheirSignedMovementAndStatus) {
    BankBook bank;
    const std::string in = bank.post("2026-10-01", bank.checking, bank.capital, "50.00");
    bank.post("2026-10-02", bank.rent, bank.checking, "20.00");
    // The card is credited, and its movement reads as +50.00: a charge is positive on a card,
    // while money spent from checking in the entry before is negative.
    bank.post("2026-10-03", bank.rent, bank.card, "50.00");
    const std::string gone = bank.post("2026-10-04", bank.savings, bank.sales, "9.00");
    bank.book.reverse(gone, "2026-10-05");

    // Without an account filter the list covers the statement accounts together. The capital, rent
    // and sales sides of the same entries must not show up.
    const json all = bank.book.get_ok("/bank-account-activity");
    std::vector<std::string> rows;
    for (const json& item : all["items"])
        rows.push_back(item["posting_date"].get<std::string>() + " " + item["account_code"].get<std::string>() + " " +
                       item["movement"].get<std::string>() + " " + item["status"].get<std::string>());
    // Newest first; the reversed entry stays beside its reversal, each with its status.
    EXPECT_EQ(rows, (std::vector<std::string>{"2026-10-05 1020 -9.00 posted", "2026-10-04 1020 9.00 reversed",
                                              "2026-10-03 2100 50.00 posted", "2026-10-02 1010 -20.00 posted",
                                              "2026-10-01 1010 50.00 posted"}));
    // Both bounds are inclusive, so a window of a single day still finds that day's entry.
    const json one = bank.book.get_ok("/bank-account-activity?account_id=" + bank.checking +
                                      "&date_from=2026-10-01&date_to=2026-10-01");
    ASSERT_EQ(one["items"].size(), 1u);
    EXPECT_EQ(one["page"]["total_count"], 1);
    EXPECT_EQ(all["page"]["total_count"], 5);
    // A row's id is the entry id, a colon and the line number. It is 1 because post() writes the
    // debit first.
    EXPECT_EQ(one["items"][0]["id"], in + ":1");
    EXPECT_EQ(one["items"][0]["line_no"], 1);
    // The sort name is trimmed and lower-cased. Among 50.00, -20.00, 50.00, 9.00 and -9.00 the
    // smallest signed value is -20.00, so the sign takes part in the order.
    EXPECT_EQ(bank.book.get_ok("/bank-account-activity?sort_by=%20Movement%20&sort_dir=asc")["items"][0]["movement"],
              "-20.00");
    expect_error(bank.book.get("/bank-account-activity?date_from=2026-10-02&date_to=2026-10-01"), 400,
                 "VALIDATION_FAILED", "date_to must be on or after date_from", "date_to");
    expect_error(bank.book.get("/bank-account-activity?account_id=" + bank.rent), 400, "VALIDATION_FAILED",
                 "account_id must reference a statement account", "account_id");
    // Statement lines may be sorted by description, activity may not; the two lists have their own
    // sets of sort names.
    expect_error(bank.book.get("/bank-account-activity?sort_by=description"), 400, "VALIDATION_FAILED",
                 "sort_by must be one of posting_date, document_label, account_label, source_type, movement, "
                 "source_ref, created_at",
                 "sort_by");

    // Pages of one line, with lines sharing a posting date, follow the whole list in both directions.
    bank.post("2026-10-02", bank.checking, bank.savings, "7.00");
    bank.post("2026-10-02", bank.card, bank.checking, "3.00");
    for (const char* dir : {"desc", "asc"}) {
        // Adds the direction to failure messages, since the checks inside the loop are the same
        // for both.
        SCOPED_TRACE(dir);
        const std::string query = std::string("/bank-account-activity?sort_dir=") + dir;
        const json listed = bank.book.get_ok(query);
        std::vector<json> whole;
        for (const json& item : listed["items"]) whole.push_back(item["id"]);
        ASSERT_EQ(whole.size(), 9u);
        EXPECT_EQ(listed["page"]["total_count"], 9);
        std::vector<json> walked;
        std::string cursor;
        // Nine pages of one row are expected. The limit of 20 stops the walk if has_more never
        // turns false.
        for (int guard = 0; guard < 20; ++guard) {
            const json page = bank.book.get_ok(query + "&limit=1" + (cursor.empty() ? "" : "&cursor=" + cursor));
            for (const json& item : page["items"]) walked.push_back(item["id"]);
            if (!page["page"]["has_more"].get<bool>()) break;
            cursor = page["page"]["next_cursor"].get<std::string>();
        }
        // Compares the order as well as the content, so rows of one date that change places
        // between pages fail too.
        EXPECT_EQ(walked, whole);
    }
}

// The activity of one account adds up to its ledger balance over the same window: reversed
// entries and their reversals both listed, foreign amounts beside their functional ones.
TEST(StatementLineRoutesE2E, AccountActivityAddsUpToTheLedger) {
    BankBook bank;
    bank.post("2026-10-01", bank.checking, bank.capital, "500.00");
    const std::string gone = bank.post("2026-10-02", bank.rent, bank.checking, "75.00");
    // The reversal is an entry of its own that moves checking by +75.00, so the pair cancels out
    // just when both rows are listed.
    bank.book.reverse(gone, "2026-10-03");
    bank.post("2026-10-04", bank.rent, bank.checking, "60.00");
    // EUR 100.00 at a rate of 1.1 is 110.00 in the book's currency, which makes the two sums below
    // differ.
    bank.book.post({entry_payload("2026-10-05", "euro rent",
                                  {line_payload(bank.rent, "100.00", "0", "EUR", "1.1"),
                                   line_payload(bank.checking, "0", "100.00", "EUR", "1.1")})});

    const json activity = bank.book.get_ok("/bank-account-activity?account_id=" + bank.checking);
    // One sum takes the amounts in each entry's own currency, the other the converted ones. The
    // converted sum is the one that has to agree with the ledger.
    Decimal functional, source;
    std::vector<std::string> statuses;
    for (const json& item : activity["items"]) {
        functional += *Decimal::parse(item["movement_functional"].get<std::string>());
        source += *Decimal::parse(item["movement"].get<std::string>());
        statuses.push_back(item["status"]);
    }
    // Newest first: the euro rent, the 60.00 rent, the reversal, the reversed entry, then the
    // capital. The reversal itself counts as posted; the status "reversed" belongs to the entry it
    // undoes.
    EXPECT_EQ(statuses, (std::vector<std::string>{"posted", "posted", "posted", "reversed", "posted"}));
    EXPECT_EQ(activity["items"][0]["movement"], "-100.00");
    EXPECT_EQ(activity["items"][0]["movement_functional"], "-110.00");
    // 500.00 in, 75.00 out and back, 60.00 and EUR 100.00 at 1.1 out.
    EXPECT_EQ(functional.to_fixed(2), "330.00");
    // 500.00 - 60.00 - 100.00 = 340.00 adds euros to dollars, so it is 10.00 away from the ledger,
    // the difference made by the rate.
    EXPECT_EQ(source.to_fixed(2), "340.00");
    std::map<std::string, std::string> nets;
    const json trial = bank.book.get_ok("/reports/trial-balance?as_of=2026-12-31");
    // The TOTAL row is no account and is left out of the map.
    for (const json& row : trial["rows"])
        if (row["code"] != "TOTAL") nets[row["code"].get<std::string>()] = row["net"].get<std::string>();
    EXPECT_EQ(nets["1010"], "330.00");
    // The other side of the same entries: 75.00 - 75.00 + 60.00 + 110.00 = 170.00.
    EXPECT_EQ(nets["6000"], "170.00");
}

TEST(StatementLineRoutesE2E, ALineWithoutItsTransactionCreatesItAndIsMatchedToIt) {
    BankBook bank;
    const std::string deposit = bank.line("2026-11-02", "25.00");
    // Answers with the new entry and not with the line, so the match is checked by a separate read
    // below. No posting date is sent, and the statement date is used.
    const json entry = bank.acted(deposit, "create-entry", {{"offset_account_id", bank.sales}, {"note", "interest"}});
    EXPECT_EQ(entry["status"], "posted");
    EXPECT_EQ(entry["posting_date"], "2026-11-02");
    EXPECT_EQ(entry["source_type"], "bank_line");
    EXPECT_EQ(entry["source_ref"], "bank-line:" + deposit);
    ASSERT_EQ(entry["lines"].size(), 2u);
    // Money in debits the statement account, and the offset account takes the credit.
    EXPECT_EQ(entry["lines"][0]["account_id"], bank.checking);
    EXPECT_EQ(entry["lines"][0]["debit_source"], "25.00");
    EXPECT_EQ(entry["lines"][1]["account_id"], bank.sales);
    EXPECT_EQ(entry["lines"][1]["credit_source"], "25.00");
    // Creating the entry and matching it are one request; the line needs no match call afterwards,
    // and the note goes onto the line.
    const json matched = bank.read_line(deposit);
    EXPECT_EQ(matched["status"], "matched");
    EXPECT_EQ(matched["matched_entry_id"], entry["id"]);
    EXPECT_EQ(matched["note"], "interest");
    // The line is now matched, so a repeated request cannot book the same deposit twice.
    expect_error(bank.act(deposit, "create-entry", {{"offset_account_id", bank.sales}}), 409,
                 "BANK_LINE_CREATE_NOT_ALLOWED", "only unmatched statement lines can create missing transactions");

    // A card payment debits the card; dates and accounts are checked before anything posts.
    const std::string card_payment = bank.line("2026-11-02", "-40.00", bank.card);
    expect_error(bank.act(card_payment, "create-entry", {{"offset_account_id", bank.card}}), 400,
                 "OFFSET_ACCOUNT_CONFLICT", "offset_account_id must differ from the statement account",
                 "offset_account_id");
    // 11-17 is 15 days after the statement date. The match window applies to the posting date
    // here, because the new entry could not be matched to its own line otherwise. 11-16 is day 14
    // and is accepted below.
    expect_error(bank.act(card_payment, "create-entry", {{"offset_account_id", bank.checking},
                                                         {"posting_date", "2026-11-17"}}),
                 400, "VALIDATION_FAILED",
                 "posting_date must fall within 14 days of the statement_date for automatic matching", "posting_date");
    const json paid = bank.acted(card_payment, "create-entry", {{"offset_account_id", bank.checking},
                                                                {"posting_date", "2026-11-16"}});
    // A negative card line lowers what is owed, so the card is debited and checking, the offset,
    // is credited.
    EXPECT_EQ(paid["lines"][0]["account_id"], bank.card);
    EXPECT_EQ(paid["lines"][1]["account_id"], bank.checking);
    // The transaction date follows the posting date that was sent and not the statement date.
    EXPECT_EQ(paid["transaction_date"], "2026-11-16");

    // Receipts come from money in on a bank account, payments from money out or card charges.
    const std::string customer =
        post_created(bank.book.base() + "/customers", bank.book.token(), {{"name", "Cash Customer"}})["id"];
    const std::string vendor =
        post_created(bank.book.base() + "/vendors", bank.book.token(), {{"name", "Card Vendor"}})["id"];
    // Both amounts are positive but mean opposite things: 310.00 is money into checking, while
    // 75.456 on the card is a charge. The routes therefore have to look at the kind of account as
    // well as the sign.
    const std::string money_in = bank.line("2026-11-03", "310.00");
    const std::string charge = bank.line("2026-11-03", "75.456", bank.card);
    // The line is refused for its account kind although the customer is valid, and it stays free
    // for the payment created from it below.
    expect_error(bank.act(charge, "create-receipt", {{"customer_id", customer}}), 400, "BANK_LINE_RECEIPT_NOT_ALLOWED",
                 "only positive bank/debit statement lines can create receipts", "line_id");
    expect_error(bank.act(money_in, "create-payment", {{"vendor_id", vendor}}), 400, "BANK_LINE_PAYMENT_NOT_ALLOWED",
                 "only bank outflows and credit-card charges can create payments", "line_id");
    expect_error(bank.act(money_in, "create-receipt", json::object()), 400, "VALIDATION_FAILED",
                 "customer_id is required", "customer_id");
    const json receipt = bank.acted(money_in, "create-receipt", {{"customer_id", customer}});
    EXPECT_EQ(receipt["amount_total"], "310.00");
    // The receipt has its own id; the line is matched to the journal entry behind it.
    EXPECT_EQ(bank.read_line(money_in)["matched_entry_id"], receipt["journal_entry_id"]);
    const json payment = bank.acted(charge, "create-payment", {{"vendor_id", vendor}});
    // 75.456 rounds to 75.46, and the payment has to use the same rounded amount as the line,
    // since a match allows no cent of difference.
    EXPECT_EQ(payment["amount_total"], "75.46");
    EXPECT_EQ(bank.read_line(charge)["matched_entry_id"], payment["journal_entry_id"]);
}

}  // namespace statement_line_routes_e2e
}  // namespace corvane::testing
