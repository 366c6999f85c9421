// Tax posting runs and tax returns over HTTP on books built through their routes: invoices
// of 100.00 in March and 200.00 in April at 10 % sales tax and a bill of 80.00 in March at
// 10 % claimable tax. Each run posts only what is due since the runs before it, moves it
// out of the tax accounts into the offset account, and a reversed run's tax is due again.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "routes/native_v1/journal/journal_entry.h"
#include "routes/native_v1/tax_postings/tax_usage.h"
#include "state/derived_trust.h"
#include "state/tax_usage_days.h"
#include "support/api_book.h"
#include "support/api_client.h"
#include "support/book_ledger.h"
#include "support/book_setup.h"

namespace tax_posting_runs_e2e_test {

using corvane::Decimal;
using corvane::testing::ApiBook;
using corvane::testing::body_of;
using corvane::testing::call_json;
using corvane::testing::ClientResponse;
using corvane::testing::create_book_tax_code;
using corvane::testing::expect_error;
using corvane::testing::post_created;
using nlohmann::json;

// A book with the tax codes, a customer and a vendor, and the documents to tax.
struct TaxBook {
    explicit TaxBook(const std::string& code) : book(code, 2, "2025-01-01", {{"2025-01-01", "2025-12-31"}}) {
        payable = book.account("2200", "Sales Tax Payable", "liability", "current_liability");
        receivable = book.account("1400", "Input Tax", "asset", "tax_receivable");
        offset = book.account("2300", "Tax Settlement", "liability", "current_liability");
        sales = create_book_tax_code(book.base(), book.token(), "TAX10", "Sales tax 10", "0.10", "sales", payable);
        purchase = create_book_tax_code(book.base(), book.token(), "VIN10", "Input tax 10", "0.10", "purchase",
                                        receivable);
        customer = post_created(book.base() + "/customers", book.token(), {{"name", "Kestrel Foods"}})["id"];
        vendor = post_created(book.base() + "/vendors", book.token(), {{"name", "Bolt Supply"}})["id"];
    }

    std::string document(const std::string& kind, const std::string& date, const std::string& amount,
                         const std::string& tax_code) {
        return post_created(book.base() + "/" + kind, book.token(),
                            {{kind == "invoices" ? "customer_id" : "vendor_id", kind == "invoices" ? customer : vendor},
                             {"issue_date", date},
                             {"due_date", date},
                             {"currency", "USD"},
                             {"lines", json::array({{{"description", "Goods"},
                                                     {"amount_total", amount},
                                                     {"tax_code_id", tax_code}}})}})["id"];
    }

    ClientResponse post(const std::string& path, const json& body) const {
        return call_json("POST", book.base() + path, book.token(), body);
    }

    json run(const std::string& as_of) const {
        const ClientResponse created = post("/tax-postings", {{"as_of", as_of}, {"offset_account_id", offset}});
        EXPECT_EQ(created.status, 201) << created.body;
        return created.status == 201 ? body_of(created) : json();
    }

    // Functional credit minus debit of the account over every entry.
    std::string owed(const std::string& code) const {
        const auto balances = corvane::testing::book_ledger(book.base());
        const auto found = balances.find(code);
        return (found == balances.end() ? Decimal() : -found->second).to_fixed(2);
    }

    ApiBook book;
    std::string payable, receivable, offset, sales, purchase, customer, vendor;
};

// "kind code base/tax" of each row.
std::vector<std::string> row_texts(const json& rows) {
    std::vector<std::string> texts;
    for (const json& row : rows)
        texts.push_back(row["kind"].get<std::string>() + " " + row["code"].get<std::string>() + " " +
                        row["base_amount"].get<std::string>() + "/" + row["tax_amount"].get<std::string>());
    return texts;
}

std::vector<std::string> entry_layout(const TaxBook& tax, const json& run) {
    if (run["generated_entry_ids"].size() != 1) return {};
    return corvane::testing::book_entry_layout(tax.book.base(),
                                               corvane::testing::book_entry(tax.book.base(), run["generated_entry_ids"][0]));
}

TEST(TaxPostingRunsE2E, TheSummaryIsCumulativeAtEachDate) {
    TaxBook tax("TAX-SUMMARY-E2E");
    tax.document("invoices", "2025-03-10", "100.00", tax.sales);
    tax.document("invoices", "2025-04-10", "200.00", tax.sales);
    tax.document("bills", "2025-03-20", "80.00", tax.purchase);

    auto summary = [&](const std::string& as_of) {
        std::vector<std::string> texts;
        const json report = tax.book.get_ok("/tax-summary?as_of=" + as_of);
        EXPECT_EQ(report["as_of"], as_of);
        for (const json& item : report["items"])
            texts.push_back(item["code"].get<std::string>() + " " + std::to_string(item["line_count"].get<int>()) +
                            " " + item["debit_total"].get<std::string>() + "/" + item["credit_total"].get<std::string>() +
                            " " + item["net_tax"].get<std::string>());
        const json& totals = report["totals"];
        texts.push_back("total " + std::to_string(totals["line_count"].get<int>()) + " " +
                        totals["debit_total"].get<std::string>() + "/" + totals["credit_total"].get<std::string>() +
                        " " + totals["net_tax"].get<std::string>());
        return texts;
    };
    // Rows come in tax code id order, whatever their codes.
    std::vector<std::string> march = {"TAX10 1 0.00/100.00 10.00", "VIN10 1 80.00/0.00 -8.00"};
    std::vector<std::string> april = {"TAX10 2 0.00/300.00 30.00", "VIN10 1 80.00/0.00 -8.00"};
    if (tax.purchase < tax.sales) {
        std::swap(march[0], march[1]);
        std::swap(april[0], april[1]);
    }
    march.push_back("total 2 80.00/100.00 2.00");
    april.push_back("total 3 80.00/300.00 22.00");
    EXPECT_EQ(summary("2025-02-28"), (std::vector<std::string>{tax.purchase < tax.sales ? "VIN10 0 0.00/0.00 0.00"
                                                                                      : "TAX10 0 0.00/0.00 0.00",
                                                               tax.purchase < tax.sales ? "TAX10 0 0.00/0.00 0.00"
                                                                                      : "VIN10 0 0.00/0.00 0.00",
                                                               "total 0 0.00/0.00 0.00"}));
    EXPECT_EQ(summary("2025-03-31"), march);
    EXPECT_EQ(summary("2025-04-30"), april);

    // A run changes neither figure: the summary stays cumulative.
    tax.run("2025-03-31");
    EXPECT_EQ(summary("2025-04-30"), april);

    expect_error(tax.book.get("/tax-summary"), 400, "VALIDATION_FAILED", "as_of is required", "as_of");
    expect_error(tax.book.get("/tax-summary?as_of=2025-4-30"), 400, "VALIDATION_FAILED", "invalid date", "as_of");
}

TEST(TaxPostingRunsE2E, EachRunPostsOnlyWhatIsDueAndEmptiesTheTaxAccounts) {
    TaxBook tax("TAX-RUNS-E2E");
    tax.document("invoices", "2025-03-10", "100.00", tax.sales);
    tax.document("invoices", "2025-04-10", "200.00", tax.sales);
    tax.document("bills", "2025-03-20", "80.00", tax.purchase);
    EXPECT_EQ(tax.owed("2200"), "30.00");

    // The preview shows the March run without posting it.
    const ClientResponse preview = tax.post("/tax-postings:preview", {{"as_of", "2025-03-31"}, {"offset_account_id", tax.offset}});
    ASSERT_EQ(preview.status, 200) << preview.body;
    EXPECT_EQ(body_of(preview)["status"], "preview");
    EXPECT_EQ(body_of(preview)["generated_entry_ids"], json::array());
    EXPECT_EQ(row_texts(body_of(preview)["rows"]),
              (std::vector<std::string>{"payable TAX10 100.00/10.00", "receivable VIN10 80.00/8.00"}));

    const json march = tax.run("2025-03-31");
    EXPECT_EQ(march["status"], "completed");
    EXPECT_EQ(march["posting_date"], "2025-03-31");
    EXPECT_FALSE(march.contains("created_at"));
    EXPECT_EQ(row_texts(march["rows"]),
              (std::vector<std::string>{"payable TAX10 100.00/10.00", "receivable VIN10 80.00/8.00"}));
    EXPECT_EQ(march["rows"][0]["tax_account_id"], tax.payable);
    EXPECT_EQ(march["rows"][0]["rate"], "0.1000");
    EXPECT_EQ(march["rows"][0]["source_currency"], "USD");
    EXPECT_EQ(entry_layout(tax, march),
              (std::vector<std::string>{"Dr 2200 10.00", "Cr 2300 10.00", "Dr 2300 8.00", "Cr 1400 8.00"}));
    // March's sales tax has left the payable account; April's is still there.
    EXPECT_EQ(tax.owed("2200"), "20.00");
    EXPECT_EQ(tax.owed("1400"), "0.00");
    EXPECT_EQ(tax.owed("2300"), "2.00");

    const json april = tax.run("2025-04-30");
    EXPECT_EQ(row_texts(april["rows"]), (std::vector<std::string>{"payable TAX10 200.00/20.00"}));
    EXPECT_EQ(entry_layout(tax, april), (std::vector<std::string>{"Dr 2200 20.00", "Cr 2300 20.00"}));
    EXPECT_EQ(tax.owed("2200"), "0.00");
    EXPECT_EQ(tax.owed("2300"), "22.00");

    // Nothing is due any more: recorded without an entry.
    const json again = tax.run("2025-05-31");
    EXPECT_EQ(again["rows"], json::array());
    EXPECT_EQ(again["generated_entry_ids"], json::array());

    expect_error(tax.post("/tax-postings", {{"as_of", "2025-04-30"}, {"offset_account_id", tax.offset}}), 409,
                 "TAX_POSTING_EXISTS", "tax posting run already exists for this as_of and posting_date");

    // Reversing the March run's entry marks the run reversed and makes March's tax due again.
    tax.book.reverse(march["generated_entry_ids"][0], "2025-06-01");
    const json reversed = tax.book.get_ok("/tax-postings/" + march["id"].get<std::string>());
    EXPECT_EQ(reversed["status"], "reversed");
    EXPECT_TRUE(reversed["created_at"].is_null());
    EXPECT_EQ(reversed["rows"], march["rows"]);
    EXPECT_EQ(tax.owed("2200"), "10.00");
    const json june = tax.run("2025-06-30");
    EXPECT_EQ(row_texts(june["rows"]),
              (std::vector<std::string>{"payable TAX10 100.00/10.00", "receivable VIN10 80.00/8.00"}));
    EXPECT_EQ(tax.owed("2200"), "0.00");
    EXPECT_EQ(tax.owed("1400"), "0.00");
    EXPECT_EQ(tax.owed("2300"), "22.00");

    // The list: latest posting date first, each with its created_at.
    const json list = tax.book.get_ok("/tax-postings");
    std::vector<std::string> listed;
    for (const json& item : list["items"]) {
        listed.push_back(item["as_of"].get<std::string>() + " " + item["status"].get<std::string>());
        EXPECT_TRUE(item["created_at"].is_string());
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"2025-06-30 completed", "2025-05-31 completed",
                                                "2025-04-30 completed", "2025-03-31 reversed"}));
    expect_error(tax.book.get("/tax-postings/nope"), 404, "TAX_POSTING_NOT_FOUND", "tax posting run not found");
    // The reversal is audited on the run with both images.
    auto conn = corvane::testing::open_shared_database();
    auto audit = conn->prepare(
        "SELECT before_json, after_json FROM audit_log WHERE entity_type = 'tax_posting_run' AND action = 'reverse' "
        "AND entity_id = ?1");
    audit.bind_all(march["id"].get<std::string>());
    ASSERT_TRUE(audit.step());
    EXPECT_EQ(json::parse(audit.column_text(0))["status"], "completed");
    EXPECT_EQ(json::parse(audit.column_text(1))["status"], "reversed");
}

// A credit note after a run leaves the code's due position negative: no row, nothing posted.
TEST(TaxPostingRunsE2E, ANegativeDuePositionPostsNothing) {
    TaxBook tax("TAX-NEGATIVE-E2E");
    tax.document("invoices", "2025-03-10", "100.00", tax.sales);
    tax.run("2025-03-31");
    // A credit note of 40.00 in April: revenue debited with the code, its tax debited back.
    tax.book.post({corvane::testing::entry_payload(
        "2025-04-12", "Credit note",
        {corvane::testing::line_payload(corvane::testing::book_account_id(tax.book.base(), "4000"), "40.00", "0"),
         corvane::testing::line_payload(tax.payable, "4.00", "0"),
         corvane::testing::line_payload(corvane::testing::book_account_id(tax.book.base(), "1100"), "0", "44.00")})});
    // The revenue line carries the tax code.
    auto conn = corvane::testing::open_shared_database();
    conn->prepare("UPDATE journal_lines SET tax_code_id = ?1 WHERE debit_source = '40.00' AND entry_id IN "
                  "(SELECT id FROM journal_entries WHERE description = 'Credit note' AND book_id = ?2)")
        .bind_all(tax.sales, tax.book.base().substr(std::string("/v1/books/").size()))
        .run();
    const json summary = tax.book.get_ok("/tax-summary?as_of=2025-04-30");
    EXPECT_EQ(summary["totals"]["net_tax"], "6.00");
    const json april = tax.run("2025-04-30");
    EXPECT_EQ(april["rows"], json::array());
    EXPECT_EQ(april["generated_entry_ids"], json::array());
    // The later sale first makes up for the credit: only the excess is due.
    tax.document("invoices", "2025-05-10", "100.00", tax.sales);
    const json may = tax.run("2025-05-31");
    EXPECT_EQ(row_texts(may["rows"]), (std::vector<std::string>{"payable TAX10 60.00/6.00"}));
}

// A code whose rule splits its tax over two accounts: each run empties both.
TEST(TaxPostingRunsE2E, EveryComponentAccountIsEmptiedOfTheTaxARunCovers) {
    TaxBook tax("TAX-COMPONENTS-E2E");
    const std::string city = tax.book.account("2210", "City Tax Payable", "liability", "current_liability");
    auto component = [](const std::string& code, const std::string& rate, const std::string& account) {
        return json{{"code", code},      {"name", code},        {"rate", rate},
                    {"account_id", account}, {"compound_on", "net"}, {"settlement_effect", "add"}};
    };
    const std::string split =
        post_created(tax.book.base() + "/tax-codes", tax.book.token(),
                     {{"code", "SPLIT"},
                      {"name", "State and city"},
                      {"direction", "sales"},
                      {"sales_rule",
                       {{"treatment", "standard"},
                        {"components", {component("STATE", "0.06", tax.payable), component("CITY", "0.04", city)}}}}})["id"];
    tax.document("invoices", "2025-03-10", "100.00", split);
    tax.document("invoices", "2025-04-10", "33.33", split);
    EXPECT_EQ(tax.owed("2200"), "8.00");
    EXPECT_EQ(tax.owed("2210"), "5.33");

    const json march = tax.run("2025-03-31");
    EXPECT_EQ(row_texts(march["rows"]), (std::vector<std::string>{"payable SPLIT 100.00/10.00"}));
    EXPECT_EQ(march["rows"][0]["tax_account_id"], tax.payable);
    EXPECT_EQ(tax.owed("2200"), "2.00");
    EXPECT_EQ(tax.owed("2210"), "1.33");
    const json april = tax.run("2025-04-30");
    EXPECT_EQ(row_texts(april["rows"]), (std::vector<std::string>{"payable SPLIT 33.33/3.33"}));
    EXPECT_EQ(tax.owed("2200"), "0.00");
    EXPECT_EQ(tax.owed("2210"), "0.00");
    EXPECT_EQ(tax.owed("2300"), "13.33");
}

TEST(TaxPostingRunsE2E, AReturnFreezesWhatIsDueAndFilingPostsIt) {
    TaxBook tax("TAX-RETURNS-E2E");
    tax.document("invoices", "2025-03-10", "100.00", tax.sales);
    tax.document("invoices", "2025-04-10", "200.00", tax.sales);
    tax.document("bills", "2025-03-20", "80.00", tax.purchase);
    tax.document("bills", "2025-04-20", "50.00", tax.purchase);
    tax.run("2025-03-31");

    const json request = {{"period_start", "2025-04-01"}, {"period_end", "2025-04-30"}, {"offset_account_id", tax.offset}};
    const ClientResponse drafted = tax.post("/tax-returns", request);
    ASSERT_EQ(drafted.status, 201) << drafted.body;
    const json draft = body_of(drafted);
    EXPECT_EQ(draft["status"], "draft");
    EXPECT_EQ(draft["as_of"], "2025-04-30");
    EXPECT_EQ(draft["posting_date"], "2025-04-30");
    EXPECT_EQ(draft["net_tax"], "15.00");
    EXPECT_EQ(draft["settlement_status"], "unsettled");
    EXPECT_TRUE(draft["filing_date"].is_null());
    EXPECT_TRUE(draft["tax_posting_run_id"].is_null());
    EXPECT_EQ(row_texts(draft["rows"]),
              (std::vector<std::string>{"payable TAX10 200.00/20.00", "receivable VIN10 50.00/5.00"}));
    const std::string id = draft["id"];
    EXPECT_EQ(tax.book.get_ok("/tax-returns/" + id), draft);
    expect_error(tax.post("/tax-returns", request), 409, "TAX_RETURN_EXISTS", "tax return already exists for this period");
    expect_error(tax.book.get("/tax-returns/" + id + ":file"), 404, "TAX_RETURN_NOT_FOUND", "tax return not found");

    // Only ":file" is an action, decided before any key is asked for.
    const ClientResponse other =
        corvane::testing::call("POST", tax.book.base() + "/tax-returns/" + id + ":submit", tax.book.token(), "{}", "-");
    expect_error(other, 400, "VALIDATION_FAILED", "unsupported tax return action");

    // An impossible filing date is refused and files nothing.
    for (const std::string& date : {std::string("2025-13-01"), std::string("2026-02-30"), std::string("20250101"),
                                    std::string("0000-05-15"), std::string(10000, '9')})
        expect_error(tax.post("/tax-returns/" + id + ":file", {{"filing_date", date}}), 400, "VALIDATION_FAILED",
                     "invalid date", "filing_date");
    EXPECT_EQ(tax.book.get_ok("/tax-returns/" + id), draft);
    expect_error(tax.post("/tax-returns", {{"period_start", "0000-04-01"}, {"period_end", "2025-04-30"},
                                           {"offset_account_id", tax.offset}}),
                 400, "VALIDATION_FAILED", "invalid date", "period_start");

    const ClientResponse filing = tax.post("/tax-returns/" + id + ":file", {{"filing_date", "2025-05-15"}});
    ASSERT_EQ(filing.status, 200) << filing.body;
    const json filed = body_of(filing);
    EXPECT_EQ(filed["status"], "filed");
    EXPECT_EQ(filed["filing_date"], "2025-05-15");
    EXPECT_EQ(filed["posting_date"], "2025-04-30");
    EXPECT_EQ(filed["net_tax"], "15.00");
    EXPECT_EQ(filed["rows"], draft["rows"]);
    ASSERT_TRUE(filed["tax_posting_run_id"].is_string());
    const json run = tax.book.get_ok("/tax-postings/" + filed["tax_posting_run_id"].get<std::string>());
    EXPECT_EQ(filed["generated_entry_ids"], run["generated_entry_ids"]);
    EXPECT_EQ(row_texts(run["rows"]), row_texts(draft["rows"]));
    EXPECT_EQ(entry_layout(tax, run),
              (std::vector<std::string>{"Dr 2200 20.00", "Cr 2300 20.00", "Dr 2300 5.00", "Cr 1400 5.00"}));
    EXPECT_EQ(tax.owed("2200"), "0.00");
    EXPECT_EQ(tax.owed("1400"), "0.00");
    EXPECT_EQ(tax.owed("2300"), "17.00");

    expect_error(tax.post("/tax-returns/" + id + ":file", json::object()), 409, "TAX_RETURN_FILE_NOT_ALLOWED",
                 "only draft tax returns can be filed");
    const json listed = tax.book.get_ok("/tax-returns");
    ASSERT_EQ(listed["items"].size(), 1u);
    EXPECT_EQ(listed["items"][0], filed);

    // A reversed filing leaves the return filed.
    tax.book.reverse(run["generated_entry_ids"][0], "2025-05-20");
    EXPECT_EQ(tax.book.get_ok("/tax-returns/" + id)["status"], "filed");
    EXPECT_EQ(tax.book.get_ok("/tax-postings/" + run["id"].get<std::string>())["status"], "reversed");
}

TEST(TaxPostingRunsE2E, APreviewNeedsThePostScopeAndStoresNothing) {
    TaxBook tax("TAX-PREVIEW-E2E");
    tax.document("invoices", "2025-03-10", "100.00", tax.sales);
    const std::string reader = corvane::testing::create_api_token("approver", "tax-preview-reader");
    auto conn = corvane::testing::open_shared_database();
    conn->prepare("UPDATE api_tokens SET scopes = 'read' WHERE principal_id = 'tax-preview-reader'").run();
    const json body = {{"as_of", "2025-03-31"}, {"offset_account_id", tax.offset}};
    expect_error(call_json("POST", tax.book.base() + "/tax-postings:preview", reader, body), 400, "FORBIDDEN",
                 "post scope is required");
    EXPECT_EQ(tax.book.get_ok("/tax-summary?as_of=2025-03-31")["totals"]["net_tax"], "10.00");

    const ClientResponse first = tax.post("/tax-postings:preview", body);
    const ClientResponse second = tax.post("/tax-postings:preview", body);
    ASSERT_EQ(first.status, 200) << first.body;
    json a = body_of(first), b = body_of(second);
    EXPECT_NE(a["id"], b["id"]);
    a.erase("id");
    b.erase("id");
    EXPECT_EQ(a, b);
    EXPECT_EQ(tax.book.get_ok("/tax-postings")["items"], json::array());
    expect_error(tax.post("/tax-postings:preview", {{"as_of", "2025-03-31"}}), 400, "VALIDATION_FAILED",
                 "offset_account_id is required", "offset_account_id");
}

// Every figure of the usage of each code, in one text per code, to compare two readings.
std::vector<std::string> usage_texts(const corvane::TaxCodeUsageMap& usage) {
    std::vector<std::string> texts;
    for (const auto& [code, figures] : usage) {
        std::string text = code + " " + std::to_string(figures.line_count) + " " + figures.debit_total.to_string() +
                           "/" + figures.credit_total.to_string() + " sales " + figures.sales_base.to_string() + "/" +
                           figures.sales_tax.to_string() + " purchase " + figures.purchase_base.to_string() + "/" +
                           figures.purchase_tax.to_string();
        for (const auto& [account, amount] : figures.sales_tax_by_account) text += " s:" + account + "=" + amount.to_string();
        for (const auto& [account, amount] : figures.purchase_tax_by_account)
            text += " p:" + account + "=" + amount.to_string();
        texts.push_back(text);
    }
    return texts;
}

// The kept tax usage days give what the lines give, as of each edge of the periods, after
// postings, a void, a run, a reversal, and a plain SQLite client's change of a tax code.
TEST(TaxPostingRunsE2E, KeptUsageDaysAgreeWithTheLines) {
    TaxBook tax("TAX-KEPT-DAYS-E2E");
    const std::string book_id = tax.book.base().substr(std::string("/v1/books/").size());
    auto conn = corvane::testing::open_shared_database();
    // What the check after a start does: from here the kept rows are read as they are.
    corvane::trust_derived_table(*conn, corvane::kTaxUsageDayTotals);
    auto count = [&](const std::string& table) {
        auto rows = conn->prepare("SELECT COUNT(*) FROM " + table + " WHERE book_id = ?1");
        rows.bind_all(book_id);
        return rows.step() ? rows.column_int64(0) : -1;
    };
    auto stale_days = [&] { return count("tax_usage_stale_days"); };
    auto expect_agreement = [&](const std::string& step, bool kept_in_full) {
        if (kept_in_full) {
            EXPECT_EQ(stale_days(), 0) << step << ": the write left days for readers to work out";
            EXPECT_EQ(count("tax_usage_added_rows"), 0) << step << ": the write left added lines unkept";
        }
        for (const std::string as_of : {"2025-02-28", "2025-03-30", "2025-03-31", "2025-04-01", "2025-04-29",
                                        "2025-04-30", "2025-05-01", "2025-12-31"}) {
            const std::optional<corvane::TaxCodeUsageMap> kept = corvane::kept_tax_code_usage(*conn, book_id, as_of);
            ASSERT_TRUE(kept.has_value()) << step;
            EXPECT_EQ(usage_texts(*kept), usage_texts(corvane::tax_code_usage_from_lines(*conn, book_id, as_of)))
                << step << " as of " << as_of;
        }
    };

    tax.document("invoices", "2025-03-31", "100.00", tax.sales);
    tax.document("bills", "2025-04-01", "80.00", tax.purchase);
    const std::string april = tax.document("invoices", "2025-04-30", "200.00", tax.sales);
    tax.document("invoices", "2025-04-30", "33.33", tax.sales);
    // In euros: kept in functional amounts, as the lines are read.
    post_created(tax.book.base() + "/invoices", tax.book.token(),
                 {{"customer_id", tax.customer},
                  {"issue_date", "2025-04-30"},
                  {"due_date", "2025-04-30"},
                  {"currency", "EUR"},
                  {"exchange_rate", "1.0833"},
                  {"lines", json::array({{{"description", "Goods"}, {"amount_total", "77.77"}, {"tax_code_id", tax.sales}}})}});
    expect_agreement("documents posted", true);
    EXPECT_GT(count("tax_usage_day_totals"), 0);

    ASSERT_EQ(tax.post("/invoices/" + april + ":void", {{"action_date", "2025-04-30"}}).status, 200);
    expect_agreement("an invoice voided", true);

    tax.run("2025-03-31");
    expect_agreement("a run posted", true);

    // A journal entry whose revenue line carries the code (set by a plain client, as the
    // journal's routes take no tax code), then its reversal on the first day of May.
    const json entry = tax.book.post({corvane::testing::entry_payload(
        "2025-04-15", "Cash sale",
        {corvane::testing::line_payload(corvane::testing::book_account_id(tax.book.base(), "1100"), "55.00", "0"),
         corvane::testing::line_payload(corvane::testing::book_account_id(tax.book.base(), "4000"), "0", "50.00"),
         corvane::testing::line_payload(tax.payable, "0", "5.00")})})[0];
    conn->prepare("UPDATE journal_lines SET tax_code_id = ?1 WHERE entry_id = ?2 AND credit_source = '50.00'")
        .bind_all(tax.sales, entry["id"].get<std::string>())
        .run();
    expect_agreement("a posted line given a tax code outside the service", false);
    post_created(tax.book.base() + "/customers", tax.book.token(), {{"name", "Writer Between"}});
    expect_agreement("the write after it", true);

    // Balanced pairs of lines a plain client adds to that posted entry: a tax-coded line is
    // queued for its day's kept figures, and one without an id, which cannot be queued, marks
    // the day. Readers work the day out from its lines until the next write of the service.
    auto add_pair = [&](const std::optional<std::string>& taxed_id, int line_no) {
        auto insert = conn->prepare(
            "INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate, "
            "debit_source, credit_source, debit_functional, credit_functional, tax_code_id) "
            "VALUES (?1, ?2, ?3, ?4, 'USD', '1', ?5, ?6, ?5, ?6, ?7)");
        insert.bind_all(taxed_id, entry["id"].get<std::string>(), line_no,
                        corvane::testing::book_account_id(tax.book.base(), "4000"), "0", "20.00", tax.sales);
        insert.run();
        auto cash = conn->prepare(
            "INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate, "
            "debit_source, credit_source, debit_functional, credit_functional) "
            "VALUES (?1, ?2, ?3, ?4, 'USD', '1', '20.00', '0', '20.00', '0')");
        cash.bind_all("cash-" + std::to_string(line_no), entry["id"].get<std::string>(), line_no + 1,
                      corvane::testing::book_account_id(tax.book.base(), "1100"));
        cash.run();
    };
    add_pair(std::string("taxed-by-hand"), 10);
    EXPECT_EQ(stale_days(), 0);
    EXPECT_GT(count("tax_usage_added_rows"), 0);
    expect_agreement("a tax-coded line added outside the service", false);
    add_pair(std::nullopt, 12);
    EXPECT_GT(stale_days(), 0);
    expect_agreement("a tax-coded line without an id added outside the service", false);
    tax.book.reverse(entry["id"], "2025-05-01");
    expect_agreement("an entry reversed", true);

    // A plain client's change marks the code's days; readers work them out from the lines
    // until the next write of the service keeps them again.
    conn->prepare("UPDATE tax_codes SET direction = 'both' WHERE id = ?1").bind_all(tax.sales).run();
    EXPECT_GT(stale_days(), 0);
    expect_agreement("a tax code changed outside the service", false);
    post_created(tax.book.base() + "/customers", tax.book.token(), {{"name", "Later Customer"}});
    expect_agreement("the next write", true);

    // The check after a start finds a kept row changed by hand, and its rebuild puts it right.
    auto days_of_book = [&] {
        std::vector<corvane::DerivedKey> days;
        for (const corvane::DerivedKey& day : corvane::tax_usage_day_disagreements(*conn))
            if (day.at(0) == book_id) days.push_back(day);
        return days;
    };
    EXPECT_EQ(days_of_book(), std::vector<corvane::DerivedKey>{});
    conn->prepare("UPDATE tax_usage_day_totals SET amount = '999.00' WHERE book_id = ?1 AND posting_date = "
                  "'2025-04-30' AND part = 'sales_tax'")
        .bind_all(book_id)
        .run();
    const std::vector<corvane::DerivedKey> damaged = days_of_book();
    EXPECT_EQ(damaged, (std::vector<corvane::DerivedKey>{{book_id, "2025-04-30"}}));
    corvane::prepare_tax_usage_day_rebuild(*conn, damaged)(*conn);
    EXPECT_EQ(days_of_book(), std::vector<corvane::DerivedKey>{});
    expect_agreement("the check's rebuild", true);
}

}  // namespace tax_posting_runs_e2e_test

namespace tax_posting_runs_e2e_test {

// A day's kept tax usage is worked out from its lines with each stored detail read once per
// text: the rows kept must be those of reading every line, whatever the day holds. Every
// step writes on one day; after each, the kept figures agree with the lines read one by one.
TEST(TaxPostingRunsE2E, KeptUsageOfADayWhoseLinesShareTheirDetailsAgreesWithTheLines) {
    TaxBook tax("TAX-SHARED-DETAILS-E2E");
    const std::string book_id = tax.book.base().substr(std::string("/v1/books/").size());
    const std::string day = "2025-06-02";
    const std::string half = create_book_tax_code(tax.book.base(), tax.book.token(), "TAX5", "Sales tax 5", "0.05",
                                                  "sales", tax.payable);
    auto conn = corvane::testing::open_shared_database();
    corvane::trust_derived_table(*conn, corvane::kTaxUsageDayTotals);

    // A document of `lines` (amount, tax code) on the day.
    auto document = [&](const std::string& kind, const std::vector<std::pair<std::string, std::string>>& lines) {
        json items = json::array();
        for (const auto& [amount, code] : lines)
            items.push_back({{"description", "Goods"}, {"amount_total", amount}, {"tax_code_id", code}});
        const bool invoice = kind == "invoices";
        return post_created(tax.book.base() + "/" + kind, tax.book.token(),
                            {{invoice ? "customer_id" : "vendor_id", invoice ? tax.customer : tax.vendor},
                             {"issue_date", day},
                             {"due_date", day},
                             {"currency", "USD"},
                             {"lines", items}})["id"]
            .get<std::string>();
    };
    // Each line's entry line stores the detail its document line stores.
    auto details = [&](const std::string& sql, const std::string& document_id) {
        auto rows = conn->prepare("SELECT group_concat(tax_detail_json, ' | ') FROM (" + sql + " ORDER BY 1)");
        rows.bind_all(document_id);
        return rows.step() ? rows.column_text(0) : std::string();
    };
    auto expect_entry_details = [&](const std::string& document_id) {
        const std::string source = details(
            "SELECT tax_detail_json FROM document_source_lines WHERE owner_id = ?1 AND tax_detail_json IS NOT NULL",
            document_id);
        EXPECT_FALSE(source.empty());
        EXPECT_EQ(details("SELECT tax_detail_json FROM journal_lines WHERE tax_detail_json IS NOT NULL AND entry_id = "
                          "(SELECT journal_entry_id FROM document_source_lines WHERE owner_id = ?1 LIMIT 1)",
                          document_id),
                  source);
    };
    std::string alike, mixed;
    struct Step {
        std::string name;
        std::function<void()> write;
    };
    const std::vector<Step> steps = {
        {"lines all alike", [&] { alike = document("invoices", std::vector(6, std::pair{std::string("10.00"), tax.sales})); }},
        {"alike and different lines, rounding at the half cent",
         [&] {
             mixed = document("invoices", {{"10.00", tax.sales}, {"0.05", tax.sales}, {"10.00", tax.sales},
                                           {"33.33", tax.sales}, {"0.05", tax.sales}, {"0.15", tax.sales}});
             expect_entry_details(alike);
             expect_entry_details(mixed);
         }},
        {"one amount under two codes",
         [&] { expect_entry_details(document("invoices", {{"10.00", half}, {"10.00", tax.sales}, {"10.00", half}})); }},
        {"a bill of alike lines", [&] { document("bills", std::vector(3, std::pair{std::string("80.00"), tax.purchase})); }},
        {"a credit note", [&] {
             const ClientResponse credited =
                 tax.post("/invoices/" + alike + ":credit-note", {{"credit_amount", "22.00"}, {"posting_date", day}});
             ASSERT_EQ(credited.status, 200) << credited.body;
         }},
        {"a void", [&] {
             const ClientResponse voided = tax.post("/invoices/" + mixed + ":void", {{"action_date", day}});
             ASSERT_EQ(voided.status, 200) << voided.body;
         }},
    };
    for (const Step& step : steps) {
        step.write();
        auto stale = conn->prepare("SELECT COUNT(*) FROM tax_usage_stale_days WHERE book_id = ?1");
        stale.bind_all(book_id);
        ASSERT_TRUE(stale.step());
        EXPECT_EQ(stale.column_int64(0), 0) << step.name;
        for (const std::string as_of : {"2025-06-01", "2025-06-02", "2025-12-31"}) {
            const std::optional<corvane::TaxCodeUsageMap> kept = corvane::kept_tax_code_usage(*conn, book_id, as_of);
            ASSERT_TRUE(kept.has_value()) << step.name;
            EXPECT_EQ(usage_texts(*kept), usage_texts(corvane::tax_code_usage_from_lines(*conn, book_id, as_of)))
                << step.name << " as of " << as_of;
        }
    }
    // The day carries tax of both codes and of the bill.
    EXPECT_EQ(corvane::tax_code_usage_from_lines(*conn, book_id, day).size(), 3u);
}

}  // namespace tax_posting_runs_e2e_test

namespace tax_posting_runs_e2e_test {

// A large document's write works out its entry's tax usage from the rows it stored, and the
// keeping before the commit takes those figures instead of reading the lines back. For each
// kind of large document (its own book, its only document on the day): the figures of its
// rows are what the lines give, and so are the kept figures the write left.
TEST(TaxPostingRunsE2E, TheUsageALargeDocumentHandsOverIsWhatItsLinesGive) {
    const std::string day = "2025-07-01";
    struct Case {
        std::string name;
        std::string kind;
        std::string currency;
        std::optional<std::string> rate;
    };
    const std::vector<Case> cases = {
        {"an invoice of varied amounts under two codes", "invoices", "USD", std::nullopt},
        {"a bill, some lines half claimable", "bills", "USD", std::nullopt},
        // At a rate that converts each amount exactly: the posting adds no rounding line.
        {"an invoice in euros", "invoices", "EUR", std::string("2")},
        // At a rate of many places: each tax account's sum is converted once and shared
        // over the lines.
        {"an invoice in euros at a rate of many places", "invoices", "EUR", std::string("1.045123")},
        {"a bill in euros at a rate of many places", "bills", "EUR", std::string("161.237")},
    };
    const std::vector<std::string> amounts = {"10.00", "0.05", "33.33", "0.15", "7.77", "1250.49"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TaxBook tax("TAX-HANDED-" + c.kind + "-" + c.currency + "-" + c.rate.value_or("1"));
        const std::string book_id = tax.book.base().substr(std::string("/v1/books/").size());
        const std::string half = create_book_tax_code(tax.book.base(), tax.book.token(), "TAX5", "Sales tax 5",
                                                      "0.05", "sales", tax.payable);
        auto conn = corvane::testing::open_shared_database();
        corvane::trust_derived_table(*conn, corvane::kTaxUsageDayTotals);
        const bool invoice = c.kind == "invoices";
        json lines = json::array();
        for (int i = 0; i < 1200; ++i) {
            json line = {{"description", "Goods " + std::to_string(i)},
                         {"amount_total", amounts[static_cast<std::size_t>(i) % amounts.size()]}};
            if (i % 7 != 3) line["tax_code_id"] = invoice ? (i % 3 == 0 ? half : tax.sales) : tax.purchase;
            if (!invoice && i % 2 == 0) line["tax_claimable_ratio"] = "0.5";
            lines.push_back(line);
        }
        json payload = {{invoice ? "customer_id" : "vendor_id", invoice ? tax.customer : tax.vendor},
                        {"issue_date", day},
                        {"due_date", day},
                        {"currency", c.currency},
                        {"lines", lines}};
        if (c.rate) payload["exchange_rate"] = *c.rate;
        const std::string document = post_created(tax.book.base() + "/" + c.kind, tax.book.token(), payload)["id"];

        auto count = [&](const std::string& table) {
            auto rows = conn->prepare("SELECT COUNT(*) FROM " + table + " WHERE book_id = ?1");
            rows.bind_all(book_id);
            return rows.step() ? rows.column_int64(0) : -1;
        };
        EXPECT_EQ(count("tax_usage_stale_days"), 0);
        EXPECT_EQ(count("tax_usage_added_rows"), 0);
        const std::vector<std::string> from_lines = usage_texts(corvane::tax_code_usage_from_lines(*conn, book_id, day));
        ASSERT_FALSE(from_lines.empty());
        const std::optional<corvane::TaxCodeUsageMap> kept = corvane::kept_tax_code_usage(*conn, book_id, day);
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(usage_texts(*kept), from_lines);

        std::vector<corvane::JournalLineRow> rows;
        auto read = conn->prepare("SELECT " + std::string(corvane::kJournalLineColumns) +
                                  " FROM journal_lines WHERE entry_id = (SELECT journal_entry_id FROM "
                                  "document_source_lines WHERE owner_id = ?1 LIMIT 1) ORDER BY line_no");
        read.bind_all(document);
        while (read.step()) rows.push_back(corvane::read_journal_line_row(read));
        ASSERT_GT(rows.size(), lines.size());
        const std::optional<corvane::EntryTaxUsageNames> names =
            corvane::entry_tax_usage_names(*conn, "posted", c.kind == "invoices" ? "invoice" : "bill", rows);
        ASSERT_TRUE(names.has_value());
        EXPECT_EQ(usage_texts(corvane::entry_tax_usage(*names, rows, 2)), from_lines);
        // A tax posting run's own entry does not count, nor does a draft.
        EXPECT_FALSE(corvane::entry_tax_usage_names(*conn, "posted", "Tax_Posting", rows).has_value());
        EXPECT_FALSE(corvane::entry_tax_usage_names(*conn, "draft", "invoice", rows).has_value());
    }
}

// The keeping takes handed figures only for a day whose queue holds nothing but whole entries
// handed over on that day; otherwise it reads the lines. The handed figures here are made up,
// so the kept line count tells which way the day was kept.
TEST(TaxPostingRunsE2E, HandedUsageIsTakenOnlyForADayQueuedWithTheWholeEntriesHandedOver) {
    TaxBook tax("TAX-HANDED-QUEUE");
    const std::string book_id = tax.book.base().substr(std::string("/v1/books/").size());
    const std::string day = "2025-08-04";
    const std::string document = tax.document("invoices", day, "100.00", tax.sales);
    auto conn = corvane::testing::open_shared_database();
    std::string entry_id, line_id;
    {
        auto lines = conn->prepare("SELECT entry_id, id FROM journal_lines WHERE tax_code_id IS NOT NULL AND entry_id = "
                                   "(SELECT journal_entry_id FROM document_source_lines WHERE owner_id = ?1 LIMIT 1)");
        lines.bind_all(document);
        ASSERT_TRUE(lines.step());
        entry_id = lines.column_text(0);
        line_id = lines.column_text(1);
    }
    auto kept_lines = [&] {
        auto rows = conn->prepare("SELECT amount FROM tax_usage_day_totals WHERE book_id = ?1 AND posting_date = ?2 "
                                  "AND tax_code_id = ?3 AND part = 'lines'");
        rows.bind_all(book_id, day, tax.sales);
        return rows.step() ? rows.column_text(0) : std::string();
    };
    ASSERT_EQ(kept_lines(), "1");
    corvane::TaxCodeUsageMap made_up;
    made_up[tax.sales].line_count = 1000;

    struct Case {
        std::string name;
        std::vector<std::string> queued_lines;  // "" queues the entry whole
        std::string handed_date;
        std::string expected_lines;
    };
    // Read from the lines, the entry queued again counts its one line a second time.
    const std::vector<Case> cases = {
        {"the entry queued whole", {""}, day, "1001"},
        {"a line of it queued on its own too", {"", line_id}, day, "2"},
        {"only a line of it queued", {line_id}, day, "2"},
        {"handed over for another day", {""}, "2025-08-05", "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        conn->exec("BEGIN IMMEDIATE");
        for (const std::string& line : c.queued_lines)
            conn->prepare("INSERT INTO tax_usage_added_rows (book_id, posting_date, entry_id, line_id) "
                          "VALUES (?1, ?2, ?3, ?4)")
                .bind_all(book_id, day, entry_id, line)
                .run();
        corvane::hand_over_entry_tax_usage(*conn, entry_id, book_id, c.handed_date, made_up);
        corvane::keep_stale_tax_usage_days(*conn);
        EXPECT_EQ(kept_lines(), c.expected_lines);
        conn->exec("ROLLBACK");
    }
    // What a rolled-back write handed over is forgotten by the next one.
    corvane::hand_over_entry_tax_usage(*conn, entry_id, book_id, day, made_up);
    corvane::forget_handed_tax_usage(*conn);
    conn->exec("BEGIN IMMEDIATE");
    conn->prepare("INSERT INTO tax_usage_added_rows (book_id, posting_date, entry_id, line_id) VALUES (?1, ?2, ?3, '')")
        .bind_all(book_id, day, entry_id)
        .run();
    corvane::keep_stale_tax_usage_days(*conn);
    EXPECT_EQ(kept_lines(), "2");
    conn->exec("ROLLBACK");
}

}  // namespace tax_posting_runs_e2e_test
