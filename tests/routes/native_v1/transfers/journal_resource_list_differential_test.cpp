// The transfer and bank deposit lists against their rule: every line of the book's entries
// of the kind folded into items, then the generic list layer. Random books (well-formed
// entries and entries broken every way the fold knows, lines on another book's account,
// amounts written with more places or leading zeros, ties in posting date and creation
// time, codes and numbers the rule reads as decimals, drafts, other kinds, links) and a
// table of queries (filters on row and derived members, every sort field, account scopes,
// limits, cursor walks) must give identical pages or errors.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "routes/native_v1/bank_deposits/bank_deposit_list.h"
#include "routes/native_v1/book_policies/approval_gate.h"
#include "routes/native_v1/journal/entry_posting.h"
#include "routes/native_v1/journal/entry_reversal.h"
#include "routes/native_v1/journal/posting_fixture.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/transfers/transfer_list.h"
#include "state/derived_table_check.h"
#include "state/derived_trust.h"
#include "state/journal_resource_list_counts.h"
#include "support/list_differential.h"
#include "support/random_picks.h"

namespace corvane {
namespace journal_resource_list_differential_test {

using nlohmann::json;
using testing::chance;
using testing::maybe;
using testing::pick;

// The repeated 2024-02-01 makes two entries with the same posting date more likely, so sorts on
// the date often have to settle ties.
constexpr const char* kPostingDates[] = {"2024-01-15", "2024-02-01", "2024-02-01", "2023-12-31", "2024-06-30"};
// With five values shared by up to 60 entries, ties are common. The first two differ by one
// millisecond, so an order or comparison that dropped the fraction would show up.
constexpr const char* kCreated[] = {"2024-01-01T00:00:00.000Z", "2024-01-01T00:00:00.001Z", "2024-03-05T10:00:00.000Z",
                                    "2025-06-30T23:59:59.999Z", "2999-01-01T00:00:00.000Z"};
// Amounts as the journal's checks let them be stored: plain unsigned decimals.
constexpr const char* kAmounts[] = {"100.00", "100", "100.0", "0100.00", "9.50", "9.5", "250.005", "250.01", "7.25",
                                    "0.01", "1000000.00", "12.344"};
// The texts mix plain numbers, a number inside spaces, words differing only in case, an empty
// text, blanks and a non-ASCII letter. A reader that compares as numbers and one that compares as
// text order them differently: 9 comes before 10 as a number and after it as text.
constexpr const char* kTexts[] = {"10", "9", " 9 ", "abc", "ABC", "", "   ", "Travel", "\u00c4rger", "x y", "XFER-0007"};
// These ids only usually name statement accounts: add_accounts may set bank back to 'none', and
// wallet changes between the two kinds. A transfer drawn from this list alone can therefore still
// form no item.
constexpr const char* kStatementAccounts[] = {"bank", "card", "savings", "wallet"};
constexpr const char* kOtherAccounts[] = {"cash", "sales", "loan", "equity", "other-cash"};

// Statement and plain accounts beside the fixture's, with codes and names the rule may
// read as numbers or that trim to nothing.
void add_accounts(db::Connection& conn, std::mt19937& rng) {
    // An UPDATE that matches no row raises nothing, so an id that is not in the table is passed
    // over silently. The new accounts must be inserted before this runs for them.
    auto kind = [&](const char* id, const char* statement_kind) {
        auto update = conn.prepare("UPDATE accounts SET statement_account_kind = ?1 WHERE id = ?2");
        update.bind_all(std::string(statement_kind), std::string(id));
        update.run();
    };
    // The savings account has a blank code and the name 10, so its label is just "10", the value
    // one of the to_account_label filters looks for. The statement kind is not given here; the
    // calls below set it.
    conn.exec(R"(
        INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category, status, created_at, updated_at)
        VALUES ('card', 'b1', '2100', 'Card', 'liability', 'credit', 'current_liability', 'active', 't', 't'),
               ('savings', 'b1', ' ', '10', 'asset', 'debit', 'cash', 'active', 't', 't'),
               ('wallet', 'b1', 'W-1', 'wallet 9', 'asset', 'debit', 'cash', 'active', 't', 't'))");
    kind("bank", "bank_asset");
    kind("card", "credit_card_liability");
    kind("savings", "bank_asset");
    kind("wallet", chance(rng, 70) ? "bank_asset" : "credit_card_liability");
    // Now and then a former statement account: its entries no longer form items.
    if (chance(rng, 20)) kind("bank", "none");
    if (chance(rng, 30)) conn.exec("UPDATE accounts SET code = '1010.5' WHERE id = 'bank'");
}

// Writes entries straight through SQL, so shapes that the journal's own writers might refuse can
// be stored. It keeps references to the connection and the random engine, and both must outlive
// it. The engine is shared with the caller, so one added or removed draw changes everything drawn
// after it for the same seed.
class EntryGenerator {
public:
    EntryGenerator(db::Connection& conn, std::mt19937& rng) : conn_(conn), rng_(rng) {}

    // Writes the entry's header and perhaps a link, but no lines; the callers add those under the
    // returned id. The id is not drawn from the seeded engine, so the same seed repeats the
    // choices but not the ids.
    std::string add_entry(const std::string& source_type) {
        const std::string id = crypto::uuid_v4();
        ++number_;
        // The leading space makes the date sort before every other posting date as text. The draw
        // is skipped altogether while unsure dates are off.
        const std::string posting = unsure_dates_ && chance(rng_, 10) ? " 2024-02-01" : pick(rng_, kPostingDates);
        // Where the two dates differ, the transaction date is 2023-12-01, earlier than every date
        // in kPostingDates, so a sort on the wrong one of the two gives another order. A posting
        // date with a leading space is always copied as it is.
        const std::string transaction = chance(rng_, 70) || posting[0] == ' ' ? posting : "2023-12-01";
        std::optional<std::string> document_number;
        // One in five entries has no document number. The others end in number_, so no two entries
        // of this generator share one: the fifth entry may get "XFER-1005", "5" or "abc #5".
        if (chance(rng_, 80))
            document_number = chance(rng_, 70) ? "XFER-" + std::to_string(1000 + number_)
                              : chance(rng_, 50) ? std::to_string(number_)
                                                 : std::string(pick(rng_, kTexts)) + " #" + std::to_string(number_);
        // Listing posted twice makes half of the entries posted and a quarter each reversed and
        // draft.
        const char* statuses[] = {"posted", "posted", "reversed", "draft"};
        const std::string status = pick(rng_, statuses);
        std::string source_ref = pick(rng_, kTexts);
        // Most rebuilt entries carry the gl:TRANSFER: prefix and the rest keep an ordinary text,
        // so both forms of reference occur for this source type.
        if (source_type == "professional_gl_rebuild" && chance(rng_, 70)) source_ref = "gl:TRANSFER:" + id.substr(0, 4);
        auto insert = conn_.prepare(R"(
            INSERT INTO journal_entries (id, book_id, entry_no, status, transaction_date, posting_date, source_ref,
                source_type, document_number, description, reversed_by_entry_id, posted_at, created_at, updated_at)
            VALUES (?1, 'b1', ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, 't'))");
        // The status and the columns beside it are allowed to disagree. One in ten reversed
        // entries names no reversing entry, a few others name one, and posted_at is drawn without
        // regard to the status, so drafts can have it too. An entry number can be null, blank or
        // "E-" with the counter.
        insert.bind_all(id, maybe(rng_, 50, chance(rng_, 50) ? std::string("  ") : "E-" + std::to_string(number_)),
                        status, transaction, posting, source_ref, source_type, document_number,
                        std::string(pick(rng_, kTexts)), maybe(rng_, status == "reversed" ? 90 : 5, "rev-" + id),
                        maybe(rng_, 70, "2024-02-02T00:00:00.000Z"), std::string(pick(rng_, kCreated)));
        insert.run();
        if (chance(rng_, 30)) link(id);
        return id;
    }

    void add_transfer(const std::string& source_type) {
        const std::string id = add_entry(source_type);
        std::string amount = pick(rng_, kAmounts);
        // A second draw does not have to give a different value: "100" against "100.0" is still
        // the same amount, while "250.005" against "250.01" is not, although the two are less than
        // a cent apart.
        std::string other = chance(rng_, 80) ? amount : std::string(pick(rng_, kAmounts));
        std::string to = pick(rng_, kStatementAccounts);
        std::string from = chance(rng_, 90) ? std::string(pick(rng_, kStatementAccounts)) : pick(rng_, kOtherAccounts);
        // Only the sending line varies. A blank or lower-case currency there differs as text from
        // the USD of the receiving line.
        std::string currency = chance(rng_, 90) ? "USD" : chance(rng_, 50) ? " " : "usd";
        add_line(id, 1, to, amount, "0", "USD");
        add_line(id, 2, from, "0", other, currency);
        // A third line of one unit, on the debit or the credit side, gives the entry more lines
        // than the two of a plain transfer.
        if (chance(rng_, 10)) {
            const bool debit = chance(rng_, 50);
            add_line(id, 3, pick(rng_, kOtherAccounts), debit ? "1" : "0", debit ? "0" : "1", "USD");
        }
    }

    void add_deposit() {
        const std::string id = add_entry("bank_deposit");
        // The lower bound is 0 in only one deposit out of twenty, so a deposit with no source line
        // at all stays rare but possible.
        const int sources = std::uniform_int_distribution<int>(chance(rng_, 5) ? 0 : 1, 3)(rng_);
        // The bank line's amount: the sources' cents, now and then written otherwise or off.
        Decimal cents;
        std::vector<std::pair<std::string, std::string>> lines;
        for (int i = 0; i < sources; ++i) {
            const char* pool[] = {"100", "1.005", "2", "3.10", "0.004", "50.25", "12.344"};
            const std::string amount = pick(rng_, pool);
            // Each source is rounded before it is added, which can differ from rounding the sum.
            // Sources 12.344 and 0.004 give 12.34 + 0.00 = 12.34, while their exact sum 12.348
            // would round to 12.35.
            cents = cents + Decimal::parse(amount)->round_dp(2);
            std::string account = chance(rng_, 90) ? std::string(pick(rng_, kOtherAccounts)) : pick(rng_, kStatementAccounts);
            lines.emplace_back(account, amount);
        }
        std::string total = decimal_to_scale_text(cents, 2);
        if (chance(rng_, 10)) total = pick(rng_, kAmounts);
        // Appending the digit turns a computed "12.34" into "12.344", a third place below the
        // cent. On a replacement without decimals it changes the value instead: "100" becomes
        // "1004".
        if (chance(rng_, 10)) total += "4";
        // This comes last so that it overrides both changes above. With no sources, or only
        // sources of 0.004, the cents add up to zero, and the bank line still gets a positive
        // debit.
        if (!cents.is_positive()) total = "1";
        const char* banks[] = {"bank", "savings", "wallet", "card", "cash"};
        // The cash account is among the choices although it is not one of the statement accounts,
        // so some deposits go to an account that should not form an item.
        const std::string bank = chance(rng_, 85) ? std::string(pick(rng_, banks)) : "bank";
        // The odd currency is a no-break space. It looks blank but is not an ASCII space, so the
        // two lists agree on it only if they trim alike.
        add_line(id, 1, bank, total, "0", chance(rng_, 95) ? "USD" : "\u00a0");
        int line_no = 2;
        for (const auto& [account, amount] : lines)
            add_line(id, line_no++, account, "0", amount, chance(rng_, 95) ? "USD" : "EUR",
                     maybe(rng_, 40, pick(rng_, kTexts)));
        // After the loop line_no is the next free number, so this second debit follows the last
        // source without clashing with its line number.
        if (chance(rng_, 5)) add_line(id, line_no, "savings", "5", "0", "USD");
    }

    // Affects only entries added afterwards, so it has to be called before the first one.
    void use_unsure_dates() { unsure_dates_ = true; }

private:
    // The exchange rate is always 1, so the same two parameters fill the source and the functional
    // amounts, whatever the currency. Amounts are bound as text, which keeps leading zeros and
    // extra places as written.
    void add_line(const std::string& entry, int line_no, const std::string& account, const std::string& debit,
                  const std::string& credit, const std::string& currency,
                  const std::optional<std::string>& description = std::nullopt) {
        auto line = conn_.prepare(R"(
            INSERT INTO journal_lines (id, entry_id, line_no, account_id, description, source_currency, exchange_rate,
                debit_source, credit_source, debit_functional, credit_functional)
            VALUES (?1, ?2, ?3, ?4, ?5, ?6, '1', ?7, ?8, ?7, ?8))");
        line.bind_all(crypto::uuid_v4(), entry, line_no, account, description, currency, debit, credit);
        line.run();
    }

    void link(const std::string& entry) {
        auto insert = conn_.prepare(R"(
            INSERT INTO document_links (id, book_id, entry_id, attachment_id, source_ref, created_at)
            VALUES (?1, 'b1', ?2, ?3, 's', ?4))");
        const char* attachments[] = {"att-1", "att-2"};
        insert.bind_all(crypto::uuid_v4(), entry, std::string(pick(rng_, attachments)),
                        std::string(pick(rng_, kCreated)));
        insert.run();
    }

    db::Connection& conn_;
    std::mt19937& rng_;
    int number_ = 0;
    bool unsure_dates_ = false;
};

// The kind is held as a function and called when a test runs, so building this table at program
// start does not depend on another source file's objects being ready.
struct ListedKind {
    const char* name;
    const JournalResourceListKind& (*kind)();
    std::vector<const char*> sort_fields;
};

// The last sort field of each list is deliberately awkward. " Amount " has spaces and a capital,
// and transfer_date is tried on deposits, whose own date field is deposit_date. Whatever the rule
// answers, page or error, the list must answer the same.
const ListedKind kKinds[] = {
    {"transfers",
     &transfer_list_kind,
     {"transfer_date", "posting_date", "display_number", "from_account_label", "to_account_label", "amount", "status",
      "source_ref", "from_account_code", "to_account_code", "document_number", "entry_no", "created_at", "id",
      " Amount "}},
    {"bank deposits",
     &bank_deposit_list_kind,
     {"deposit_date", "posting_date", "display_number", "bank_account_label", "source_summary", "amount", "status",
      "source_ref", "document_number", "entry_no", "created_at", "transfer_date"}},
};

// Filters on row and derived members, with operators SQL answers and ones only the rule does.
constexpr const char* kFilters[] = {
    "",
    R"([{"field":"amount","operator":"gt","value":"9.5"}])",
    R"([{"field":"amount","operator":"lte","value":"100"}])",
    R"([{"field":"amount","operator":"is","value":"100.00"}])",
    R"([{"field":"amount","operator":"between","value":"100","value_to":"1"}])",
    R"([{"field":"status","operator":"is","value":"Reversed"}])",
    R"([{"field":"display_number","operator":"contains","value":"xfer-10"}])",
    R"([{"field":"display_number","operator":"after","value":"5"}])",
    R"([{"field":"from_account_label","operator":"contains","value":"\u00b7 bank"}])",
    R"([{"field":"to_account_label","operator":"is","value":"10"}])",
    R"([{"field":"bank_account_label","operator":"is_not","value":"1010 \u00b7 bank"}])",
    R"([{"field":"source_summary","operator":"contains","value":"+ 1 more"}])",
    R"([{"field":"source_summary","operator":"before","value":"4"}])",
    R"([{"field":"document_number","operator":"is_not","value":"abc"}])",
    R"([{"field":"entry_no","operator":"is","value":"  "}])",
    R"([{"field":"posting_date","operator":"on","value":"2024-02-01"}])",
    R"([{"field":"created_at","operator":"after","value":"2024-02"}])",
    R"([{"field":"reversed_by_entry_id","operator":"contains","value":"rev"}])",
    R"([{"field":"source_currency","operator":"is","value":"usd"}])",
    R"([{"field":"attachment_ids","operator":"contains","value":"att-1"}])",
    R"([{"field":"lines","operator":"contains","value":"sales"}])",
    R"([{"field":"description","operator":"eq","value":"9"}])",
    R"([{"field":"amount","operator":"like","value":"9"}])",
    R"([{"field":"nope","operator":"is","value":"x"}])",
    R"({"field":"amount"})",
};
// The three empty texts mean no search, and a drawn text is used only 40 times in 100, so about a
// quarter of the rounds search at all.
constexpr const char* kSearches[] = {"", "", "", "1010 \u00b7", "xfer", " + 2 MORE", "att-2", "9.50"};
constexpr const char* kScopes[] = {"", "", "bank", "card", "savings"};

// The parameter is the seed of the book. Inside corvane, plain testing:: names the project's own
// helpers, so gtest's namespace needs the leading ::.
class JournalResourceListDifferential : public ::testing::TestWithParam<unsigned> {};

// A random book of the seed, written by a plain client.
void add_random_book(db::Connection& conn, std::mt19937& rng, unsigned seed) {
    // The accounts come first because the lines written afterwards refer to them by id.
    add_accounts(conn, rng);
    EntryGenerator generator(conn, rng);
    if (chance(rng, 15)) generator.use_unsure_dates();
    // Zero is included, so an empty book is one of the cases.
    const int entries = std::uniform_int_distribution<int>(0, 60)(rng);
    for (int i = 0; i < entries; ++i) {
        const int roll = std::uniform_int_distribution<int>(0, 99)(rng);
        // Out of 100 rolls, 45 give transfers and 40 give deposits. Rebuilt entries take the next
        // 5 only when the seed is divisible by 4; otherwise those rolls fall through to manual
        // entries, which then get 15 instead of 10.
        if (roll < 45) generator.add_transfer("transfer");
        else if (roll < 85) generator.add_deposit();
        else if (roll < 90 && seed % 4 == 0) generator.add_transfer("professional_gl_rebuild");
        else generator.add_transfer("manual");
    }
}

TEST_P(JournalResourceListDifferential, PagesEqualTheRule) {
    testing::JournalBook book;
    db::Connection& conn = book.conn();
    std::mt19937 rng(GetParam());
    add_random_book(conn, rng, GetParam());
    // A plain client wrote the book: its entries are marked and the lists count them, until
    // a write of the service judges them (every other seed).
    if (GetParam() % 2 == 1) keep_stale_journal_resource_entries(conn);

    for (const ListedKind& listed : kKinds) {
        const JournalResourceListKind& kind = listed.kind();
        for (int round = 0; round < 30; ++round) {
            CursorPageQuery query;
            // The first 25 rounds take each filter once in table order and the last 5 draw one at
            // random. If the table grew beyond the 30 rounds, the filters past that point would
            // never run.
            const std::string filters = round < static_cast<int>(std::size(kFilters)) ? kFilters[round]
                                                                                      : pick(rng, kFilters);
            if (!filters.empty()) query.filters = filters;
            if (const std::string search = pick(rng, kSearches); !search.empty() && chance(rng, 40)) query.search = search;
            // The distribution includes its upper bound, hence size() - 1. A kind with no sort
            // fields would make that wrap around to a huge index.
            if (chance(rng, 70)) query.sort_by = listed.sort_fields[std::uniform_int_distribution<size_t>(
                0, listed.sort_fields.size() - 1)(rng)];
            testing::add_random_direction_and_limit(rng, query);
            std::optional<std::string> scope;
            if (const std::string picked = pick(rng, kScopes); !picked.empty()) scope = picked;
            // Both callables take the query as a parameter instead of capturing it, so the helper
            // can run them with queries of its own. The label carries the seed, round and scope
            // needed to find a failing case again.
            testing::expect_same_pages(
                [&](const CursorPageQuery& q) { return list_journal_resource_page(conn, kind, "b1", scope, q); },
                [&](const CursorPageQuery& q) { return list_journal_resource_page_by_rule(conn, kind, "b1", scope, q); },
                query,
                std::string(listed.name) + " seed " + std::to_string(GetParam()) + " round " + std::to_string(round) +
                    " scope " + scope.value_or("-"));
            // A fatal assertion inside the helper returns only from the helper, so the test has to
            // check for it and stop here itself.
            if (HasFatalFailure()) return;
        }
    }
}

// The upper bound is excluded, so the seeds are 1 to 24. Twelve are odd and have their entries
// judged first, and the six divisible by 4 can contain rebuilt entries.
INSTANTIATE_TEST_SUITE_P(RandomBooks, JournalResourceListDifferential, ::testing::Range(1u, 25u));

// The kept well-formed entries and their counts, after each change by the journal's
// writers or a plain client and the judging of the entries it marked, against the journal
// as it stands: no part disagrees, the kept count is the entries counted afresh (none while
// an entry is marked or the table is not trusted), and the first page with its total is
// the rule's.
class JournalResourceListKeptCounts : public ::testing::TestWithParam<unsigned> {};

// Uses the default query, with no filter, search or sort, so this compares the plain first page
// and total of each list, once for the whole book and once for one account.
void expect_first_pages_equal_the_rule(db::Connection& conn, const std::string& step) {
    for (const ListedKind& listed : kKinds)
        for (const std::optional<std::string>& scope : {std::optional<std::string>(), std::optional<std::string>("bank")}) {
            const JournalResourceListKind& kind = listed.kind();
            testing::expect_same_pages(
                [&](const CursorPageQuery& q) { return list_journal_resource_page(conn, kind, "b1", scope, q); },
                [&](const CursorPageQuery& q) { return list_journal_resource_page_by_rule(conn, kind, "b1", scope, q); },
                CursorPageQuery{}, std::string(listed.name) + " scope " + scope.value_or("-") + " after " + step);
        }
}

void expect_kept_counts_current(db::Connection& conn, const std::string& step) {
    EXPECT_EQ(journal_resource_list_count_disagreements(conn), std::vector<DerivedKey>{}) << step;
    for (const ListedKind& listed : kKinds) {
        const JournalResourceListKind& kind = listed.kind();
        // Counts from the journal itself with the kind's own FROM and conditions. DISTINCT keeps
        // an entry at one however many rows a join gives it. A null scope switches the account
        // test off; otherwise one line on the account, on either side, is enough.
        std::string counted = "SELECT COUNT(DISTINCT je.id) FROM " + journal_resource_well_formed_from(kind, false) +
                              " WHERE je.book_id = 'b1' AND (?1 IS NULL OR EXISTS (SELECT 1 FROM journal_lines s "
                              "WHERE s.entry_id = je.id AND s.account_id = ?1))";
        for (const std::string& condition : kind.well_formed_conditions) counted += " AND " + condition;
        for (const std::optional<std::string>& scope : {std::optional<std::string>(), std::optional<std::string>("bank"),
                                                       std::optional<std::string>("card"),
                                                       std::optional<std::string>("sales")}) {
            auto count = conn.prepare(counted);
            count.bind(1, scope);
            ASSERT_TRUE(count.step());
            // An empty optional never equals a number, so this also fails when the kept count is
            // withheld, even if the fresh count is 0. Call it only when no entry is marked and the
            // table is trusted.
            EXPECT_EQ(kept_journal_resource_count(conn, kind.source_type, "b1", scope, "9999"),
                      static_cast<std::uint64_t>(count.column_int64(0)))
                << listed.name << " scope " << scope.value_or("-") << " after " << step;
        }
    }
    expect_first_pages_equal_the_rule(conn, step);
}

// An empty text leaves that side out of the line altogether instead of sending it as zero.
json line(const char* account, const char* debit, const char* credit) {
    json line = {{"account_id", account}, {"source_currency", "USD"}, {"exchange_rate", "1"}};
    if (*debit) line["debit_source"] = debit;
    if (*credit) line["credit_source"] = credit;
    return line;
}

json entry_payload(const char* source_type, json lines) {
    return {{"transaction_date", "2024-01-15"}, {"posting_date", "2024-01-15"}, {"source_ref", "test:1"},
            {"source_type", source_type},       {"description", "Kept"},          {"lines", std::move(lines)}};
}

TEST_P(JournalResourceListKeptCounts, FollowEveryChangeToEntriesLinesAndAccounts) {
    testing::PostingBook book;
    book.set_approval_level("light");
    db::Connection& conn = book.conn();
    std::mt19937 rng(GetParam());
    add_random_book(conn, rng, GetParam());
    // The random book was written without the service and may have left marks. They have to be
    // judged before the first comparison, because no kept count is given while a mark remains.
    keep_stale_journal_resource_entries(conn);
    expect_kept_counts_current(conn, "the random book");

    // Filled by the first change and read by the one that reverses the transfer, so those two must
    // keep their order.
    std::string transfer;
    struct Change {
        const char* what;
        std::function<void()> apply;
    };
    // The changes run in this order on one book, and several come in pairs where the second undoes
    // the first: card, sales and savings each return to their earlier state. Removing or moving
    // one half changes the ground for all that follow.
    const Change changes[] = {
        {"a transfer posted by the journal writer",
         [&] { transfer = book.create_posted(entry_payload("transfer", {line("card", "42.00", ""), line("bank", "", "42")})); }},
        {"a deposit posted from its draft",
         [&] {
             const std::string draft = book.create_draft(entry_payload(
                 "bank_deposit", {line("savings", "150.25", ""), line("sales", "", "100"), line("equity", "", "50.25")}));
             // The approval is consumed for the same draft and within the same request as the
             // posting, just before it.
             book.in_request([&](const HeaderList& headers) {
                 consume_or_auto_approval(conn, headers, "b1", std::nullopt, "entry.post", draft, json::object());
                 return post_entry(conn, "b1", draft, headers);
             });
         }},
        {"the transfer reversed",
         [&] {
             book.in_request([&](const HeaderList& headers) {
                 consume_or_auto_approval(conn, headers, "b1", std::nullopt, "entry.reverse", transfer, json::object());
                 return reverse_entry(conn, "b1", transfer, {{"reversal_date", "2024-01-20"}}, headers);
             });
         }},
        {"a statement account made plain", [&] { conn.exec("UPDATE accounts SET statement_account_kind = 'none' WHERE id = 'card'"); }},
        {"it made a statement account again",
         [&] { conn.exec("UPDATE accounts SET statement_account_kind = 'credit_card_liability' WHERE id = 'card'"); }},
        {"a source account made a bank account", [&] { conn.exec("UPDATE accounts SET statement_account_kind = 'bank_asset' WHERE id = 'sales'"); }},
        {"it made plain again", [&] { conn.exec("UPDATE accounts SET statement_account_kind = 'none' WHERE id = 'sales'"); }},
        {"a bank account moved to the other book", [&] { conn.exec("UPDATE accounts SET book_id = 'b2' WHERE id = 'savings'"); }},
        {"it moved back", [&] { conn.exec("UPDATE accounts SET book_id = 'b1' WHERE id = 'savings'"); }},
        {"the drafts deleted",
         [&] {
             // The entries go last. The links and lines are found through the draft entries, so
             // deleting the entries first would leave the other two statements nothing to match.
             conn.exec("DELETE FROM document_links WHERE entry_id IN (SELECT id FROM journal_entries WHERE status = 'draft');"
                       "DELETE FROM journal_lines WHERE entry_id IN (SELECT id FROM journal_entries WHERE status = 'draft');"
                       "DELETE FROM journal_entries WHERE status = 'draft'");
         }},
        {"an account deleted by a client without foreign key checks",
         [&] { conn.exec("PRAGMA foreign_keys = OFF; DELETE FROM accounts WHERE id = 'sales'"); }},
        {"the account written again",
         [&] {
             // Foreign key checks stay off between the deletion and this step, so the judging and
             // comparisons in between run with any remaining sales lines naming a missing account.
             // The row is put back before the checks are switched on again.
             conn.exec("INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category, status, "
                       "created_at, updated_at) VALUES ('sales', 'b1', '4000', 'Sales', 'revenue', 'credit', 'revenue', "
                       "'active', 't', 't'); PRAGMA foreign_keys = ON");
         }},
    };
    for (const Change& change : changes) {
        change.apply();
        // Entries the change marked are judged by the next write of the service; until
        // then the lists count.
        if (conn.query_int64("SELECT COUNT(*) FROM journal_resource_list_stale_entries").value_or(0) > 0) {
            // One marked entry is enough to withhold the count. The transfer count is expected to
            // be absent even if the marked entry is a deposit.
            EXPECT_EQ(kept_journal_resource_count(conn, "transfer", "b1", std::nullopt, "9999"), std::nullopt);
            expect_first_pages_equal_the_rule(conn, std::string(change.what) + " (marked)");
        }
        keep_stale_journal_resource_entries(conn);
        expect_kept_counts_current(conn, change.what);
        // Stops on any failure, not only fatal ones, because later changes build on this one and
        // would fail for the same cause.
        if (HasFailure()) return;
    }

    // A client's REPLACE moves a line without its delete: its entry is marked before it
    // goes, so the next write of the service judges it.
    conn.exec(R"(
        INSERT OR REPLACE INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate,
            debit_source, credit_source, debit_functional, credit_functional)
        SELECT l.id, l.entry_id, l.line_no, 'loan', l.source_currency, l.exchange_rate, l.debit_source,
            l.credit_source, l.debit_functional, l.credit_functional
        FROM journal_lines l JOIN journal_entries e ON e.id = l.entry_id
        WHERE e.source_type = 'bank_deposit' AND e.status = 'posted' AND l.line_no = 2)");
    EXPECT_EQ(kept_journal_resource_count(conn, "bank_deposit", "b1", std::nullopt, "9999"), std::nullopt);
    // The kept rows still describe the lines as they were before the replacement, so a
    // disagreement is expected here. The pages compared next must be right all the same, because
    // the lists count while a mark remains.
    EXPECT_FALSE(journal_resource_list_count_disagreements(conn).empty());
    expect_first_pages_equal_the_rule(conn, "a REPLACE");
    keep_stale_journal_resource_entries(conn);
    expect_kept_counts_current(conn, "a REPLACE judged");

    // Marks a writer outside the service left, and a start that has not checked yet: the
    // check after the start judges them afresh.
    conn.exec("UPDATE accounts SET statement_account_kind = 'none' WHERE id = 'bank'");
    distrust_derived_tables(conn);
    // Both calls of check_derived_tables below take this lock, and it is held until the test ends.
    WriterLock writer;
    check_derived_tables(conn, writer);
    expect_kept_counts_current(conn, "the check after marks were left");

    // Kept rows a client removed, and a start that has not checked them yet: the lists
    // count until the check has rebuilt them.
    conn.exec("DELETE FROM journal_resource_list_entries");
    distrust_derived_tables(conn);
    // The emptied table by itself would suggest a count of 0. The absent value is what tells the
    // list to count the journal instead.
    EXPECT_EQ(kept_journal_resource_count(conn, "transfer", "b1", std::string("card"), "9999"), std::nullopt);
    expect_first_pages_equal_the_rule(conn, "kept rows removed");
    check_derived_tables(conn, writer);
    expect_kept_counts_current(conn, "the check after kept rows were removed");

    // The kinds' own indexes dropped by a client: the check still finds what differs.
    conn.exec("DROP INDEX idx_journal_entries_transfer_list; DROP INDEX idx_journal_entries_bank_deposit_list");
    // The two checks belong together: without the indexes, intact rows must raise no disagreement,
    // and the removed rows below must still raise one.
    EXPECT_EQ(journal_resource_list_count_disagreements(conn), std::vector<DerivedKey>{});
    conn.exec("DELETE FROM journal_resource_list_entries");
    EXPECT_FALSE(journal_resource_list_count_disagreements(conn).empty());
}

// Seeds 1 to 8, so the rebuilt entries can appear under seeds 4 and 8.
INSTANTIATE_TEST_SUITE_P(RandomBooks, JournalResourceListKeptCounts, ::testing::Range(1u, 9u));

// The fold on hand-made rows: what forms an item and what leaves the entry out.
TEST(JournalResourceListFold, EntriesThatFormNoItemAreLeftOutOfTheList) {
    auto row = [](const std::string& entry, const std::string& account, const std::string& kind,
                  const std::string& debit, const std::string& credit, const std::string& currency = "USD") {
        JournalResourceLineProjection line;
        line.entry_id = entry;
        line.book_id = "b1";
        line.status = "posted";
        line.transaction_date = line.posting_date = "2024-01-15";
        line.created_at = "2024-01-15T00:00:00.000Z";
        line.account_id = account;
        // Account "a" gets a real code and every other account a blank one, which gives both forms
        // of label from one helper.
        line.account_code = account == "a" ? "1000" : " ";
        line.account_name = account == "a" ? "Operating Cash" : "Card";
        line.statement_account_kind = kind;
        line.source_currency = currency;
        line.debit_source = debit;
        line.credit_source = credit;
        return line;
    };
    // Each entry other than "good" breaks one thing. "unequal" differs by 0.004, which rounding to
    // cents would hide. In "two-credits" the 2 and 3 do add up to 5, but there are three lines.
    // "plain" has an account of kind 'none', "currency" a blank currency on one side, and
    // "unreadable" an amount that is no number and must drop the entry without an exception.
    const std::vector<JournalResourceLineProjection> rows{
        row("good", "b", "credit_card_liability", "100.00", "0"), row("good", "a", "bank_asset", "0", "100"),
        row("unequal", "b", "bank_asset", "100.004", "0"),       row("unequal", "a", "bank_asset", "0", "100.00"),
        row("plain", "b", "none", "5", "0"),                     row("plain", "a", "bank_asset", "0", "5"),
        row("two-credits", "b", "bank_asset", "5", "0"),         row("two-credits", "a", "bank_asset", "0", "2"),
        row("two-credits", "a", "bank_asset", "0", "3"),         row("currency", "b", "bank_asset", "5", "0"),
        row("currency", "a", "bank_asset", "0", "5", " "),       row("unreadable", "b", "bank_asset", "x", "0"),
        row("unreadable", "a", "bank_asset", "0", "5"),
    };
    const std::vector<json> items = build_transfer_list_items(rows);
    // Fatal on purpose: with an empty result, the items[0] below would read past the end of the
    // vector.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["id"], "good");
    EXPECT_EQ(items[0]["amount"], "100.00");
    // The sending account is the one on the credit line, even though the debit line comes first in
    // the rows.
    EXPECT_EQ(items[0]["from_account_label"], "1000 \u00b7 Operating Cash");
    // The blank code trims to nothing, so the label is the name alone, without the separating dot.
    EXPECT_EQ(items[0]["to_account_label"], "Card");
    // The rows set neither a document number nor an entry number, so the display number falls back
    // to the entry's id.
    EXPECT_EQ(items[0]["display_number"], "good");
}

}  // namespace journal_resource_list_differential_test
}  // namespace corvane
