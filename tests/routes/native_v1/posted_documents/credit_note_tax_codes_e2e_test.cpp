// Credit notes by amount on invoices and bills of several tax codes, in a EUR book whose codes
// each post to their own tax account: each code's tax and base in the summary, the returns
// and the runs fall by exactly what the note posted for that code, so a filed return leaves
// every tax account at zero whatever mix of notes the period holds. Notes an earlier build
// posted with one net line without a code count where their entries show each code's share,
// and the summary names those whose entries do not. A yen invoice an earlier build kept with
// half a yen of tax is credited in full at what its entry posted.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "decimal/decimal.h"
#include "support/api_client.h"
#include "support/book_ledger.h"
#include "support/book_setup.h"
#include "support/scaled_book.h"

namespace corvane::testing {
namespace credit_note_tax_codes {

using nlohmann::json;

// A document of each side and what its notes are named by.
struct Side {
    const char* path;       // "/invoices"
    const char* party_key;  // "customer_id"
    bool sales;
};
constexpr Side kInvoices{"/invoices", "customer_id", true};
constexpr Side kBills{"/bills", "vendor_id", false};
constexpr Side kSides[] = {kInvoices, kBills};

// A book (EUR at scale 2 unless named) with three sales codes on 2201, 2202, 2203 and three
// purchase codes on 1301, 1302, 1303 (20 %, 10 % and 5.5 %), and 2290 to clear them against.
struct TaxCodeBook : ScaledBook {
    explicit TaxCodeBook(const std::string& prefix, int scale = 2, const std::string& currency = "EUR")
        : ScaledBook(prefix, scale, currency), currency(currency) {
        const char* rates[] = {"0.20", "0.10", "0.055"};
        const char* names[] = {"20", "10", "55"};
        for (int i = 0; i < 3; ++i) {
            const std::string payable = create_book_account(base(), "220" + std::to_string(i + 1),
                                                            std::string("TVA ") + names[i], "liability", "credit",
                                                            "current_liability");
            const std::string receivable = create_book_account(base(), "130" + std::to_string(i + 1),
                                                               std::string("Input ") + names[i], "asset", "debit",
                                                               "current_asset");
            sales.push_back(create_book_tax_code(base(), book().token(), std::string("TVA") + names[i],
                                                 std::string("TVA ") + names[i], rates[i], "sales", payable));
            purchase.push_back(create_book_tax_code(base(), book().token(), std::string("DED") + names[i],
                                                    std::string("Input ") + names[i], rates[i], "purchase",
                                                    receivable));
        }
        clearing = create_book_account(base(), "2290", "Tax Clearing", "liability", "credit", "current_liability");
        customer = created("/customers", {{"name", "Kestrel"}})["id"];
        vendor = created("/vendors", {{"name", "Wren"}})["id"];
    }

    const std::vector<std::string>& codes(const Side& side) const { return side.sales ? sales : purchase; }

    // A document of the side issued on `date`, one line per {amount, code index}.
    json document(const Side& side, const std::string& date,
                  const std::vector<std::pair<std::string, int>>& lines) const {
        json items = json::array();
        for (const auto& [amount, code] : lines)
            items.push_back({{"description", "Goods"}, {"amount_total", amount}, {"tax_code_id", codes(side)[code]}});
        return created(side.path, {{side.party_key, side.sales ? customer : vendor},
                                   {"issue_date", date},
                                   {"due_date", "2026-03-31"},
                                   {"currency", currency},
                                   {"lines", items}});
    }

    // A bill's input tax accounts are assets like its expense lines could be: a note names
    // the expense account.
    json credit(const Side& side, const json& document, json body) const {
        if (!side.sales) body["expense_account_id"] = "5000";
        return acted(credit_path(side, document), body);
    }
    ClientResponse try_credit(const Side& side, const json& document, json body) const {
        if (!side.sales) body["expense_account_id"] = "5000";
        return post(credit_path(side, document), body);
    }
    static std::string credit_path(const Side& side, const json& document) {
        return std::string(side.path) + "/" + document["id"].get<std::string>() + ":credit-note";
    }

    json summary(const std::string& as_of) const { return get("/tax-summary?as_of=" + as_of); }

    // The summary's net tax of each code of the side, in code order.
    std::vector<std::string> net_taxes(const Side& side, const std::string& as_of) const {
        std::map<std::string, std::string> by_id;
        const json report = summary(as_of);
        for (const json& item : report["items"])
            by_id[item["tax_code_id"].get<std::string>()] = item["net_tax"].get<std::string>();
        std::vector<std::string> nets;
        for (const std::string& code : codes(side)) nets.push_back(by_id[code]);
        return nets;
    }

    // What the tax accounts of the side hold, as the summary would state it: payable tax
    // (credit less debit) for sales, claimable tax (debit less credit) negated for purchases.
    std::vector<std::string> held_as_net_tax(const Side& side) const {
        const std::vector<std::string> held = side.sales ? balances({"2201", "2202", "2203"})
                                                         : balances({"1301", "1302", "1303"});
        std::vector<std::string> nets;
        for (const std::string& amount : held) nets.push_back((-*Decimal::parse(amount)).to_fixed(scale()));
        return nets;
    }

    // A return drafted for the month and filed; the draft.
    json file_return(const std::string& start, const std::string& end) const {
        const json draft =
            created("/tax-returns", {{"period_start", start}, {"period_end", end}, {"offset_account_id", clearing}});
        acted("/tax-returns/" + draft["id"].get<std::string>() + ":file", json::object());
        return draft;
    }

    std::vector<std::string> tax_accounts() const {
        return balances({"2201", "2202", "2203", "1301", "1302", "1303"});
    }

    // What the tax accounts hold once a filed return cleared them.
    std::vector<std::string> no_tax_held() const {
        return std::vector<std::string>(6, Decimal().to_fixed(static_cast<std::uint32_t>(scale())));
    }

    std::string currency;
    std::vector<std::string> sales, purchase;
    std::string clearing, customer, vendor;
};

// The lines of an entry as "Dr|Cr code amount [tax code]".
std::vector<std::string> coded_layout(const TaxCodeBook& book, const std::string& entry_id,
                                      const std::map<std::string, std::string>& code_names) {
    const json entry = book.get("/entries/" + entry_id);
    std::vector<std::string> layout = book_entry_layout(book.base(), entry);
    for (std::size_t i = 0; i < layout.size(); ++i) {
        const json& code = entry["lines"][i]["tax_code_id"];
        if (code.is_string()) layout[i] += " " + code_names.at(code.get<std::string>());
    }
    return layout;
}

std::string newest_entry_id(const TaxCodeBook& book) {
    return book.get("/entries?sort_by=created_at&sort_dir=desc&limit=1")["items"][0]["id"];
}

// Half of an invoice or bill of 100.00 at 20 % and 100.00 at 10 %: the note posts 50.00 of
// each code's net with its code, 10.00 and 5.00 of tax; the summary says 10.00 and 5.00, the
// January return 15.00, and filed it leaves both tax accounts at zero.
TEST(CreditNoteByAmountOnSeveralTaxCodes, ReducesEachCodesTaxByItsShare) {
    for (const Side& side : kSides) {
        SCOPED_TRACE(side.path);
        const TaxCodeBook book("CN-MINIMAL");
        const json document = book.document(side, "2026-01-05", {{"100.00", 0}, {"100.00", 1}});
        book.credit(side, document, {{"posting_date", "2026-01-20"}, {"credit_amount", "115.00"}});

        // In ascending order of the codes' ids.
        const std::vector<std::string>& codes = book.codes(side);
        const bool twenty_first = codes[0] < codes[1];
        const std::map<std::string, std::string> names = {{codes[0], "20"}, {codes[1], "10"}};
        const std::string net_side = side.sales ? "Dr " : "Cr ";
        const std::string business = side.sales ? "4000" : "5000";
        const std::vector<std::string> nets = {net_side + business + " 50.00 20", net_side + business + " 50.00 10"};
        const std::vector<std::string> taxes = side.sales ? std::vector<std::string>{"Dr 2201 10.00", "Dr 2202 5.00"}
                                                          : std::vector<std::string>{"Cr 1301 10.00", "Cr 1302 5.00"};
        std::vector<std::string> expected;
        if (!side.sales) expected.push_back("Dr 2000 115.00");
        for (const std::vector<std::string>* pair : {&nets, &taxes}) {
            expected.push_back((*pair)[twenty_first ? 0 : 1]);
            expected.push_back((*pair)[twenty_first ? 1 : 0]);
        }
        if (side.sales) expected.push_back("Cr 1100 115.00");
        EXPECT_EQ(coded_layout(book, newest_entry_id(book), names), expected);

        const std::string sign = side.sales ? "" : "-";
        EXPECT_EQ(book.net_taxes(side, "2026-01-31"),
                  (std::vector<std::string>{sign + "10.00", sign + "5.00", "0.00"}));
        const json january = book.file_return("2026-01-01", "2026-01-31");
        EXPECT_EQ(january["net_tax"], sign + "15.00") << january.dump();
        EXPECT_EQ(book.tax_accounts(), book.no_tax_held());
    }
}

// Three codes, notes by amount partial and whole, alone or after a note by lines, in one
// period: before the return the summary states what each tax account holds, and the filed
// return leaves every one at zero. The cash-basis statements of the book still balance.
TEST(CreditNoteByAmountOnSeveralTaxCodes, AFiledReturnLeavesEveryTaxAccountAtZero) {
    const std::vector<std::pair<std::string, int>> lines = {{"123.45", 0}, {"67.89", 1}, {"45.67", 2}};
    for (const Side& side : kSides) {
        SCOPED_TRACE(side.path);
        const TaxCodeBook book("CN-THREE");
        // 123.45 + 24.69, 67.89 + 6.79, 45.67 + 2.51: 271.00 gross.
        const json partial = book.document(side, "2026-02-02", lines);
        const json whole = book.document(side, "2026-02-02", lines);
        const json mixed = book.document(side, "2026-02-03", lines);
        const json untouched = book.document(side, "2026-02-03", lines);
        book.credit(side, partial, {{"posting_date", "2026-02-10"}, {"credit_amount", "100.00"}});
        book.credit(side, whole, {{"posting_date", "2026-02-10"}, {"credit_amount", "271.00"}});
        book.credit(side, mixed,
                    {{"posting_date", "2026-02-11"},
                     {"lines", json::array({{{"amount_total", "30.00"}, {"tax_code_id", book.codes(side)[1]}}})}});
        book.credit(side, mixed, {{"posting_date", "2026-02-12"}, {"credit_amount", "77.77"}});
        const json credited = book.get(std::string(side.path) + "/" + whole["id"].get<std::string>());
        EXPECT_EQ(credited["status"], "credited") << credited.dump();

        EXPECT_EQ(book.net_taxes(side, "2026-02-28"), book.held_as_net_tax(side));
        book.file_return("2026-02-01", "2026-02-28");
        EXPECT_EQ(book.tax_accounts(), book.no_tax_held());

        // Half of what is left on the untouched document is paid in March.
        const std::string cash_path = side.sales ? "/receipts" : "/payments";
        const json cash = book.created(cash_path, {{side.party_key, side.sales ? book.customer : book.vendor},
                                                   {side.sales ? "receipt_date" : "payment_date", "2026-03-02"},
                                                   {"currency", "EUR"},
                                                   {"amount_total", "135.50"}});
        book.acted(cash_path + "/" + cash["id"].get<std::string>() + ":apply",
                   {{"application_date", "2026-03-02"},
                    {"applications",
                     {{{side.sales ? "invoice_id" : "bill_id", untouched["id"]}, {"amount", "135.50"}}}}});
        for (const char* as_of : {"2026-02-28", "2026-03-31"})
            for (const char* basis : {"cash", "accrual"}) {
                const json sheet = book.get(std::string("/reports/balance-sheet?as_of=") + as_of + "&basis=" + basis);
                std::string check = "missing";
                for (const json& row : sheet["rows"])
                    if (row.value("line", "") == "equation_check") check = row["amount"];
                EXPECT_EQ(check, "0.00") << as_of << " " << basis << ": " << sheet.dump();
            }
    }
}

// The credit-note entry of a document that has had one note.
json note_of(const TaxCodeBook& book, const Side& side, const json& document) {
    const std::string source_ref = std::string("credit-note:") + (side.sales ? "invoice:" : "bill:") +
                                   document[side.sales ? "invoice_number" : "bill_number"].get<std::string>();
    const json entries = book.get("/entries?limit=500");
    for (const json& item : entries["items"])
        if (item["source_ref"] == source_ref) return book.get("/entries/" + item["id"].get<std::string>());
    ADD_FAILURE() << "no credit note " << source_ref;
    return json::object();
}

// What a note took for each code of the side, in the side's code order: the net of its line
// with the code, "+" the tax on the code's account when there is one, "-" when the code has
// no line (and "-+" tax should a tax line be left without its code's line).
std::vector<std::string> shares_by_code(const TaxCodeBook& book, const Side& side, const json& note) {
    const std::map<std::string, std::string> accounts = book_account_codes(book.base());
    const std::vector<std::string>& codes = book.codes(side);
    const std::string side_key = side.sales ? "debit_source" : "credit_source";
    std::vector<std::string> nets(codes.size(), "-");
    std::vector<std::string> taxes(codes.size());
    for (const json& line : note["lines"]) {
        const std::string amount = line[side_key];
        if (line["tax_code_id"].is_string()) {
            const auto code = std::find(codes.begin(), codes.end(), line["tax_code_id"].get<std::string>());
            if (code == codes.end() || nets[code - codes.begin()] != "-") {
                ADD_FAILURE() << "unexpected coded line " << line.dump();
                continue;
            }
            nets[code - codes.begin()] = amount;
            continue;
        }
        const std::string account = accounts.at(line["account_id"]);
        const std::string tax_prefix = side.sales ? "220" : "130";
        if (account.size() == 4 && account.starts_with(tax_prefix)) taxes.at(account[3] - '1') = "+" + amount;
    }
    for (std::size_t i = 0; i < codes.size(); ++i) nets[i] += taxes[i];
    return nets;
}

// Credits by amount of one to five cents in a EUR book and of one to three yen in a yen book,
// on invoices and bills of two and three codes: each is taken, a code has a line only where
// its share of the net or of the tax is not zero at the book's places (the split leaves the
// odd unit to the codes that post), the summary states what each tax account holds, and the
// month's filed return clears them all.
TEST(CreditNoteByAmountOnSeveralTaxCodes, TakesTheSmallestAmountsAtTheBooksScale) {
    // Each code's share as shares_by_code writes it, in the order 20 %, 10 %, 5.5 %; none
    // where which code takes the odd unit follows the order of the codes' ids.
    using Shares = std::optional<std::vector<std::string>>;
    struct Document {
        std::vector<std::pair<std::string, int>> lines;
        std::vector<std::pair<std::string, Shares>> credits;
    };
    const std::vector<std::string> none = {"-", "-", "-"};
    const struct {
        int scale;
        const char* currency;
        const char* nothing;  // a credit that rounds to nothing at the book's places
        std::vector<Document> documents;
    } books[] = {
        {2,
         "EUR",
         "0.004",
         {// 123.45 + 12.35 at 10 %, 40.62 + 2.23 at 5.5 %: no tax share reaches a cent.
          {{{"123.45", 1}, {"40.62", 2}},
           {{"0.01", {{"-", "0.01", "-"}}},
            {"0.02", {{"-", "0.02", "-"}}},
            {"0.03", {{"-", "0.02", "0.01"}}},
            {"0.04", {{"-", "0.03", "0.01"}}},
            {"0.05", {{"-", "0.04", "0.01"}}}}},
          // 1,000.00 + 200.00 at 20 % beside 1.00 at 10 % and 1.00 at 5.5 %: from 0.04 the
          // 20 % code takes a cent of tax, and the other two never a line.
          {{{"1000.00", 0}, {"1.00", 1}, {"1.00", 2}},
           {{"0.01", {{"0.01", "-", "-"}}},
            {"0.02", {{"0.02", "-", "-"}}},
            {"0.03", {{"0.03", "-", "-"}}},
            {"0.04", {{"0.03+0.01", "-", "-"}}},
            {"0.05", {{"0.04+0.01", "-", "-"}}}}},
          {{{"123.45", 0}, {"67.89", 1}, {"45.67", 2}},
           {{"0.01", {{"0.01", "-", "-"}}},
            {"0.02", {{"0.01", "0.01", "-"}}},
            {"0.03", std::nullopt},
            {"0.04", {{"0.02", "0.01", "0.01"}}},
            {"0.05", {{"0.03", "0.01", "0.01"}}}}}}},
        {0,
         "JPY",
         "0.4",
         {{{{"12345", 1}, {"4062", 2}}, {{"1", {{"-", "1", "-"}}}, {"2", {{"-", "2", "-"}}}, {"3", {{"-", "2", "1"}}}}},
          {{{"12345", 0}, {"6789", 1}, {"4567", 2}},
           {{"1", {{"1", "-", "-"}}}, {"2", {{"1", "1", "-"}}}, {"3", std::nullopt}}}}},
    };
    for (const auto& kept : books)
        for (const Side& side : kSides) {
            SCOPED_TRACE(std::string(kept.currency) + " " + side.path);
            const TaxCodeBook book("CN-SMALL", kept.scale, kept.currency);
            // A credit of nothing is refused, as it always was.
            const json uncredited = book.document(side, "2026-01-05", kept.documents.front().lines);
            const ClientResponse refused = book.try_credit(side, uncredited, {{"credit_amount", kept.nothing}});
            ASSERT_EQ(refused.status, 400) << refused.body;
            const json detail = json::parse(refused.body)["error"]["details"][0];
            EXPECT_EQ(detail, json({{"code", "VALIDATION_FAILED"},
                                    {"field_path", "credit_amount"},
                                    {"message", "must be greater than zero"}}));
            for (const Document& shape : kept.documents)
                for (const auto& [amount, expected] : shape.credits) {
                    SCOPED_TRACE(shape.lines.front().first + " credited " + amount);
                    const json document = book.document(side, "2026-01-05", shape.lines);
                    const json credited =
                        book.credit(side, document, {{"posting_date", "2026-01-20"}, {"credit_amount", amount}});
                    ASSERT_TRUE(credited.is_object());
                    EXPECT_EQ(credited["status"], "partial") << credited.dump();
                    const std::vector<std::string> shares = shares_by_code(book, side, note_of(book, side, document));
                    if (expected) {
                        EXPECT_EQ(shares, *expected);
                        continue;
                    }
                    // The odd unit goes to one code or another, never to a line of nothing
                    // or a tax without its code's line.
                    EXPECT_NE(shares, none);
                    for (const std::string& share : shares) {
                        EXPECT_FALSE(share.starts_with("-+")) << share;
                        if (share == "-") continue;
                        EXPECT_TRUE(Decimal::parse(share.substr(0, share.find('+')))->is_positive()) << share;
                    }
                }
            EXPECT_EQ(book.net_taxes(side, "2026-01-31"), book.held_as_net_tax(side));
            book.file_return("2026-01-01", "2026-01-31");
            EXPECT_EQ(book.tax_accounts(), book.no_tax_held());
        }
}

// Posted lines are immutable: the guards step aside within the one transaction that writes
// rows as an earlier build did, then come back.
template <class Write>
void write_as_an_earlier_build(Write&& write) {
    auto conn = open_shared_database();
    conn->exec("BEGIN IMMEDIATE");
    std::vector<std::pair<std::string, std::string>> guards;
    {
        auto select = conn->prepare(
            "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'trg_journal_lines_block_%'");
        while (select.step()) guards.emplace_back(select.column_text(0), select.column_text(1));
    }
    for (const auto& [name, sql] : guards) conn->exec("DROP TRIGGER " + name);
    write(*conn);
    for (const auto& [name, sql] : guards) conn->exec(sql);
    conn->exec("COMMIT");
}

// The note as an earlier build posted it: its net in one line without a tax code.
void post_net_without_code(const std::string& note_entry_id, const std::string& net) {
    write_as_an_earlier_build([&](db::Connection& conn) {
        auto coded = conn.prepare(
            "SELECT id, line_no FROM journal_lines WHERE entry_id = ?1 AND tax_code_id IS NOT NULL ORDER BY line_no");
        coded.bind(1, note_entry_id);
        std::vector<std::pair<std::string, std::int64_t>> lines;
        while (coded.step()) lines.emplace_back(coded.column_text(0), coded.column_int64(1));
        coded.reset();
        ASSERT_GE(lines.size(), 2u);
        auto first = conn.prepare(R"SQL(
            UPDATE journal_lines SET tax_code_id = NULL, tax_detail_json = NULL, tax_amount_override = NULL,
                tax_override_reason = NULL, tax_claimable_ratio = NULL,
                debit_source = CASE WHEN debit_source + 0 > 0 THEN ?2 ELSE debit_source END,
                debit_functional = CASE WHEN debit_functional + 0 > 0 THEN ?2 ELSE debit_functional END,
                credit_source = CASE WHEN credit_source + 0 > 0 THEN ?2 ELSE credit_source END,
                credit_functional = CASE WHEN credit_functional + 0 > 0 THEN ?2 ELSE credit_functional END
            WHERE id = ?1)SQL");
        first.bind(1, lines.front().first);
        first.bind(2, net);
        first.run();
        for (std::size_t i = 1; i < lines.size(); ++i) {
            auto gone = conn.prepare("DELETE FROM journal_lines WHERE id = ?1");
            gone.bind(1, lines[i].first);
            gone.run();
        }
        // The line numbers close up again.
        auto renumber = conn.prepare(R"SQL(
            UPDATE journal_lines SET line_no = (SELECT count(*) FROM journal_lines o
                WHERE o.entry_id = journal_lines.entry_id AND o.line_no <= journal_lines.line_no)
            WHERE entry_id = ?1)SQL");
        renumber.bind(1, note_entry_id);
        renumber.run();
    });
}

// Notes of an earlier build, their net without a code: on codes of their own tax accounts
// they count as a note of this build does (and their reversal takes that back); on two codes
// sharing one account the summary names them and their codes.
TEST(CreditNoteOfAnEarlierBuild, CountsWhereItsEntryShowsEachCodesShare) {
    for (const Side& side : kSides) {
        SCOPED_TRACE(side.path);
        TaxCodeBook book("CN-EARLIER");
        const json document = book.document(side, "2026-01-05", {{"100.00", 0}, {"100.00", 1}});
        book.credit(side, document, {{"posting_date", "2026-01-20"}, {"credit_amount", "115.00"}});
        const std::string note = newest_entry_id(book);
        post_net_without_code(note, "100.00");
        EXPECT_EQ(book.get("/entries/" + note)["lines"].size(), 4u);

        const std::string sign = side.sales ? "" : "-";
        const json summary = book.summary("2026-01-31");
        EXPECT_FALSE(summary.contains("unattributed_credit_notes")) << summary.dump();
        EXPECT_EQ(book.net_taxes(side, "2026-01-31"),
                  (std::vector<std::string>{sign + "10.00", sign + "5.00", "0.00"}));
        for (const json& item : summary["items"]) {
            if (item["tax_code_id"] != book.codes(side)[0]) continue;
            EXPECT_EQ(item[side.sales ? "debit_total" : "credit_total"], "50.00") << item.dump();
        }
        const ClientResponse preview =
            book.post("/tax-postings:preview", {{"as_of", "2026-01-31"}, {"offset_account_id", book.clearing}});
        ASSERT_EQ(preview.status, 200) << preview.body;
        std::vector<std::string> rows;
        const json previewed = body_of(preview);
        for (const json& row : previewed["rows"])
            rows.push_back(row["code"].get<std::string>() + " " + row["base_amount"].get<std::string>() + "/" +
                           row["tax_amount"].get<std::string>());
        const std::string prefix = side.sales ? "TVA" : "DED";
        EXPECT_EQ(rows, (std::vector<std::string>{prefix + "10 50.00/5.00", prefix + "20 50.00/10.00"}));

        // Reversed, it no longer counts.
        book.book().reverse(note, "2026-01-25");
        EXPECT_EQ(book.net_taxes(side, "2026-01-31"),
                  (std::vector<std::string>{sign + "20.00", sign + "10.00", "0.00"}));
        EXPECT_EQ(book.net_taxes(side, "2026-01-22"),
                  (std::vector<std::string>{sign + "10.00", sign + "5.00", "0.00"}));
        book.file_return("2026-01-01", "2026-01-31");
        EXPECT_EQ(book.tax_accounts(), book.no_tax_held());

        // Two codes on one tax account: which code the tax on it was is not shown.
        const std::string shared = create_book_account(book.base(), "2299", "Shared tax",
                                                       side.sales ? "liability" : "asset",
                                                       side.sales ? "credit" : "debit",
                                                       side.sales ? "current_liability" : "current_asset");
        const std::string direction = side.sales ? "sales" : "purchase";
        const std::string alike20 =
            create_book_tax_code(book.base(), book.book().token(), "ALIKE20", "Alike 20", "0.20", direction, shared);
        const std::string alike10 =
            create_book_tax_code(book.base(), book.book().token(), "ALIKE10", "Alike 10", "0.10", direction, shared);
        (side.sales ? book.sales : book.purchase) = {alike20, alike10};
        const json alike = book.document(side, "2026-02-05", {{"100.00", 0}, {"100.00", 1}});
        book.credit(side, alike, {{"posting_date", "2026-02-20"}, {"credit_amount", "115.00"}});
        const std::string unshown = newest_entry_id(book);
        post_net_without_code(unshown, "100.00");
        const json named = book.summary("2026-02-28");
        ASSERT_TRUE(named.contains("unattributed_credit_notes")) << named.dump();
        const json expected_note = {
            {"entry_id", unshown},
            {"posting_date", "2026-02-20"},
            {"source_ref", std::string("credit-note:") + (side.sales ? "invoice:" : "bill:") +
                               (side.sales ? alike["invoice_number"] : alike["bill_number"]).get<std::string>()},
            {"tax_code_ids", alike20 < alike10 ? json::array({alike20, alike10}) : json::array({alike10, alike20})}};
        EXPECT_EQ(named["unattributed_credit_notes"], json::array({expected_note}));
        // Before it was posted, and once reversed, there is nothing to name.
        EXPECT_FALSE(book.summary("2026-02-19").contains("unattributed_credit_notes"));
        book.book().reverse(unshown, "2026-02-25");
        EXPECT_FALSE(book.summary("2026-02-28").contains("unattributed_credit_notes"));
    }
}

// An earlier build's note on a document where T20 (20 %) has a tax account of its own and SA
// (7 %) and SB (2.1 %) share one: 800.00, 400.00 and 200.00 (1,592.20 gross) credited by
// 480.00 posted 422.05 of net, 48.24 on T20's account and 8.44 and 1.27 on the shared one.
// T20 takes its share (48.24 of its 160.00 of tax), the note is named for SA and SB alone,
// and the filed return clears T20's account; the shared one keeps the 9.71 the note is named
// for. Reversed, the note takes nothing and is named no more.
TEST(CreditNoteOfAnEarlierBuild, CountsForEachCodeWithATaxAccountOfItsOwn) {
    for (const Side& side : kSides) {
        SCOPED_TRACE(side.path);
        TaxCodeBook book("CN-SHARED");
        const std::string own = side.sales ? "2201" : "1301";
        const std::string shared_code = side.sales ? "2206" : "1306";
        const std::string shared = create_book_account(book.base(), shared_code, "Reduced tax",
                                                       side.sales ? "liability" : "asset",
                                                       side.sales ? "credit" : "debit",
                                                       side.sales ? "current_liability" : "current_asset");
        const std::string direction = side.sales ? "sales" : "purchase";
        const std::string t20 = book.codes(side)[0];
        const std::string sa =
            create_book_tax_code(book.base(), book.book().token(), "SA", "Reduced 7", "0.07", direction, shared);
        const std::string sb =
            create_book_tax_code(book.base(), book.book().token(), "SB", "Reduced 2.1", "0.021", direction, shared);
        (side.sales ? book.sales : book.purchase) = {t20, sa, sb};
        const json document = book.document(side, "2026-01-05", {{"800.00", 0}, {"400.00", 1}, {"200.00", 2}});
        book.credit(side, document, {{"posting_date", "2026-01-20"}, {"credit_amount", "480.00"}});
        const std::string note = note_of(book, side, document)["id"];
        post_net_without_code(note, "422.05");
        std::vector<std::string> posted = book.layout(json(note));
        std::sort(posted.begin(), posted.end());
        const std::string dr = side.sales ? "Dr " : "Cr ";
        const std::string cr = side.sales ? "Cr " : "Dr ";
        std::vector<std::string> earlier = {dr + (side.sales ? "4000" : "5000") + " 422.05", dr + own + " 48.24",
                                            dr + shared_code + " 8.44", dr + shared_code + " 1.27",
                                            cr + (side.sales ? "1100" : "2000") + " 480.00"};
        std::sort(earlier.begin(), earlier.end());
        ASSERT_EQ(posted, earlier);

        const std::string sign = side.sales ? "" : "-";
        const json summary = book.summary("2026-01-31");
        const std::map<std::string, std::string> kept = {{t20, sign + "111.76"}, {sa, sign + "28.00"}, {sb, sign + "4.20"}};
        for (const json& item : summary["items"]) {
            const auto expected = kept.find(item["tax_code_id"]);
            if (expected == kept.end()) continue;
            EXPECT_EQ(item["net_tax"], expected->second) << item.dump();
        }
        const json named = {{"entry_id", note},
                            {"posting_date", "2026-01-20"},
                            {"source_ref", std::string("credit-note:") + (side.sales ? "invoice:" : "bill:") +
                                               document[side.sales ? "invoice_number" : "bill_number"]
                                                   .get<std::string>()},
                            {"tax_code_ids", sa < sb ? json::array({sa, sb}) : json::array({sb, sa})}};
        EXPECT_EQ(summary.value("unattributed_credit_notes", json()), json::array({named})) << summary.dump();

        const json january = book.file_return("2026-01-01", "2026-01-31");
        EXPECT_EQ(january["net_tax"], sign + "143.96") << january.dump();
        EXPECT_EQ(book.balances({own, shared_code}), (std::vector<std::string>{"0.00", sign + "9.71"}));

        // Reversed in February, T20 has its whole tax again and the note is named no more.
        book.book().reverse(note, "2026-02-10");
        const json february = book.summary("2026-02-28");
        for (const json& item : february["items"]) {
            if (item["tax_code_id"] != t20) continue;
            EXPECT_EQ(item["net_tax"], sign + "160.00") << item.dump();
        }
        EXPECT_FALSE(february.contains("unattributed_credit_notes"));
        EXPECT_TRUE(book.summary("2026-02-09").contains("unattributed_credit_notes"));
    }
}

// A yen invoice of one line at 10 % as an earlier build kept it in a yen book: amount_due
// with half a yen ("27.50"), its tax detail at two places, its entry posting Dr 1100 28 /
// Cr 4000 25 / Cr 2200 3. Credited in full, at the due shown or at what was posted, the note
// takes back exactly that entry.
TEST(DocumentKeptWithMorePlacesThanItsBook, IsCreditedInFullAtWhatItsEntryPosted) {
    const struct {
        const char* net;
        const char* tax_kept;   // the tax at two places
        const char* tax_posted;
        const char* due_kept;
        const char* posted;
        const char* credit;
    } cases[] = {
        {"25", "2.50", "3", "27.50", "28", "27.50"},
        {"25", "2.50", "3", "27.50", "28", "28"},
        {"12345", "1234.50", "1235", "13579.50", "13580", "13579.50"},
        {"1005", "100.50", "101", "1105.50", "1106", "1106"},
    };
    ScaledBook book("CN-YEN", 0, "JPY");
    const std::string output =
        create_book_account(book.base(), "2200", "Output Tax", "liability", "credit", "current_liability");
    const std::string code = create_book_tax_code(book.base(), book.book().token(), "S10", "Sales 10", "0.10",
                                                  "sales", output);
    const std::string customer = book.created("/customers", {{"name", "Kestrel"}})["id"];
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.net) + " credited " + c.credit);
        const json invoice = book.created("/invoices", {{"customer_id", customer},
                                                        {"issue_date", "2026-03-02"},
                                                        {"due_date", "2026-03-31"},
                                                        {"currency", "JPY"},
                                                        {"lines", json::array({{{"amount_total", c.net},
                                                                                {"tax_code_id", code}}})}});
        ASSERT_EQ(book.layout(invoice["journal_entry_id"]),
                  (std::vector<std::string>{std::string("Dr 1100 ") + c.posted, std::string("Cr 4000 ") + c.net,
                                            std::string("Cr 2200 ") + c.tax_posted}));
        const std::string net2 = Decimal::parse(c.net)->to_fixed(2);
        const std::string gross2 = Decimal::parse(c.due_kept)->to_fixed(2);
        write_as_an_earlier_build([&](db::Connection& conn) {
            // The detail as the earlier build wrote it: every amount at two places.
            for (const auto& [table, entry_column] : {std::pair{"journal_lines", "entry_id"},
                                                      std::pair{"document_source_lines", "journal_entry_id"}}) {
                auto select = conn.prepare(std::string("SELECT id, tax_detail_json FROM ") + table + " WHERE " +
                                           entry_column + " = ?1 AND tax_detail_json IS NOT NULL");
                select.bind(1, invoice["journal_entry_id"].get<std::string>());
                std::vector<std::pair<std::string, json>> details;
                while (select.step()) details.emplace_back(select.column_text(0), json::parse(select.column_text(1)));
                select.reset();
                for (auto& [id, detail] : details) {
                    detail["subtotal_amount"] = net2;
                    for (const char* key : {"tax_amount", "settlement_tax_amount", "claimable_tax_amount"})
                        detail[key] = c.tax_kept;
                    detail["gross_amount"] = gross2;
                    for (json& component : detail["components"]) {
                        component["base_amount"] = net2;
                        component["tax_amount"] = c.tax_kept;
                        component["claimable_amount"] = c.tax_kept;
                    }
                    auto update =
                        conn.prepare(std::string("UPDATE ") + table + " SET tax_detail_json = ?2 WHERE id = ?1");
                    update.bind(1, id);
                    update.bind(2, detail.dump());
                    update.run();
                }
            }
            auto row = conn.prepare("UPDATE invoices SET amount_total = ?2, amount_due = ?3 WHERE id = ?1");
            row.bind(1, invoice["id"].get<std::string>());
            row.bind(2, net2);
            row.bind(3, c.due_kept);
            row.run();
        });
        const std::string path = "/invoices/" + invoice["id"].get<std::string>();
        EXPECT_EQ(book.get(path)["amount_due"], c.due_kept);

        const json credited = book.acted(path + ":credit-note", {{"credit_amount", c.credit}});
        EXPECT_EQ(credited["status"], "credited") << credited.dump();
        EXPECT_EQ(*Decimal::parse(credited["amount_due"].get<std::string>()), Decimal()) << credited.dump();
        EXPECT_EQ(book.newest_layout(),
                  (std::vector<std::string>{std::string("Dr 4000 ") + c.net, std::string("Dr 2200 ") + c.tax_posted,
                                            std::string("Cr 1100 ") + c.posted}));
        EXPECT_EQ(book.balances({"1100", "2200", "2105"}), (std::vector<std::string>{"0", "0", "0"}));
    }
}

}  // namespace credit_note_tax_codes
}  // namespace corvane::testing
