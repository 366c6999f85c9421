// Recurring templates seen from outside: the real binary, a light 2025 book, and the
// generated documents read back through their own routes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/api_client.h"
#include "support/book_ledger.h"
#include "support/book_setup.h"
#include "support/test_server.h"

namespace corvane::testing {
namespace recurring_template_routes_e2e {

using nlohmann::json;

// A fresh book with the two accounts its entry templates post to. The account ids are set in the
// constructor and read by entry_lines, so payloads can only be built from a finished book.
struct TemplateBook {
    explicit TemplateBook(int scale = 2) {
        // Shared by the instances in the process, so a test that makes several books, such as the
        // one over the scales, gives each its own name.
        static int books = 0;
        base = "/v1/books/" +
               create_posting_book(owner(), "RECUR-E2E-" + std::to_string(++books), 2025, "light", "USD", scale);
        cash = create_book_account(base, "1010", "Checking", "asset", "debit", "cash");
        rent = create_book_account(base, "6300", "Rent Expense", "expense", "debit", "expense");
    }

    // Writes the same amount as a debit to rent and a credit to cash, so the entry balances
    // whatever amount is passed. The side argument becomes the JSON key that holds the amount.
    json entry_lines(const std::string& amount) const {
        const auto line = [&](int number, const std::string& account, const char* side) {
            return json{{"line_no", number}, {"account_id", account}, {"source_currency", "USD"},
                        {"exchange_rate", "1"}, {side, amount}};
        };
        return json::array({line(1, rent, "debit_source"), line(2, cash, "credit_source")});
    }
    // Sends no interval_count and relies on its default of one month. Tests that need another
    // amount replace the lines in the returned payload before creating it.
    json entry_template(const std::string& name, const std::string& start) const {
        return {{"name", name}, {"template_kind", "entry"}, {"cadence", "monthly"}, {"start_date", start},
                {"template", {{"lines", entry_lines("1000.00")}}}};
    }
    json created(const json& payload) const { return post_created(base + "/recurring-templates", owner(), payload); }
    // A repeat under the same key and body is answered with the first result. With the key left
    // empty the call runs anew, which is how a test asks whether anything is still due.
    ClientResponse run_due(const std::string& as_of, const std::string& key = "") const {
        return call_json("POST", base + "/recurring-templates:runDue", owner(), {{"as_of", as_of}}, key);
    }
    // The target is the template id with its action joined on, such as id + ":run"; the body is an
    // empty object because these actions take no input here.
    ClientResponse act(const std::string& target) const {
        return call_json("POST", base + "/recurring-templates/" + target, owner(), json::object());
    }
    json get(const std::string& path) const { return body_of(call_json("GET", base + path, owner())); }

    std::string base, cash, rent;
};

// Each generated occurrence as "template name|occurrence date".
std::vector<std::string> occurrences(const json& generated, const std::string& first_id) {
    std::vector<std::string> found;
    // Whatever is not the first template is labelled B, so this fits only a book with two
    // templates. The order of the response is kept, since the order is part of what is compared.
    for (const json& item : generated)
        found.push_back(std::string(item["run"]["template_id"] == first_id ? "A|" : "B|") +
                        item["run"]["occurrence_date"].get<std::string>());
    return found;
}

TEST(RecurringTemplateRoutesE2E, RunDueCatchesUpEveryTemplateInTemplateOrderOnce) {
    const TemplateBook book;
    const json a = book.created(book.entry_template("Rent A", "2025-01-01"));
    const json b = book.created(book.entry_template("Rent B", "2025-01-15"));
    // Before the first run the next date is the start date itself, not one step after it.
    EXPECT_EQ(a["next_run_date"], "2025-01-01");
    EXPECT_EQ(a["run_count"], 0);
    EXPECT_EQ(a["recent_runs"], json::array());
    EXPECT_EQ(a["template"]["source_ref_prefix"], nullptr);
    const std::string a_id = a["id"], b_id = b["id"];

    // The first date has a valid month and day but year zero, the second a day February lacks.
    // Both calls come before the good run, which still finds all six occurrences, so a refused
    // call uses up none.
    for (const char* as_of : {"0000-03-20", "2025-02-30"})
        expect_error(book.run_due(as_of), 400, "VALIDATION_FAILED", "invalid date", "as_of");

    const std::string key = "run-due-march";
    const ClientResponse due = book.run_due("2025-03-20", key);
    ASSERT_EQ(due.status, 200) << due.body;
    const json generated = body_of(due)["generated"];
    // Sorted by template first and by date second: A's March occurrence comes before B's January
    // one. A stops at 2025-03-01 because 2025-04-01 lies after the as_of date, while B still
    // reaches 2025-03-15.
    EXPECT_EQ(occurrences(generated, a_id),
              (std::vector<std::string>{"A|2025-01-01", "A|2025-02-01", "A|2025-03-01", "B|2025-01-15",
                                        "B|2025-02-15", "B|2025-03-15"}));
    for (const json& item : generated) {
        const json entry = book_entry(book.base, item["run"]["generated_resource_id"]);
        // The reference joins template id and occurrence date, so a posted entry can be traced
        // back to the one run that made it.
        EXPECT_EQ(entry["source_ref"], "recurring-template:" + item["run"]["template_id"].get<std::string>() + ":" +
                                           item["run"]["occurrence_date"].get<std::string>());
        EXPECT_EQ(entry["status"], "posted");
        // An entry template generates the journal entry itself, so both ids are the same. For
        // invoices and bills the generated resource is the document, and the entry has an id of
        // its own.
        EXPECT_EQ(item["run"]["generated_journal_entry_id"], item["run"]["generated_resource_id"]);
    }
    const json a_after = book.get("/recurring-templates/" + a_id);
    const json b_after = book.get("/recurring-templates/" + b_id);
    EXPECT_EQ(a_after["next_run_date"], "2025-04-01");
    EXPECT_EQ(b_after["next_run_date"], "2025-04-15");
    EXPECT_EQ(a_after["run_count"], 3);
    EXPECT_EQ(a_after["last_run_date"], "2025-03-01");
    ASSERT_EQ(a_after["recent_runs"].size(), 3u);
    // Recent runs are listed newest first, the reverse of the order in which they were generated.
    EXPECT_EQ(a_after["recent_runs"][0]["occurrence_date"], "2025-03-01");

    // The same key and body replay; a new key finds nothing due.
    const ClientResponse replay = book.run_due("2025-03-20", key);
    EXPECT_EQ(replay.status, 200);
    // Whole bodies are compared, so the replay must return the same run and resource ids; entries
    // posted a second time would have new ones.
    EXPECT_EQ(body_of(replay), body_of(due));
    const ClientResponse again = book.run_due("2025-03-20");
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(body_of(again)["generated"], json::array());
    // Read after both the replay and the new call, so neither may have added a run.
    EXPECT_EQ(book.get("/recurring-templates/" + a_id)["run_count"], 3);

    // A list item carries no runs.
    const json list = book.get("/recurring-templates");
    ASSERT_EQ(list["items"].size(), 2u);
    EXPECT_EQ(list["items"][0]["recent_runs"], json::array());
}

// At every scale each occurrence posts the template's amount at the book's scale, the
// same amount every month.
TEST(RecurringTemplateRoutesE2E, OccurrencesPostAtTheBooksScale) {
    struct Case {
        int scale;
        std::string each, total;  // of a template line of 1000.0005, three months
    };
    // The amount is rounded for each occurrence, not for the sum. At scale 3, 1000.0005 becomes
    // 1000.001, and three months make 3000.003; rounding the sum 3000.0015 once would give
    // 3000.002 instead. At scales 0 to 2 the small fraction disappears.
    const Case cases[] = {{0, "1000", "3000"}, {1, "1000.0", "3000.0"}, {2, "1000.00", "3000.00"},
                          {3, "1000.001", "3000.003"}};
    for (const Case& c : cases) {
        SCOPED_TRACE("scale " + std::to_string(c.scale));
        const TemplateBook book(c.scale);
        json rent = book.entry_template("Rent", "2025-01-31");
        // Replaces the lines of 1000.00 that entry_template wrote with an amount that has more
        // decimals than any scale tested.
        rent["template"]["lines"] = book.entry_lines("1000.0005");
        book.created(rent);
        // A month-end start makes exactly three occurrences due by this date: 2025-01-31,
        // 2025-02-28 and 2025-03-31.
        const ClientResponse due = book.run_due("2025-03-31");
        ASSERT_EQ(due.status, 200) << due.body;
        const json generated = body_of(due)["generated"];
        ASSERT_EQ(generated.size(), 3u);
        for (const json& item : generated)
            EXPECT_EQ(book_entry_layout(book.base, book_entry(book.base, item["run"]["generated_resource_id"])),
                      (std::vector<std::string>{"Dr 6300 " + c.each, "Cr 1010 " + c.each}));
        // The balance is read apart from the entries, so the rounded lines and the account total
        // must agree at the book's scale.
        EXPECT_EQ(book_balances(book.base, {"6300"}, static_cast<std::uint32_t>(c.scale)).front(), c.total);
    }
}

TEST(RecurringTemplateRoutesE2E, RunDueIsAllOrNothingWhenOneOccurrenceCannotPost) {
    const TemplateBook book;
    const std::string a_id = book.created(book.entry_template("Rent A", "2025-01-01"))["id"];
    const std::string b_id = book.created(book.entry_template("Rent B", "2025-01-15"))["id"];
    const json periods = book.get("/periods")["items"];
    ASSERT_EQ(periods.size(), 12u);
    // Index 2 is March only while the periods come one per month in calendar order; the size check
    // above guards the count, not the order.
    const std::string march = periods[2]["id"];
    for (const char* action : {":close"}) {
        const ClientResponse closed = call_json("POST", book.base + "/periods/" + march + action, owner(),
                                                {{"checklist", {{"bank", "done"}}}});
        ASSERT_EQ(closed.status, 200) << action << ": " << closed.body;
    }
    // January and February are still open, so four of the six due occurrences could post. Only
    // those dated 2025-03-01 and 2025-03-15 fall in the closed month.
    const ClientResponse due = book.run_due("2025-03-20");
    EXPECT_GE(due.status, 400) << due.body;
    // Both templates must be untouched, including the occurrences that come before the failing
    // one: a run that committed as it went would leave a run count of 2 on A.
    for (const std::string& id : {a_id, b_id}) {
        const json after = book.get("/recurring-templates/" + id);
        EXPECT_EQ(after["run_count"], 0);
        EXPECT_EQ(after["recent_runs"], json::array());
    }
    for (const json& entry : book.get("/entries")["items"]) EXPECT_NE(entry["source_type"], "manual") << entry.dump();
}

TEST(RecurringTemplateRoutesE2E, InvoiceAndBillTemplatesProduceNumberedPostedDocuments) {
    const TemplateBook book;
    const std::string customer = post_created(book.base + "/customers", owner(), {{"name", "Kestrel"}})["id"];
    const std::string vendor = post_created(book.base + "/vendors", owner(), {{"name", "Wren"}})["id"];
    // The outer array call makes this a list holding one line object, which the invoice and the
    // bill template share.
    const json line = json::array({{{"description", "Retainer"}, {"amount_total", "500.00"}}});
    // The customer id is padded with spaces and the currency is in lower case on purpose: the
    // checks below expect the stored payload to hold the trimmed id and USD.
    const json invoice_template = book.created({{"name", "Retainer"}, {"template_kind", "invoice"},
                                                {"cadence", "monthly"}, {"interval_count", 3},
                                                {"start_date", "2025-01-31"},
                                                {"template", {{"customer_id", " " + customer + " "}, {"currency", "usd"},
                                                              {"due_in_days", 30}, {"lines", line}}}});
    EXPECT_EQ(invoice_template["template"]["currency"], "USD");
    EXPECT_EQ(invoice_template["template"]["customer_id"], customer);
    const json bill_template = book.created({{"name", "Subscription"}, {"template_kind", "bill"},
                                             {"cadence", "annually"}, {"start_date", "2025-02-01"},
                                             {"template", {{"vendor_id", vendor}, {"currency", "USD"}, {"lines", line}}}});
    EXPECT_EQ(bill_template["cadence"], "yearly");

    // A single run takes no date: it generates the template's next occurrence, here its start
    // date, which becomes the issue date of the document.
    const ClientResponse invoice_run = book.act(invoice_template["id"].get<std::string>() + ":run");
    ASSERT_EQ(invoice_run.status, 200) << invoice_run.body;
    const json invoice = body_of(invoice_run)["generated"]["generated_resource"];
    EXPECT_EQ(invoice["invoice_number"], "INV-0001");
    EXPECT_EQ(invoice["issue_date"], "2025-01-31");
    // Thirty days after 2025-01-31: 28 of them lead to 2025-02-28, and two more to 2025-03-02.
    EXPECT_EQ(invoice["due_date"], "2025-03-02");
    EXPECT_EQ(invoice["amount_total"], "500.00");
    EXPECT_EQ(body_of(invoice_run)["generated"]["run"]["generated_journal_entry_id"], invoice["journal_entry_id"]);
    // Three months on is April, so the 31st is clamped to the 30th.
    EXPECT_EQ(body_of(invoice_run)["template"]["next_run_date"], "2025-04-30");

    const ClientResponse bill_run = book.act(bill_template["id"].get<std::string>() + ":run");
    ASSERT_EQ(bill_run.status, 200) << bill_run.body;
    const json bill = body_of(bill_run)["generated"]["generated_resource"];
    // Bills are numbered in a sequence of their own, which starts at 1 although an invoice was
    // numbered just before.
    EXPECT_EQ(bill["bill_number"], "BILL-0001");
    EXPECT_EQ(bill["issue_date"], "2025-02-01");
    EXPECT_EQ(body_of(bill_run)["template"]["next_run_date"], "2026-02-01");
}

// A stored template keeps no exchange rate, so one outside the book's currency could never
// run: it is refused with the run's own answer when it is made or given a new payload.
TEST(RecurringTemplateRoutesE2E, DocumentTemplatesOutsideTheFunctionalCurrencyAreRefused) {
    const TemplateBook book;
    const std::string rate_required = "exchange_rate is required for non-functional currency operational postings";
    struct Case {
        const char* kind;
        const char* party_key;
        std::string party;
    };
    const Case cases[] = {
        {"invoice", "customer_id", post_created(book.base + "/customers", owner(), {{"name", "Maple"}})["id"]},
        {"bill", "vendor_id", post_created(book.base + "/vendors", owner(), {{"name", "Birch"}})["id"]}};
    const json line = json::array({{{"description", "Retainer"}, {"amount_total", "260.00"}}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // Adds a rate to every payload outside USD, to show that sending one does not help: the
        // answer still says that a rate is required. The party key varies because invoices name a
        // customer and bills a vendor.
        const auto document = [&](const std::string& currency) {
            json body{{c.party_key, c.party}, {"currency", currency}, {"lines", line}};
            if (currency != "USD") body["exchange_rate"] = "0.74";
            return body;
        };
        // Creation is tried with a lower-case currency and the patch below with an upper-case one,
        // so the refusal cannot depend on the spelling.
        const json request{{"name", "Retainer"}, {"template_kind", c.kind}, {"cadence", "monthly"},
                           {"start_date", "2025-01-31"}, {"template", document("cad")}};
        expect_error(call_json("POST", book.base + "/recurring-templates", owner(), request), 400, "FX_RATE_REQUIRED",
                     rate_required, "template.currency");

        json in_usd = request;
        in_usd["template"] = document("USD");
        const std::string id = book.created(in_usd)["id"];
        const std::string path = book.base + "/recurring-templates/" + id;
        expect_error(call_json("PATCH", path, owner(), {{"template", document("CAD")}}), 400, "FX_RATE_REQUIRED",
                     rate_required, "template.currency");
        // A refused patch must leave the stored payload as it was.
        EXPECT_EQ(book.get("/recurring-templates/" + id)["template"]["currency"], "USD");

        // One an earlier build stored in CAD stays as it is: a patch that brings no payload
        // passes, and its run answers as it always did.
        json stored = book.get("/recurring-templates/" + id)["template"];
        stored["currency"] = "CAD";
        // Written straight to the table because the routes refuse such a payload. The rest of the
        // stored template is kept, so only the currency differs from one the service wrote.
        open_shared_database()
            ->prepare("UPDATE recurring_templates SET payload_json = ?1 WHERE id = ?2")
            .bind_all(stored.dump(), id)
            .run();
        // Stays in scope until the end of the loop body, so it covers the rename and the run that
        // follow the direct write.
        UnloggedExchanges written_behind_the_service;
        const ClientResponse renamed = call_json("PATCH", path, owner(), {{"name", "Retainer CAD"}});
        ASSERT_EQ(renamed.status, 200) << renamed.body;
        EXPECT_EQ(body_of(renamed)["template"]["currency"], "CAD");
        // No field is expected here, unlike for the create and the patch: the run's request has an
        // empty body, so there is no template.currency in it to point at.
        expect_error(book.act(id + ":run"), 400, "FX_RATE_REQUIRED", rate_required);
    }
}

TEST(RecurringTemplateRoutesE2E, PauseRefusesRunsAndResumeRestartsAtTheFirstMissedMonthEnd) {
    const TemplateBook book;
    const std::string id = book.created(book.entry_template("Rent", "2025-01-31"))["id"];
    // Uses up the occurrence of 2025-01-31, so the pause and resume below work on a template with
    // a last run.
    ASSERT_EQ(book.act(id + ":run").status, 200);
    EXPECT_EQ(book.get("/recurring-templates/" + id)["next_run_date"], "2025-02-28");

    const ClientResponse paused = book.act(id + ":pause");
    ASSERT_EQ(paused.status, 200) << paused.body;
    EXPECT_EQ(body_of(paused)["status"], "paused");
    // Pausing keeps the next date; it is the status, not a cleared date, that makes the run below
    // fail.
    EXPECT_EQ(body_of(paused)["next_run_date"], "2025-02-28");
    // A second pause is a conflict, not a silent success, and the same holds for resuming an
    // active template below.
    expect_error(book.act(id + ":pause"), 409, "RECURRING_TEMPLATE_ALREADY_PAUSED", "recurring template is already paused");
    const ClientResponse refused = book.act(id + ":run");
    expect_error(refused, 409, "RECURRING_TEMPLATE_RUN_NOT_ALLOWED",
                 "paused recurring templates must be resumed before they can run");

    // Resume walks from the last run (2025-01-31), whatever today is.
    const ClientResponse resumed = book.act(id + ":resume");
    ASSERT_EQ(resumed.status, 200) << resumed.body;
    EXPECT_EQ(body_of(resumed)["status"], "active");
    EXPECT_EQ(body_of(resumed)["next_run_date"], "2025-02-28");
    expect_error(book.act(id + ":resume"), 409, "RECURRING_TEMPLATE_RESUME_NOT_ALLOWED",
                 "only paused or completed recurring templates may be resumed");

    ASSERT_EQ(book.act(id + ":run").status, 200);
    // The new end date is the very day of the next occurrence. Since the end is inclusive that
    // occurrence stays due, and it falls on the 31st again after the clamped February run.
    const ClientResponse patched = call_json("PATCH", book.base + "/recurring-templates/" + id, owner(),
                                             {{"name", "Office rent"}, {"end_date", "2025-03-31"}});
    ASSERT_EQ(patched.status, 200) << patched.body;
    EXPECT_EQ(body_of(patched)["name"], "Office rent");
    EXPECT_EQ(body_of(patched)["next_run_date"], "2025-03-31");
    ASSERT_EQ(book.act(id + ":run").status, 200);
    const json done = book.get("/recurring-templates/" + id);
    // The third run leaves no occurrence on or before the end date, so the template completes by
    // itself and its next date becomes null.
    EXPECT_EQ(done["status"], "completed");
    EXPECT_EQ(done["next_run_date"], nullptr);
    EXPECT_EQ(done["run_count"], 3);
    // The same code as for a paused template but another message, so the two cases can be told
    // apart only by the text.
    expect_error(book.act(id + ":run"), 409, "RECURRING_TEMPLATE_RUN_NOT_ALLOWED",
                 "this recurring template has no due occurrence to generate");
}

}  // namespace recurring_template_routes_e2e
}  // namespace corvane::testing
