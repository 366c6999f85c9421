#include "routes/native_v1/journal/entry_writer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>

#include "routes/native_v1/journal/journal_fixture.h"
#include "routes/native_v1/request_frame/canonical_json.h"
#include "routes/native_v1/tax_postings/tax_usage.h"
#include "text/json_reader.h"
#include "state/account_day_balances.h"
#include "state/cash_flow_totals.h"
#include "state/derived_table_check.h"
#include "state/derived_tables.h"
#include "state/entry_search_texts.h"
#include "state/journal_resource_list_counts.h"
#include "state/ledger_day_counts.h"
#include "support/trigger_runs.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing::balanced_entry;
using testing::error_of;
using testing::JournalBook;

const HeaderList kHeaders = {{"X-Request-Id", "req-1"}, {"Idempotency-Key", "k"}};

std::int64_t audit_rows(JournalBook& book, const std::string& action) {
    auto stmt = book.conn().prepare("SELECT count(*) FROM audit_log WHERE entity_type = 'journal_entry' AND action = ?1");
    stmt.bind(1, action);
    stmt.step();
    return stmt.column_int64(0);
}

TEST(EntryWriter, PostedEntryDrawsTheNextJournalNumberAndStoresTheLedgerForms) {
    JournalBook book;
    json payload = balanced_entry("12.5");
    payload["lines"][0]["exchange_rate"] = "1.500000";
    payload["lines"][0]["debit_functional"] = "18.75";
    payload["lines"][1]["credit_functional"] = "18.75";
    payload["lines"][1]["exchange_rate"] = "1.5";
    payload["lines"][1]["tax_code_id"] = "vat";
    payload["lines"][1]["tax_claimable_ratio"] = 1;
    const JournalEntry entry = create_posted_entry(book.conn(), "b1", payload, kHeaders);

    EXPECT_EQ(entry["status"], "posted");
    EXPECT_EQ(entry["document_number"], "JVN-0001");
    EXPECT_EQ(entry["entry_no"], "JVN-0001");
    EXPECT_EQ(entry["policy_id"], "pol-1");
    EXPECT_EQ(entry["request_id"], "req-1");
    EXPECT_EQ(entry["agent_id"], "authorized-client");
    EXPECT_TRUE(entry["posted_at"].is_string());
    EXPECT_TRUE(entry["reverses_entry_id"].is_null());
    const json& first = entry["lines"][0];
    EXPECT_EQ(first["exchange_rate"], "1.5");
    EXPECT_EQ(first["debit_source"], "12.50");
    EXPECT_EQ(first["credit_source"], "0.00");
    EXPECT_EQ(first["debit_functional"], "18.75");
    for (const char* key : {"tax_amount_override", "tax_claimable_ratio", "tax_code_id", "tax_detail",
                            "tax_override_reason", "dimension_json", "description"})
        EXPECT_TRUE(first[key].is_null()) << key;
    EXPECT_EQ(first["dimensions"], json::array());
    EXPECT_EQ(entry["lines"][1]["tax_claimable_ratio"], "1.0000");
    EXPECT_EQ(audit_rows(book, "create_draft"), 0) << "a posted entry is audited by its workflow";

    EXPECT_EQ(create_posted_entry(book.conn(), "b1", balanced_entry(), kHeaders)["document_number"], "JVN-0002");
}

TEST(EntryWriter, PostedEntryKeepsAFreePayloadNumberAndRefusesATakenOne) {
    JournalBook book;
    json payload = balanced_entry();
    payload["document_number"] = "OB-1";
    EXPECT_EQ(create_posted_entry(book.conn(), "b1", payload, kHeaders)["entry_no"], "OB-1");
    const ApiError taken = error_of([&] { create_posted_entry(book.conn(), "b1", payload, kHeaders); });
    EXPECT_EQ(taken.status(), 409);
    EXPECT_EQ(taken.code(), "DOCUMENT_SEQUENCE_CONFLICT");
}

TEST(EntryWriter, ReversingEntryMayNameInactiveAccounts) {
    JournalBook book;
    const JournalEntry original = create_posted_entry(book.conn(), "b1", balanced_entry(), kHeaders);
    json payload = balanced_entry();
    payload["lines"][0]["account_id"] = "old";
    EXPECT_EQ(error_of([&] { create_posted_entry(book.conn(), "b1", payload, kHeaders); }).code(), "ACCOUNT_INACTIVE");
    const JournalEntry reversal =
        create_posted_entry(book.conn(), "b1", payload, kHeaders, original["id"].get<std::string>());
    EXPECT_EQ(reversal["reverses_entry_id"], original["id"]);
}

// Every row of every kept table as text, each value with its type, sorted. The ids of the
// entries and lines and the entries' times are written as the entry's number (and the
// line's), so that two files posted alike compare equal; digests of kept texts, which
// cover the ids, are left out (the checks compare them with their texts).
std::vector<std::string> kept_rows(JournalBook& book) {
    std::vector<std::pair<std::string, std::string>> names;
    for (auto select = book.conn().prepare(
             "SELECT id, entry_no, created_at, posted_at, updated_at FROM journal_entries ORDER BY entry_no");
         select.step();) {
        const std::string number = "<" + select.column_text(1) + ">";
        names.emplace_back(select.column_text(0), number);
        for (int column = 2; column < 5; ++column) {
            std::string time = select.column_text(column);
            names.emplace_back(time, "<time>");
            std::transform(time.begin(), time.end(), time.begin(), [](unsigned char c) { return std::tolower(c); });
            names.emplace_back(time, "<time>");  // as the search texts hold it
        }
    }
    for (auto select = book.conn().prepare(
             "SELECT l.id, e.entry_no, l.line_no FROM journal_lines l JOIN journal_entries e ON e.id = l.entry_id");
         select.step();)
        names.emplace_back(select.column_text(0), "<" + select.column_text(1) + " line " + select.column_text(2) + ">");
    std::vector<std::string> rows;
    for (const DerivedTables* set : kept_table_sets())
        for (const std::string& table : derived_table_names(*set)) {
            auto select = book.conn().prepare("SELECT * FROM " + table);
            while (select.step()) {
                std::string row = table;
                for (int column = 0; column < select.column_count(); ++column) {
                    const std::string name = sqlite3_column_name(select.raw(), column);
                    if (name.find("digest") != std::string::npos) continue;
                    row += "|" + name + "=" + std::to_string(select.column_type(column)) + ":" +
                           select.column_text(column);
                }
                for (const auto& [from, to] : names)
                    if (!from.empty())
                        for (std::size_t at = row.find(from); at != std::string::npos; at = row.find(from, at))
                            row.replace(at, from.size(), to);
                rows.push_back(std::move(row));
            }
        }
    std::sort(rows.begin(), rows.end());
    return rows;
}

struct Posting {
    json payload;
    bool reverses_previous = false;  // posted as the reversal of the entry before it
};

// Posts the entries, then works out what they made stale, as every write does before it commits.
void post_all(JournalBook& book, const std::vector<Posting>& postings) {
    std::string previous;
    for (const Posting& posting : postings)
        previous = create_posted_entry(book.conn(), "b1", posting.payload, kHeaders,
                                       posting.reverses_previous ? std::optional(previous) : std::nullopt)["id"];
    keep_stale_tax_usage_days(book.conn());
    keep_stale_journal_resource_entries(book.conn());
}

// Whether a trigger runs at each inserted line of an entry.
bool line_insert_trigger(std::string_view name) { return name.ends_with("line_ai") || name.ends_with("line_bi"); }

// Posts the entries one by one outside a transaction (each line through the kept tables'
// triggers, after its entry) and all in one transaction (large entries lines first, the
// largest past the lines' insert triggers), and expects the same rows in every kept table,
// in agreement with the journal by every whole-table check. Returns how often the batched
// posting ran a line's insert trigger; `groups`, when given, gets how many groups of lines
// its writer left for the entry rows' triggers. None are left behind.
std::int64_t expect_same_kept_rows_both_ways(const std::vector<Posting>& postings, std::int64_t* groups = nullptr) {
    JournalBook one_by_one, batched;
    for (JournalBook* book : {&one_by_one, &batched})
        book->conn().exec(R"(
            INSERT INTO dimensions (id, book_id, code, name, status, created_at, updated_at)
            VALUES ('d1', 'b1', 'D1', 'Region', 'active', 't', 't');
            INSERT INTO dimension_values (id, book_id, dimension_id, code, name, status, created_at, updated_at)
            VALUES ('v1', 'b1', 'd1', 'V1', 'North', 'active', 't', 't');)");
    post_all(one_by_one, postings);
    batched.conn().exec(R"(
        CREATE TEMP TABLE groups_written (n);
        CREATE TEMP TRIGGER count_groups AFTER INSERT ON main.entry_line_groups BEGIN
            INSERT INTO groups_written VALUES (1);
        END;)");
    std::int64_t runs = 0;
    {
        testing::TriggerRuns line_triggers(batched.conn(), line_insert_trigger);
        db::Transaction transaction(batched.conn());
        post_all(batched, postings);
        transaction.commit();
        runs = line_triggers.count();
    }
    const std::vector<std::string> expected = kept_rows(one_by_one);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(kept_rows(batched), expected);
    for (const DerivedTableCheck& check : derived_table_checks())
        EXPECT_TRUE(check.disagreements(batched.conn()).empty()) << check.table;
    EXPECT_EQ(batched.conn().query_int64("SELECT count(*) FROM entry_line_groups").value_or(-1), 0);
    if (groups) *groups = batched.conn().query_int64("SELECT count(*) FROM groups_written").value_or(-1);
    return runs;
}

// Posted entries inside a transaction keep the same totals as when each line is added to a
// posted entry one by one.
TEST(EntryWriter, PostedEntriesInATransactionKeepTheSameTotals) {
    auto line = [](const char* account, const char* side, const char* amount) {
        return json{{"account_id", account}, {"source_currency", "USD"}, {"exchange_rate", "1"}, {side, amount}};
    };
    std::vector<Posting> postings;
    json loan = balanced_entry();
    loan["lines"] = {line("bank", "debit_source", "960.78"), line("rent", "debit_source", "19.22"),
                     line("loan", "credit_source", "980.00")};
    postings.push_back({loan});
    json mixed = balanced_entry();
    mixed["transaction_date"] = "2024-04-02";
    mixed["posting_date"] = "2024-04-02";
    mixed["lines"] = {line("cash", "debit_source", "100.01"), line("sales", "credit_source", "33.33"),
                      line("equity", "credit_source", "33.34"), line("loan", "credit_source", "33.34"),
                      line("rent", "debit_source", "5.00"), line("bank", "credit_source", "5.00")};
    postings.push_back({mixed});
    postings.push_back({balanced_entry("42.42")});

    EXPECT_GT(expect_same_kept_rows_both_ways(postings), 0);
}

// An entry of `pairs` debit and credit pairs across cash, financing, operating and revenue
// accounts, every fifth pair taxed and every seventh with dimensions; reversed, each side
// swapped.
json large_entry(int pairs, bool reversed = false) {
    const char* accounts[][2] = {{"bank", "loan"}, {"cash", "sales"}, {"rent", "bank"}, {"cash", "equity"}, {"rent", "cash"}};
    json entry = balanced_entry();
    entry["transaction_date"] = entry["posting_date"] = "2024-04-03";
    entry["lines"] = json::array();
    for (int pair = 0; pair < pairs; ++pair) {
        const std::string amount = std::to_string(pair + 1) + "." + std::to_string(10 + pair % 90);
        for (int side = 0; side < 2; ++side) {
            json line = {{"account_id", accounts[pair % 5][side]},
                         {"source_currency", "USD"},
                         {"exchange_rate", "1"},
                         {(side == 0) != reversed ? "debit_source" : "credit_source", amount}};
            if (pair % 5 == 1 && side == 1) line["tax_code_id"] = "vat";
            if (pair % 7 == 3) line["dimensions"] = json::array({{{"dimension_id", "d1"}, {"dimension_value_id", "v1"}}});
            entry["lines"].push_back(std::move(line));
        }
    }
    return entry;
}

// A large entry goes in lines first, its lines summed in groups for the entry row's
// triggers, and from 1,000 lines past the lines' insert triggers: entries of 300 and 1,000
// lines and the reversal of the larger keep the same rows in every kept table as when their
// lines are added one by one.
TEST(EntryWriter, LargePostedEntriesInATransactionKeepTheSameRows) {
    const std::vector<Posting> lines_first = {{balanced_entry("7.07")}, {large_entry(150)}, {balanced_entry("42.42")}};
    std::int64_t groups = 0;
    const std::int64_t runs_of_small_entries = expect_same_kept_rows_both_ways(lines_first, &groups);
    EXPECT_GT(runs_of_small_entries, 0) << "300 lines go through the triggers";
    EXPECT_GT(groups, 0) << "the 300 lines reach the entry's triggers in groups";
    EXPECT_LT(groups, 300 / 4);

    const std::vector<Posting> past_triggers = {
        {balanced_entry("7.07")}, {large_entry(150)}, {large_entry(500)}, {large_entry(500, true), true},
        {balanced_entry("42.42")}};
    EXPECT_EQ(expect_same_kept_rows_both_ways(past_triggers), runs_of_small_entries) << "1,000 lines go past them";
}

TEST(EntryWriter, DraftKeepsNoNumberAndIsAudited) {
    JournalBook book;
    json payload = balanced_entry();
    payload["attachment_ids"] = {"att-2", "att-1"};
    payload["external_doc_ids"] = {"EXT-1"};
    const JournalEntry draft = create_draft_entry(book.conn(), "b1", payload, kHeaders);
    EXPECT_EQ(draft["status"], "draft");
    EXPECT_TRUE(draft["document_number"].is_null());
    EXPECT_TRUE(draft["entry_no"].is_null());
    EXPECT_TRUE(draft["posted_at"].is_null());
    EXPECT_FALSE(draft.contains("updated_at"));
    EXPECT_EQ(draft["external_doc_ids"], json::array({"EXT-1"}));
    json sorted_attachments = draft["attachment_ids"];
    std::sort(sorted_attachments.begin(), sorted_attachments.end());
    EXPECT_EQ(sorted_attachments, json::array({"att-1", "att-2"}));
    EXPECT_EQ(audit_rows(book, "create_draft"), 1);
}

// Entries whose stored form differs from their payload: a plain one; line numbers out of
// order, awkward texts, tax and dimensions; four document links. Adds the dimension they name.
std::vector<std::pair<std::string, json>> awkward_entries(JournalBook& book) {
    book.conn().exec(R"(
        INSERT INTO dimensions (id, book_id, code, name, created_at, updated_at) VALUES ('d1', 'b1', 'P', 'P', 't', 't');
        INSERT INTO dimension_values (id, book_id, dimension_id, code, name, created_at, updated_at)
        VALUES ('v1', 'b1', 'd1', 'P1', 'P1', 't', 't');)");
    auto line = [](json& payload, size_t index) -> json& { return payload["lines"][index]; };
    std::vector<std::pair<std::string, json>> payloads;
    payloads.emplace_back("plain", balanced_entry("12.345"));
    {
        json p = balanced_entry("7");
        p["lines"].push_back(
            {{"account_id", "rent"}, {"source_currency", "eur"}, {"exchange_rate", "1.500000"}, {"debit_source", "2"}});
        p["lines"].push_back({{"account_id", "sales"}, {"source_currency", "EUR"}, {"exchange_rate", "1.5"},
                              {"credit_source", "2"}, {"credit_functional", "3.00"}});
        line(p, 0)["line_no"] = 9;
        line(p, 1)["line_no"] = -1;
        line(p, 2)["line_no"] = 4;
        line(p, 3)["line_no"] = 5;
        line(p, 0)["description"] = "Caf\u00e9 \"quoted\"\n\\ \u2028 \x01";
        line(p, 1)["tax_code_id"] = "vat";
        line(p, 1)["tax_claimable_ratio"] = "0.33333";
        line(p, 2)["tax_code_id"] = "vat";
        line(p, 2)["tax_amount_override"] = "0.4";
        line(p, 2)["tax_override_reason"] = "rounded by the supplier";
        line(p, 2)["tax_claimable_ratio"] = 0;
        line(p, 3)["dimensions"] = {{{"dimension_id", "d1"}, {"dimension_value_id", "v1"}}};
        p["description"] = "  spaced \u00fcnicode  ";
        p["document_number"] = "D-7";
        payloads.emplace_back("line numbers, texts, tax, dimensions", p);
    }
    {
        json p = balanced_entry();
        p["attachment_ids"] = {"att-2", "att-1"};
        p["external_doc_ids"] = {"EXT-2", "EXT-1"};
        payloads.emplace_back("document links", p);
    }
    return payloads;
}

// A draft's answer, audit row and kept search text come from the rows as written, not from
// a read: each must be byte for byte what reading the entry back gives.
TEST(EntryWriter, DraftAnswersExactlyWhatReadingItBackGives) {
    JournalBook book;
    std::vector<std::pair<std::string, json>> payloads = awkward_entries(book);
    const HeaderList headers = {{"Idempotency-Key", "k"}, {"X-Agent-Id", "agent \"x\""}};
    for (auto& [name, payload] : payloads) {
        SCOPED_TRACE(name);
        const std::string text = create_draft_entry_text(book.conn(), "b1", payload, headers);
        const std::string id = parse_stored_json(text).value()["id"];
        EXPECT_EQ(text, write_json_text(get_entry_from_conn(book.conn(), "b1", id)));
        auto stored = book.conn().prepare(R"(
            SELECT s.search_text, a.after_json FROM journal_entry_search_texts s, audit_log a
            WHERE s.entry_id = ?1 AND a.entity_id = ?1 AND a.action = 'create_draft')");
        stored.bind_all(id);
        ASSERT_TRUE(stored.step());
        EXPECT_EQ(stored.column_text(0), get_entry_search_text_from_conn(book.conn(), "b1", id));
        EXPECT_EQ(stored.column_text(1), text);

        // The tree form, for callers that keep working on the entry.
        if (payload.contains("document_number")) payload["document_number"] = "D-8";
        const JournalEntry created = create_draft_entry(book.conn(), "b1", payload, headers);
        EXPECT_EQ(write_json_text(created), write_json_text(get_entry_from_conn(book.conn(), "b1", created["id"].get<std::string>())));
    }
}

// A posted entry's kept search text comes from the rows as written when its document links
// are at most one, else from a read: either way it is what reading the entry back gives, for
// entries posted on their own and lines first in a transaction, past the lines' triggers too.
TEST(EntryWriter, PostedEntryKeepsTheSearchTextReadingItBackGives) {
    JournalBook book;
    std::vector<std::pair<std::string, json>> payloads = awkward_entries(book);
    for (const char* links : {"attachment_ids", "external_doc_ids"}) {
        json p = payloads[1].second;
        p.erase("document_number");
        p[links] = {std::string(links) == "attachment_ids" ? "att-1" : "EXT-1"};
        payloads.emplace_back(std::string("one link in ") + links, p);
    }
    payloads.emplace_back("1,000 lines", large_entry(500));
    const HeaderList headers = {{"Idempotency-Key", "k"}, {"X-Agent-Id", "agent \"x\""}};
    for (const bool in_transaction : {false, true}) {
        for (auto& [name, payload] : payloads) {
            SCOPED_TRACE(name + (in_transaction ? " in a transaction" : ""));
            payload.erase("document_number");
            std::optional<db::Transaction> transaction;
            if (in_transaction) transaction.emplace(book.conn());
            const std::string id = create_posted_entry_id(book.conn(), "b1", payload, headers);
            const std::string text = get_entry_search_text_from_conn(book.conn(), "b1", id);
            EXPECT_EQ(book.conn().query_text("SELECT search_text FROM journal_entry_search_texts WHERE entry_id = '" +
                                             id + "'"),
                      text);
            EXPECT_EQ(book.conn().query_text("SELECT text_digest FROM journal_entry_search_texts WHERE entry_id = '" +
                                             id + "'"),
                      std::to_string(entry_search_text_digest(id, "b1", text)));
            if (transaction) transaction->commit();
        }
    }
}

TEST(EntryWriter, UpdateReplacesTheDraftContentAndLinks) {
    JournalBook book;
    json payload = balanced_entry();
    payload["document_number"] = "D-1";
    payload["attachment_ids"] = {"att-1"};
    const JournalEntry draft = create_draft_entry(book.conn(), "b1", payload, kHeaders);
    const std::string id = draft["id"];

    json replacement = balanced_entry("40");
    replacement["document_number"] = "D-1";  // its own number stays allowed
    replacement["description"] = "Corrected";
    replacement["transaction_date"] = replacement["posting_date"] = "2024-04-02";
    replacement["attachment_ids"] = json::array();
    const JournalEntry after = update_draft_entry(book.conn(), "b1", id, replacement, {{"X-Agent-Id", "fixer"}});
    EXPECT_EQ(after["description"], "Corrected");
    EXPECT_EQ(after["posting_date"], "2024-04-02");
    EXPECT_EQ(after["document_number"], "D-1");
    EXPECT_EQ(after["agent_id"], "fixer");
    EXPECT_EQ(after["created_at"], draft["created_at"]);
    EXPECT_EQ(after["attachment_ids"], json::array()) << "links not in the payload's list are gone";
    EXPECT_EQ(after["lines"][0]["debit_source"], "40.00");
    EXPECT_EQ(after["lines"].size(), 2u);
    EXPECT_EQ(audit_rows(book, "update_draft"), 1);

    replacement.erase("document_number");
    EXPECT_TRUE(update_draft_entry(book.conn(), "b1", id, replacement, kHeaders)["document_number"].is_null());
}

TEST(EntryWriter, UpdateRefusesWhatIsNotAnEditableDraft) {
    JournalBook book;
    const std::string posted = create_posted_entry(book.conn(), "b1", balanced_entry(), kHeaders)["id"];
    json opening = balanced_entry();
    opening["source_type"] = "opening_balance";
    const std::string opening_draft = create_draft_entry(book.conn(), "b1", opening, kHeaders)["id"];
    json other = balanced_entry();
    other["document_number"] = "TAKEN";
    create_draft_entry(book.conn(), "b1", other, kHeaders);
    const std::string draft = create_draft_entry(book.conn(), "b1", balanced_entry(), kHeaders)["id"];

    struct Case {
        std::string book, id;
        json payload;
        int status;
        std::string code, message;
    };
    json short_payload = balanced_entry();
    short_payload["lines"].erase(1);
    const std::vector<Case> cases = {
        {"b1", "missing", balanced_entry(), 404, "ENTRY_NOT_FOUND", "entry not found"},
        {"b2", draft, balanced_entry(), 404, "ENTRY_NOT_FOUND", "entry not found"},
        {"b1", posted, json::object(), 400, "ENTRY_UPDATE_NOT_ALLOWED", "only draft journal entries can be edited"},
        {"b1", opening_draft, balanced_entry(), 400, "ENTRY_UPDATE_NOT_ALLOWED",
         "opening balance entries must be recreated through the opening balances workflow"},
        {"b1", draft, other, 409, "DOCUMENT_SEQUENCE_CONFLICT", "document number already exists"},
        {"b1", draft, short_payload, 400, "VALIDATION_FAILED", "at least two lines are required"},
    };
    for (const auto& c : cases) {
        const ApiError error = error_of([&] { update_draft_entry(book.conn(), c.book, c.id, c.payload, kHeaders); });
        EXPECT_EQ(error.status(), c.status) << c.message;
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.message(), c.message);
    }
    EXPECT_EQ(audit_rows(book, "update_draft"), 0);
}

}  // namespace
}  // namespace corvane
