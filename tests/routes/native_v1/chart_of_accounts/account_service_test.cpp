// The account service against a real database: creation, default control accounts,
// figures, resolution of posting references, changes and activation.
#include "routes/native_v1/chart_of_accounts/account_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "routes/native_v1/request_frame/frame_fixture.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing::outcome;

// Gives each test its own database object with one company and two books, since GoogleTest builds
// a new fixture for every test. Tests reach a state either through create, which runs the service
// with its checks and audit, or through the insert helpers, which write rows directly. Headers are
// handed to the service calls that write.
class AccountServiceTest : public ::testing::Test {
protected:
    // The company is inserted before the books that refer to it. Book b1 is where the helpers work
    // by default; b2 is there to show that accounts, codes and sequences do not cross books.
    void SetUp() override {
        db.conn->exec(R"(
            INSERT INTO companies (id, name, created_at, updated_at) VALUES ('c1', 'Co', 't', 't');
            INSERT INTO books (id, company_id, code, name, status, created_at, updated_at)
            VALUES ('b1', 'c1', 'B1', 'Book', 'active', 't', 't'),
                   ('b2', 'c1', 'B2', 'Other book', 'active', 't', 't');)");
    }

    // Takes the full service path, so defaults are derived, roles are assigned and an audit row is
    // written. Use it when those effects matter to a test.
    json create(const json& payload, const std::string& book = "b1") {
        return create_account_from_payload(*db.conn, book, headers, payload);
    }

    // An account row written directly, for states the routes cannot reach in one step.
    void insert_account(const std::string& id, const std::string& code, const std::string& name,
                        const std::string& type, const std::string& normal_balance, const std::string& category,
                        const std::string& statement_kind = "none", const std::string& control_kind = "none",
                        int is_default = 0, const std::string& status = "active",
                        const std::string& updated_at = "2024-01-01T00:00:00.000Z") {
        // Values are stored as given, even when the roles do not fit the category or two accounts
        // are default for one kind. No audit row is written, so audit_rows counts service work
        // alone. ?11 fills both timestamps, which lets a test control the update order.
        auto stmt = db.conn->prepare(R"(
            INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category,
                                  statement_account_kind, control_account_kind, is_default_control_account,
                                  status, created_at, updated_at)
            VALUES (?1, 'b1', ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?11))");
        // The arguments are bound by position and must stay in the order of ?1 to ?11; nearly all
        // of them are strings, so a swap would not be caught by the compiler.
        stmt.bind_all(id, code, name, type, normal_balance, category, statement_kind, control_kind, is_default,
                      status, updated_at);
        stmt.run();
    }

    // One journal entry of the book with the given status and (account, debit, credit) lines.
    void insert_entry(const std::string& id, const std::string& status,
                      const std::vector<std::tuple<std::string, std::string, std::string>>& lines,
                      const std::string& book = "b1") {
        // The header row goes in before its lines, which refer to it by id. The dates and texts
        // are fixed because the tests vary the status, the book and the amounts.
        auto entry = db.conn->prepare(R"(
            INSERT INTO journal_entries (id, book_id, status, transaction_date, posting_date, source_ref,
                                         source_type, description, created_at, updated_at)
            VALUES (?1, ?2, ?3, '2024-01-15', '2024-01-15', 'ref', 'manual', 'test', 't', 't'))");
        entry.bind_all(id, book, status).run();
        int line_no = 0;
        for (const auto& [account, debit, credit] : lines) {
            // ?5 and ?6 are each used twice: at an exchange rate of 1 the amounts in source and
            // functional currency are equal.
            auto line = db.conn->prepare(R"(
                INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate,
                                           debit_source, credit_source, debit_functional, credit_functional)
                VALUES (?1, ?2, ?3, ?4, 'USD', '1', ?5, ?6, ?5, ?6))");
            // Counted up before use, so numbering starts at 1 and the lines of entry receipt get
            // the ids receipt-1 and receipt-2.
            ++line_no;
            line.bind_all(id + "-" + std::to_string(line_no), id, line_no, account, debit, credit).run();
        }
    }

    // The amount is fixed at 10, because the tests look at how many lines an account has and in
    // which status, not at sums.
    void insert_statement_line(const std::string& id, const std::string& account, const std::string& status) {
        auto stmt = db.conn->prepare(R"(
            INSERT INTO bank_statement_lines (id, book_id, account_id, statement_date, amount, currency,
                                              description, source, status, created_at, updated_at)
            VALUES (?1, 'b1', ?2, '2024-01-15', '10', 'USD', 'line', 'import', ?3, 't', 't'))");
        stmt.bind_all(id, account, status).run();
    }

    // Reads the stored flag, since a JSON answer taken earlier does not show that another account
    // has taken the flag since. An unknown id gives false as well.
    bool is_default(const std::string& id) {
        auto stmt = db.conn->prepare("SELECT is_default_control_account FROM accounts WHERE id = ?1");
        stmt.bind(1, id);
        return stmt.step() && stmt.column_int64(0) != 0;
    }

    // Counts over all accounts and books of the test database. COUNT yields one row even when
    // nothing matches, so the result of step needs no check.
    int64_t audit_rows(const std::string& action) {
        auto stmt = db.conn->prepare("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'account' AND action = ?1");
        stmt.bind(1, action);
        stmt.step();
        return stmt.column_int64(0);
    }

    testing::FrameDatabase db;
    HeaderList headers{{"X-Request-Id", "req-accounts"}};
};

// The base is taken by value, so the caller's object stays as it was. Keys in extra replace those
// of the same name.
json merged(json base, const json& extra) {
    base.update(extra);
    return base;
}

// A valid creation request without a code, so the service generates one. The default category,
// current_asset, brings no statement role by itself.
json payload(const std::string& name, const std::string& type = "asset", const std::string& normal = "debit",
             const std::string& category = "current_asset") {
    return {{"name", name}, {"type", type}, {"normal_balance", normal}, {"report_category", category}};
}

// ---- Creation ----------------------------------------------------------------------------

TEST_F(AccountServiceTest, CreateStoresTheTrimmedFieldsAndAnswersTheFourteenColumns) {
    // Blanks surround the name, type, category and code to show that each of them is trimmed
    // before it is checked and stored.
    json request = payload("  Petty Cash ", " asset ", "debit", " cash ");
    request["code"] = "  ab-10 ";
    request["is_contra"] = "true";  // not a boolean: false
    request["id"] = "ignored";
    const json account = create(request);
    // The names are in alphabetical order because nlohmann::json keeps object keys sorted by
    // default. Comparing whole vectors therefore fails on a missing key and on an extra one, such
    // as a balance.
    const std::vector<std::string> keys = {"book_id", "code", "control_account_kind", "created_at", "id",
                                           "is_contra", "is_default_control_account", "name", "normal_balance",
                                           "report_category", "statement_account_kind", "status", "type",
                                           "updated_at"};
    std::vector<std::string> got;
    for (const auto& [key, value] : account.items()) got.push_back(key);
    EXPECT_EQ(got, keys);
    EXPECT_EQ(account["code"], "ab-10");
    EXPECT_EQ(account["name"], "Petty Cash");
    EXPECT_EQ(account["type"], "asset");
    EXPECT_EQ(account["report_category"], "cash");
    // Not sent in the request: the role follows from an asset account with the cash category.
    EXPECT_EQ(account["statement_account_kind"], "bank_asset");
    EXPECT_EQ(account["is_contra"], false);
    EXPECT_EQ(account["status"], "active");
    // An id sent by the client is dropped without an error and the service assigns its own.
    EXPECT_NE(account["id"], "ignored");
    EXPECT_EQ(account["created_at"], account["updated_at"]);

    // Reading the account back checks what was stored, and adds the balance that the answer to the
    // creation leaves out.
    const json read = get_account(*db.conn, "b1", account["id"].get<std::string>());
    EXPECT_EQ(read["code"], "ab-10");
    EXPECT_EQ(read["current_balance"], "0.00");
    EXPECT_EQ(audit_rows("create"), 1);
}

// The lower-case acc-0002 blocks the generated ACC-0002, so codes are compared without regard to
// case. The numbers drawn in b1 are 1, then 2 (taken) and 3, then 4; a skipped number is not tried
// again later.
TEST_F(AccountServiceTest, GeneratedCodesSkipTakenNumbersAndExplicitCodesIgnoreCase) {
    json taken = payload("Second");
    taken["code"] = "acc-0002";
    create(taken);
    EXPECT_EQ(create(payload("First"))["code"], "ACC-0001");
    EXPECT_EQ(create(payload("Third"))["code"], "ACC-0003");  // number 2 drawn and skipped
    json null_code = payload("Fourth");
    // An explicit null counts as no code at all and gets the next generated one, whereas a blank
    // string is refused in the test below.
    null_code["code"] = nullptr;
    EXPECT_EQ(create(null_code)["code"], "ACC-0004");
    // Other books keep their own sequence and their own codes.
    EXPECT_EQ(create(payload("First"), "b2")["code"], "ACC-0001");

    // The name Fifth is new, so the clash can come only from the code, which First already holds
    // in this book.
    json clash = payload("Fifth");
    clash["code"] = "ACC-0001";
    EXPECT_EQ(outcome([&] { create(clash); }), "409 ACCOUNT_CODE_EXISTS: account code already exists");
}

TEST_F(AccountServiceTest, CreateRefusesInTheOrderOfItsChecks) {
    // Written directly because it has to be inactive from the start. It holds both the code and
    // the name that the cases below run into.
    insert_account("old", "OLD", "Office Supplies", "expense", "debit", "expense", "none", "none", 0, "inactive");
    // A discarded JSON value serves as the mark for removing a key. Null could not, because a
    // request may carry null as a value of its own.
    auto with = [](json base, const char* key, json value) {
        if (value.is_discarded()) base.erase(key); else base[key] = value;
        return base;
    };
    const json good = payload("Sales", "revenue", "credit", "revenue");
    // Each case starts from a valid request. Those with a single fault pin one message; those with
    // two faults show which check runs first: code, then name, then type. A blank type counts as
    // missing, while a type in the wrong case is present but invalid.
    const struct {
        json request;
        std::string expected;
    } cases[] = {
        {with(good, "code", 42), "400 VALIDATION_FAILED: must be a string"},
        {with(good, "code", "  "), "400 VALIDATION_FAILED: must not be empty"},
        {with(with(good, "code", "old"), "name", json(json::value_t::discarded)),
         "409 ACCOUNT_CODE_EXISTS: account code already exists"},  // the code comes first
        {with(good, "name", json(json::value_t::discarded)), "400 VALIDATION_FAILED: name is required"},
        {with(good, "type", " "), "400 VALIDATION_FAILED: type is required"},
        {with(good, "report_category", 7), "400 VALIDATION_FAILED: report_category is required"},
        {with(with(good, "name", "office-supplies"), "type", "Bogus"),
         "409 ACCOUNT_NAME_EXISTS: account name already exists after normalization; reuse the existing account or "
         "choose a more specific display name"},  // the name comes before the type, inactive accounts count
        {with(good, "type", "Asset"), "400 VALIDATION_FAILED: invalid account type"},
        {with(good, "normal_balance", "DEBIT"), "400 VALIDATION_FAILED: invalid normal_balance"},
        {with(with(good, "type", "asset"), "statement_account_kind", "bank_asset"),
         "400 STATEMENT_ACCOUNT_KIND_INVALID: bank_asset requires an asset account with a cash or bank report "
         "category"},
    };
    // The request is printed on failure, because the loop would otherwise not tell which case went
    // wrong.
    for (const auto& c : cases) EXPECT_EQ(outcome([&] { create(c.request); }), c.expected) << c.request.dump();
    // The one row is the account inserted above, so none of the refused requests left an account
    // behind.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM accounts"), 1);
}

// SALES collides with Sales Inc: the name key drops the company suffix as well as the case. The
// detail gives the name, code and id of the account already there, so a caller can reuse it.
TEST_F(AccountServiceTest, NameClashNamesTheExistingAccountInItsDetail) {
    insert_account("a-1", "4000", "Sales Inc", "revenue", "credit", "revenue");
    // The exception is caught by hand because the text from outcome shows the status, code and
    // message but not the details.
    try {
        create(payload("SALES", "revenue", "credit", "revenue"));
        // Without this line the test would pass when no exception is thrown.
        FAIL() << "expected a conflict";
    } catch (const ApiError& e) {
        // Fatal, because calling front on an empty list is undefined behaviour.
        ASSERT_TRUE(e.details() && e.details()->size() == 1);
        EXPECT_EQ(e.details()->front(), (ErrorDetail{"name", "ACCOUNT_NAME_EXISTS",
                                                     "matches existing account Sales Inc (4000) with id a-1"}));
    }
}

TEST_F(AccountServiceTest, FirstAccountOfAControlKindBecomesDefaultAndAnAskedOneTakesTheFlag) {
    // No flag is requested, yet the account becomes the default because payables has none so far.
    const json first = create(merged(payload("Trade Payables", "liability", "credit", "current_liability"), json{{"control_account_kind", "payables"}}));
    EXPECT_EQ(first["is_default_control_account"], true);
    json second_request = payload("Other Payables", "liability", "credit", "current_liability");
    // AP does not open a kind of its own: as the first account of a new kind this one would have
    // become its default.
    second_request["control_account_kind"] = "AP";
    const json second = create(second_request);
    EXPECT_EQ(second["is_default_control_account"], false);
    json third_request = payload("Main Payables", "liability", "credit", "current_liability");
    third_request["control_account_kind"] = "payables";
    third_request["is_default_control_account"] = true;
    const json third = create(third_request);
    EXPECT_EQ(third["is_default_control_account"], true);
    // Read from the table, because the JSON in first was taken before the third account existed
    // and still says true.
    EXPECT_FALSE(is_default(first["id"]));
    EXPECT_FALSE(is_default(second["id"]));
    EXPECT_TRUE(is_default(third["id"]));

    // Without a control kind there is nothing to be the default of, so the requested flag is
    // stored as false and not refused.
    json no_kind = payload("Rent");
    no_kind["is_default_control_account"] = true;
    EXPECT_EQ(create(no_kind)["is_default_control_account"], false);
}

// ---- Figures -------------------------------------------------------------------------------

TEST_F(AccountServiceTest, BalancesCountPostedAndReversedLinesOnlyAndRoundHalfAwayFromZero) {
    // Bank and card have a statement role and so show a balance in their detail. The two revenue
    // accounts have none and serve as the other side of the entries.
    insert_account("bank", "1010", "Bank", "asset", "debit", "bank", "bank_asset");
    insert_account("card", "2010", "Card", "liability", "credit", "credit_card", "credit_card_liability");
    insert_account("sales", "4000", "Sales", "revenue", "credit", "revenue");
    insert_account("other", "4010", "Other", "revenue", "credit", "revenue");
    insert_entry("receipt", "posted", {{"bank", "100", "0"}, {"sales", "0", "100"}});
    insert_entry("payment", "posted", {{"bank", "0", "30.555"}, {"sales", "30.555", "0"}});
    insert_entry("draft", "draft", {{"bank", "500", "0"}, {"sales", "0", "500"}});
    // The reversed entry and its posted counterpart below cancel out: +7 and -7 on the bank.
    // Leaving out reversed entries would count the -7 alone and give 62.45 in place of 69.45.
    insert_entry("wrong", "reversed", {{"bank", "7", "0"}, {"sales", "0", "7"}});
    insert_entry("undo", "posted", {{"bank", "0", "7"}, {"sales", "7", "0"}});
    insert_entry("charge", "posted", {{"other", "40", "0"}, {"card", "0", "40"}});
    insert_entry("elsewhere", "posted", {{"other", "0", "1"}, {"other", "1", "0"}}, "b2");

    // The posted and reversed lines give 100 - 30.555 + 7 - 7 = 69.445, rounded to 69.45. Rounding
    // half to even would give 69.44. The draft of 500 is not counted.
    EXPECT_EQ(get_account(*db.conn, "b1", "bank")["current_balance"], "69.45");
    // A single credit of 40 gives 0 - 40. The sign is not turned round for an account whose normal
    // side is credit.
    EXPECT_EQ(get_account(*db.conn, "b1", "card")["current_balance"], "-40.00");
    EXPECT_FALSE(get_account(*db.conn, "b1", "sales").contains("current_balance"));

    // Four shapes of input: an account that already has a balance, one without, an id with no
    // journal lines and an object with no id.
    std::vector<json> listed = {get_account(*db.conn, "b1", "bank"), get_account(*db.conn, "b1", "sales"),
                                {{"id", "no-lines"}}, {{"name", "no id"}}};
    // Fills in the balances in place, so the vector itself is checked afterwards.
    attach_account_current_balances(*db.conn, "b1", listed);
    EXPECT_EQ(listed[0]["current_balance"], "69.45");
    // Sales mirrors the bank: 30.555 + 7 - 100 - 7 = -69.445, which goes to -69.45, away from zero
    // on the negative side too.
    EXPECT_EQ(listed[1]["current_balance"], "-69.45");  // any listed account is balanced
    EXPECT_EQ(listed[2]["current_balance"], "0.00");
    // An entry without an id is passed over and left as it was; it causes no error.
    EXPECT_FALSE(listed[3].contains("current_balance"));
}

TEST_F(AccountServiceTest, DetailCountsStatementLinesAndRereadsRolesFromTheFields) {
    // The stored role bank_asset does not fit the inventory category. Written directly, because
    // the service refuses this combination.
    insert_account("bank", "1010", "Bank", "asset", "debit", "inventory", "bank_asset");
    insert_account("cash", "1020", "Cash", "asset", "debit", "cash", "bank_asset");
    insert_statement_line("l1", "bank", "unmatched");
    insert_statement_line("l2", "bank", "matched");
    insert_statement_line("l3", "bank", "matched");
    const json bank = get_account(*db.conn, "b1", "bank");
    // Lines count whatever their status, and they count although the account no longer shows a
    // statement role. Of the three, l1 is unmatched.
    EXPECT_EQ(bank["statement_line_count"], 3);
    EXPECT_EQ(bank["unmatched_statement_line_count"], 1);
    EXPECT_EQ(bank["statement_account_kind"], "none");  // the stored role no longer fits
    // Whether a balance is shown depends on the role as reread from the fields, not on the stored
    // one.
    EXPECT_FALSE(bank.contains("current_balance"));
    const json cash = get_account(*db.conn, "b1", "cash");
    // An account without statement lines reports zero for both counts; the keys are not left out.
    EXPECT_EQ(cash["statement_line_count"], 0);
    EXPECT_EQ(cash["unmatched_statement_line_count"], 0);

    // The detail read takes the exact id, case included. The code and the name of the same account
    // are not accepted in its place.
    for (const char* missing : {"BANK", "1010", "Bank"})
        EXPECT_EQ(outcome([&] { get_account(*db.conn, "b1", missing); }), "404 ACCOUNT_NOT_FOUND: account not found");
    EXPECT_EQ(outcome([&] { get_account(*db.conn, "b2", "bank"); }), "404 ACCOUNT_NOT_FOUND: account not found");
}

// ---- Resolution -----------------------------------------------------------------------------

TEST_F(AccountServiceTest, ReferencesMatchIdThenCodeThenNameExactlyAsGiven) {
    // The four accounts overlap on purpose: 1100 is the code of acct-a and the name of acct-b,
    // acct-a is an id and also the code of acct-c, and the names of acct-c and acct-d differ only
    // in case.
    insert_account("acct-a", "1100", "Receivables", "asset", "debit", "current_asset");
    insert_account("acct-b", "X-1", "1100", "asset", "debit", "current_asset");
    insert_account("acct-c", "acct-a", "Sales", "revenue", "credit", "revenue");
    insert_account("acct-d", "X-2", "sales", "revenue", "credit", "revenue");
    // Reduces the result to an id, or to none when nothing matched, so each rule below fits on one
    // line.
    auto found = [&](const std::string& reference) {
        auto account = find_account_by_reference(*db.conn, "b1", reference);
        return account ? (*account)["id"].get<std::string>() : std::string("none");
    };
    EXPECT_EQ(found("acct-a"), "acct-a");   // the id wins over another account's code
    EXPECT_EQ(found("1100"), "acct-a");     // the code wins over another account's name
    EXPECT_EQ(found("x-1"), "acct-b");      // codes ignore case
    // Neither an id nor a code matches, so the name decides, again without regard to case.
    EXPECT_EQ(found("RECEIVABLES"), "acct-a");
    EXPECT_EQ(found(" 1100"), "none");      // no trimming
    // SALES matches no id and no code, but two names. The lookup throws and does not pick one of
    // them.
    EXPECT_EQ(outcome([&] { found("SALES"); }),
              "409 ACCOUNT_REFERENCE_AMBIGUOUS: account reference matches multiple accounts");
    EXPECT_EQ(find_account_id_by_code(*db.conn, "b1", "X-2"), std::optional<std::string>("acct-d"));
    // The same code in another book finds nothing, and the answer is an empty optional, not an
    // error.
    EXPECT_EQ(find_account_id_by_code(*db.conn, "b2", "X-2"), std::nullopt);
}

TEST_F(AccountServiceTest, DefaultAccountIsCreatedOnceWithItsRoleAndAudited) {
    // No reference is given, so the built-in receivables account is used and, in this empty book,
    // created first.
    const std::string id = resolve_typed_account(*db.conn, "b1", headers, std::nullopt, "ar_account_id",
                                                 kAccountsReceivableAccount);
    const json account = get_account(*db.conn, "b1", id);
    EXPECT_EQ(account["code"], "1100");
    EXPECT_EQ(account["name"], "Accounts Receivable");
    EXPECT_EQ(account["report_category"], "current_asset");
    EXPECT_EQ(account["control_account_kind"], "receivables");
    EXPECT_EQ(account["is_default_control_account"], true);
    EXPECT_EQ(audit_rows("create"), 1);
    // The second call finds the account made by the first and returns the same id. The unchanged
    // audit and row counts below show that nothing was created again.
    EXPECT_EQ(resolve_typed_account(*db.conn, "b1", headers, std::nullopt, "ar_account_id",
                                    kAccountsReceivableAccount),
              id);
    EXPECT_EQ(audit_rows("create"), 1);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM accounts"), 1);
}

TEST_F(AccountServiceTest, DefaultControlAccountStandsForTheBuiltInCodeEvenWhenInactive) {
    // Two accounts carry the default flag for one kind, which the service avoids by moving the
    // flag. The inactive one has the later update time, so status and update time point to
    // different accounts.
    insert_account("ar-old", "1150", "Trade Debtors", "asset", "debit", "current_asset", "none", "receivables", 1,
                   "inactive", "2024-03-01T00:00:00.000Z");
    insert_account("ar-new", "1160", "Debtors", "asset", "debit", "current_asset", "none", "receivables", 1,
                   "active", "2024-01-01T00:00:00.000Z");
    // Active first, whatever the update order.
    EXPECT_EQ(create_default_account(*db.conn, "b1", kAccountsReceivableAccount, headers)["id"], "ar-new");
    // Changed directly in the table so that updated_at stays as it was. Now both are inactive and
    // ar-old, updated in March, beats ar-new from January.
    db.conn->exec("UPDATE accounts SET status = 'inactive' WHERE id = 'ar-new'");
    // Among inactive ones the most recently updated.
    EXPECT_EQ(create_default_account(*db.conn, "b1", kAccountsReceivableAccount, headers)["id"], "ar-old");
    // create_default_account returns an inactive account without complaint; the refusal comes from
    // resolve_typed_account, which names the field it was asked about.
    EXPECT_EQ(outcome([&] {
                  resolve_typed_account(*db.conn, "b1", headers, std::nullopt, "ar_account_id",
                                        kAccountsReceivableAccount);
              }),
              "400 ACCOUNT_INACTIVE: ar_account_id must reference an active account");
    // An inactive default still stands in for the built-in account, so 1100 is not created next to
    // it.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM accounts WHERE code = '1100'"), 0);
}

TEST_F(AccountServiceTest, DefaultFoundByCodeIsCheckedForItsType) {
    // A liability occupies the built-in code 1100. It is found by that code and then refused for
    // its type, so receivables cannot be posted to it by mistake.
    insert_account("wrong", "1100", "Loan", "liability", "credit", "current_liability");
    EXPECT_EQ(outcome([&] {
                  resolve_typed_account(*db.conn, "b1", headers, std::nullopt, "ar_account_id",
                                        kAccountsReceivableAccount);
              }),
              "400 ACCOUNT_TYPE_MISMATCH: ar_account_id must reference a asset account");
    // A reference that is given but matches nothing is refused and does not fall back to the
    // default account. The field name in the message is the one passed by the caller.
    EXPECT_EQ(outcome([&] {
                  resolve_typed_account(*db.conn, "b1", headers, std::string("nothing"), "template.ar_account_id",
                                        kAccountsReceivableAccount);
              }),
              "400 ACCOUNT_NOT_FOUND: template.ar_account_id must reference an existing account");
}

TEST_F(AccountServiceTest, DefaultReusesAnActiveAccountOfTheSameNameKeyAndBecomesItsKindsDefault) {
    // Neither the built-in code nor the default flag leads to this account. It is found through
    // its name, whose hyphen and lower case fold to the key of the built-in account.
    insert_account("deposits", "2190", "customer-deposits", "liability", "credit", "current_liability", "none",
                   "customer_deposits", 0);
    const json reused = create_default_account(*db.conn, "b1", kCustomerDepositsAccount, headers);
    EXPECT_EQ(reused["id"], "deposits");
    // Reusing the account also writes the flag to the table, so later calls can find it as the
    // default of its kind.
    EXPECT_TRUE(is_default("deposits"));
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM accounts"), 1);

    // Inactive, it is passed over and the built-in account is created next to it.
    db.conn->exec("UPDATE accounts SET status = 'inactive', is_default_control_account = 0 WHERE id = 'deposits'");
    // The flag had to be cleared along with the status: a flagged account is returned even when
    // inactive, as the test above on inactive defaults shows, and nothing would be created.
    const json created = create_default_account(*db.conn, "b1", kCustomerDepositsAccount, headers);
    EXPECT_EQ(created["code"], "2105");
    EXPECT_EQ(created["control_account_kind"], "customer_deposits");
    EXPECT_EQ(created["is_default_control_account"], true);
    EXPECT_FALSE(is_default("deposits"));
    // The one audit row belongs to the account just created; the earlier reuse was not recorded as
    // a creation.
    EXPECT_EQ(audit_rows("create"), 1);
}

TEST_F(AccountServiceTest, OptionalReferenceAndCashAccountResolution) {
    // With no reference the answer is an empty optional, and the account table stays empty. This
    // sets it apart from resolve_typed_account, which creates a default.
    EXPECT_EQ(resolve_optional_typed_account_reference(*db.conn, "b1", std::nullopt, "asset_account_id", "asset"),
              std::nullopt);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM accounts"), 0);
    insert_account("card", "2010", "Card", "liability", "credit", "credit_card", "credit_card_liability");
    // Stored with the category in capitals, no statement role and inactive, so that the refusals
    // below are about its status.
    insert_account("till", "1005", "Till", "asset", "debit", "CASH", "none", "none", 0, "inactive");
    // The id is lower-case and ids match exactly, so Card is found by its name and answered with
    // the id.
    EXPECT_EQ(resolve_optional_typed_account_reference(*db.conn, "b1", std::string("Card"), "x", "liability"), "card");
    EXPECT_EQ(outcome([&] { resolve_optional_typed_account_reference(*db.conn, "b1", std::string("till"), "asset_account_id", "asset"); }),
              "400 ACCOUNT_INACTIVE: asset_account_id must reference an active account");

    // The card is active and has a statement role, but it is a liability, and money accounts have
    // to be cash or bank assets.
    EXPECT_EQ(outcome([&] { resolve_cash_account(*db.conn, "b1", headers, std::string("card")); }),
              "400 BANK_ACCOUNT_REQUIRED: account_id must reference an active cash or bank asset account");
    EXPECT_EQ(outcome([&] { resolve_cash_account(*db.conn, "b1", headers, std::string("1005")); }),
              "400 ACCOUNT_INACTIVE: account_id must be active");
    // Unlike the typed lookup, an unknown reference is not an error here. The built-in operating
    // account 1000 is created and used in its place.
    const std::string cash = resolve_cash_account(*db.conn, "b1", headers, std::string("no such account"));
    const json operating = get_account(*db.conn, "b1", cash);
    EXPECT_EQ(operating["code"], "1000");
    EXPECT_EQ(operating["statement_account_kind"], "bank_asset");
    // With no reference at all the same operating account is returned, now that it exists.
    EXPECT_EQ(resolve_cash_account(*db.conn, "b1", headers, std::nullopt), cash);
}

// ---- Changes and activation ---------------------------------------------------------------

TEST_F(AccountServiceTest, PatchChangesOnlyMetadataAndKeepsValuesThatAreNotStrings) {
    const json account = create(payload("Prepaid Rent"));
    const std::string id = account["id"];
    // One patch mixes three treatments. The null name is kept as it was, the category is trimmed
    // and stored, and the code, type, normal balance and contra flag are ignored without an error.
    const json after = patch_account_metadata(
        *db.conn, "b1", id, headers,
        {{"name", nullptr}, {"report_category", " prepaid "}, {"code", "NEW"}, {"type", "expense"},
         {"normal_balance", "credit"}, {"is_contra", true}});
    EXPECT_EQ(after["name"], "Prepaid Rent");
    EXPECT_EQ(after["report_category"], "prepaid");
    EXPECT_EQ(after["code"], account["code"]);
    EXPECT_EQ(after["type"], "asset");
    EXPECT_EQ(after["normal_balance"], "debit");
    EXPECT_EQ(after["is_contra"], false);
    EXPECT_EQ(audit_rows("update"), 1);

    // A blank string is an attempt to empty the name and is refused, whereas the null above meant
    // no change.
    EXPECT_EQ(outcome([&] { patch_account_metadata(*db.conn, "b1", id, headers, {{"name", "  "}}); }),
              "400 VALIDATION_FAILED: name cannot be blank");
    EXPECT_EQ(outcome([&] { patch_account_metadata(*db.conn, "b1", id, headers, {{"report_category", ""}}); }),
              "400 VALIDATION_FAILED: report_category cannot be blank");
    // The status key is refused before the account is even looked up.
    EXPECT_EQ(outcome([&] { patch_account_metadata(*db.conn, "b1", "missing", headers, {{"status", nullptr}}); }),
              "400 ACCOUNT_STATUS_ACTION_REQUIRED: account status changes must use "
              "/accounts/{account_id}:deactivate or /accounts/{account_id}:reactivate");
    // The account is looked up together with its book, so an id from b1 under an unknown book
    // gives the answer for a missing account.
    EXPECT_EQ(outcome([&] { patch_account_metadata(*db.conn, "b9", id, headers, json::object()); }),
              "404 ACCOUNT_NOT_FOUND: account not found");
    // A clash with another account, but not with itself.
    create(payload("Office Rent"));
    EXPECT_EQ(outcome([&] { patch_account_metadata(*db.conn, "b1", id, headers, {{"name", "OFFICE-rent"}}); }),
              "409 ACCOUNT_NAME_EXISTS: account name already exists after normalization; reuse the existing account "
              "or choose a more specific display name");
    // The new name has the same key as the account's own current name. Because the account is left
    // out of the clash check, a change of case alone goes through.
    EXPECT_EQ(patch_account_metadata(*db.conn, "b1", id, headers, {{"name", "prepaid rent"}})["name"],
              "prepaid rent");
}

// The role is not sent in the first patch, so the stored bank_asset is checked against the new
// category. The patch is refused and the role is not quietly dropped, unlike the detail read,
// which shows none for such a row.
TEST_F(AccountServiceTest, PatchOfABankCategoryThatNoLongerFitsTheRoleIsRefused) {
    const json bank = create(payload("Main Bank", "asset", "debit", "bank"));
    ASSERT_EQ(bank["statement_account_kind"], "bank_asset");
    EXPECT_EQ(outcome([&] {
                  patch_account_metadata(*db.conn, "b1", bank["id"].get<std::string>(), headers,
                                         {{"report_category", "inventory"}});
              }),
              "400 STATEMENT_ACCOUNT_KIND_INVALID: bank_asset requires an asset account with a cash or bank report "
              "category");
    // With both fields in one patch the check sees the final combination, so the category and the
    // role can change together.
    const json none = patch_account_metadata(*db.conn, "b1", bank["id"].get<std::string>(), headers,
                                             {{"report_category", "inventory"}, {"statement_account_kind", "none"}});
    EXPECT_EQ(none["statement_account_kind"], "none");
}

// The steps share three accounts and depend on their order, since each one starts from the flags
// left by the step before.
TEST_F(AccountServiceTest, PatchMovesTheDefaultFlagOfControlKinds) {
    auto receivables = [&](const std::string& name) {
        json request = payload(name);
        request["control_account_kind"] = "receivables";
        return create(request)["id"].get<std::string>();
    };
    // Created first, so it takes the default flag of receivables; the second account is left
    // without it.
    const std::string a = receivables("Debtors A");
    const std::string b = receivables("Debtors B");
    ASSERT_TRUE(is_default(a));
    ASSERT_FALSE(is_default(b));

    // The only default keeps its flag when asked to drop it.
    EXPECT_EQ(patch_account_metadata(*db.conn, "b1", a, headers, {{"is_default_control_account", false}})
                  ["is_default_control_account"],
              true);
    // Another account asking for it takes it.
    patch_account_metadata(*db.conn, "b1", b, headers, {{"is_default_control_account", true}});
    EXPECT_FALSE(is_default(a));
    EXPECT_TRUE(is_default(b));
    // The default leaving its kind leaves the kind without a default.
    const json moved = patch_account_metadata(*db.conn, "b1", b, headers, {{"control_account_kind", "none"}});
    // Account A is still of the receivables kind but is not promoted, so the count below finds no
    // default in the whole table.
    EXPECT_EQ(moved["is_default_control_account"], false);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM accounts WHERE is_default_control_account = 1"), 0);
    // An empty patch on a kind without a default makes the account that default.
    EXPECT_EQ(patch_account_metadata(*db.conn, "b1", a, headers, json::array())["is_default_control_account"], true);
    // Changing kind while default: the old kind is left without one, the new kind's default moves.
    const std::string c = create(merged(payload("Supplier Prepayments"), json{{"control_account_kind", "vendor_advances"}}))
                              ["id"].get<std::string>();
    // The starting point for the next move: C is the default of vendor_advances, and A is again
    // the default of receivables.
    ASSERT_TRUE(is_default(c));
    // The flag taken from C shows that advances is accepted as another spelling of
    // vendor_advances.
    patch_account_metadata(*db.conn, "b1", a, headers,
                           {{"control_account_kind", "advances"}, {"is_default_control_account", true}});
    EXPECT_TRUE(is_default(a));
    EXPECT_FALSE(is_default(c));
    // B had left the kind earlier and A has now left it too. The flag went along with A to its new
    // kind and did not stay behind on receivables.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM accounts WHERE control_account_kind = 'receivables' AND "
                       "is_default_control_account = 1"),
              0);
}

TEST_F(AccountServiceTest, StatusActionsKeepRolesAndAuditEveryCall) {
    // The short form ar is accepted and stored as receivables, as the check on the kind below
    // shows.
    const std::string id = create(merged(payload("Debtors"), json{{"control_account_kind", "ar"}}))["id"];
    const json off = set_account_status(*db.conn, "b1", id, headers, false);
    EXPECT_EQ(off["status"], "inactive");
    // The flag stays with an inactive account. The default lookup can therefore return one, and
    // callers have to check the status themselves.
    EXPECT_EQ(off["is_default_control_account"], true);
    EXPECT_EQ(off["control_account_kind"], "receivables");
    // Deactivating an inactive account is no error, and it is audited again although the status
    // does not change.
    set_account_status(*db.conn, "b1", id, headers, false);
    EXPECT_EQ(audit_rows("deactivate"), 2);
    EXPECT_EQ(set_account_status(*db.conn, "b1", id, headers, true)["status"], "active");
    EXPECT_EQ(audit_rows("reactivate"), 1);
    // An empty id is treated like any other unknown id and gives the usual 404.
    EXPECT_EQ(outcome([&] { set_account_status(*db.conn, "b1", "", headers, false); }),
              "404 ACCOUNT_NOT_FOUND: account not found");
}

}  // namespace
}  // namespace corvane
