// Recognition schedules seen from outside: the real binary, a light 2025 book whose
// reversals are approved automatically, and the entries read back through the journal.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/api_client.h"
#include "support/book_ledger.h"
#include "support/book_setup.h"

namespace corvane::testing {
namespace recognition_schedule_routes_e2e {

using nlohmann::json;
using Layout = std::vector<std::string>;

// Gives each test its own book with a prepaid, an expense and a revenue account, and wraps the
// schedule routes on it. Calls that should succeed go through acted, and refusals go through act
// or create, which hand back the raw response for expect_error.
struct ScheduleBook {
    explicit ScheduleBook(int scale = 2) {
        // Shared by all fixtures in the process, so each book gets a name of its own even when one
        // test builds several, as the scale test does.
        static int books = 0;
        base = "/v1/books/" +
               create_posting_book(owner(), "RECOG-E2E-" + std::to_string(++books), 2025, "light", "USD", scale);
        prepaid = create_book_account(base, "1300", "Prepaid Insurance", "asset", "debit", "current_asset");
        expense = create_book_account(base, "6100", "Insurance Expense", "expense", "debit", "expense");
        revenue = create_book_account(base, "4100", "Support Revenue", "revenue", "credit", "revenue");
    }

    // A valid request for three lines that debits the expense and credits the prepaid account.
    // Keys in extra replace the defaults or are added to them, so a test states only what it
    // changes; the cadence is left out on purpose of the default being seen.
    json schedule_payload(const json& extra = json::object()) const {
        json payload = {{"name", "Annual insurance"}, {"amount_total", "100.00"}, {"period_count", 3},
                        {"start_date", "2025-01-31"}, {"debit_account_id", expense}, {"credit_account_id", prepaid}};
        payload.update(extra);
        return payload;
    }
    ClientResponse create(const json& payload) const {
        return call_json("POST", base + "/recognition-schedules", owner(), payload);
    }
    // The target is a schedule id or code with its action suffix, such as "sch-0001:postDue".
    ClientResponse act(const std::string& target, const json& body = json::object(), const std::string& key = "") const {
        return call_json("POST", base + "/recognition-schedules/" + target, owner(), body, key);
    }
    // Uses EXPECT because a fatal gtest assertion cannot stand in a function that returns a value.
    // After a refusal the test therefore goes on with the error body, and the first failure
    // reported is the one that matters.
    json acted(const std::string& target, const json& body = json::object()) const {
        const ClientResponse response = act(target, body);
        EXPECT_EQ(response.status, 200) << target << ": " << response.body;
        return body_of(response);
    }
    json get(const std::string& path) const { return body_of(call_json("GET", base + path, owner())); }
    Layout layout(const json& entry_id) const { return book_entry_layout(base, book_entry(base, entry_id)); }

    // Line statuses in line order.
    static std::vector<std::string> statuses(const json& schedule) {
        std::vector<std::string> found;
        for (const json& line : schedule["lines"]) found.push_back(line["status"]);
        return found;
    }

    // The base is the path prefix of the book, and the other three hold account ids. Entry layouts
    // and ledger maps name accounts by number instead, such as 6100.
    std::string base, prepaid, expense, revenue;
};

TEST(RecognitionScheduleRoutesE2E, PlansPostsWalksBackAndCancelsALineAtATime) {
    const ScheduleBook book;
    const ClientResponse created = book.create(book.schedule_payload());
    ASSERT_EQ(created.status, 201) << created.body;
    const json schedule = body_of(created);
    // The request named no code, status, cadence or kind, so these four are what the service fills
    // in.
    EXPECT_EQ(schedule["code"], "SCH-0001");
    EXPECT_EQ(schedule["status"], "active");
    EXPECT_EQ(schedule["cadence"], "monthly");
    EXPECT_EQ(schedule["schedule_kind"], "other");
    EXPECT_EQ(schedule["remaining_amount"], "100.00");
    EXPECT_EQ(schedule["next_due_date"], "2025-01-31");
    // Asserted before the lines are indexed, since reading past the end of a const json array is
    // undefined.
    ASSERT_EQ(schedule["lines"].size(), 3u);
    const std::vector<std::pair<std::string, std::string>> planned = {
        {"2025-01-31", "33.34"}, {"2025-02-28", "33.33"}, {"2025-03-31", "33.33"}};
    for (size_t i = 0; i < planned.size(); ++i) {
        EXPECT_EQ(schedule["lines"][i]["recognition_date"], planned[i].first);
        EXPECT_EQ(schedule["lines"][i]["amount_total"], planned[i].second);
    }
    const std::string id = schedule["id"];

    // Two lines fall due by the end of February; each is its own entry.
    const json first = book.acted(id + ":postDue", {{"as_of", "2025-02-28"}});
    // The as_of date is inclusive: the line of 28 February itself is posted.
    ASSERT_EQ(first["generated"].size(), 2u);
    // The line under "generated" is shown as it stood before posting, while the schedule beside it
    // already has the new totals.
    EXPECT_EQ(first["generated"][0]["line"]["status"], "pending");
    // 33.34 and 33.33 are recognized, which leaves the third line's 33.33.
    EXPECT_EQ(first["schedule"]["recognized_amount"], "66.67");
    EXPECT_EQ(first["schedule"]["remaining_amount"], "33.33");
    EXPECT_EQ(first["schedule"]["next_due_date"], "2025-03-31");
    EXPECT_EQ(first["schedule"]["posted_line_count"], 2);
    const json entry = book_entry(book.base, first["generated"][1]["entry"]["id"]);
    EXPECT_EQ(entry["source_type"], "recognition_schedule");
    EXPECT_EQ(entry["source_ref"], "recognition-schedule:SCH-0001:2");
    EXPECT_EQ(entry["posting_date"], "2025-02-28");
    EXPECT_EQ(entry["description"], "Recognition schedule SCH-0001 line 2");
    EXPECT_EQ(book.layout(first["generated"][0]["entry"]["id"]), (Layout{"Dr 6100 33.34", "Cr 1300 33.34"}));

    // The same date a second time finds nothing left to post and is refused, so a repeated run
    // does not double the entries.
    expect_error(book.act(id + ":postDue", {{"as_of", "2025-02-28"}}), 409, "RECOGNITION_SCHEDULE_NOTHING_DUE",
                 "recognition schedule has no due lines to post");
    // Addressed by its code in lower case, which finds the same schedule as the id. Posting the
    // last open line completes the schedule and clears the next due date.
    const json done = book.acted("sch-0001:postDue", {{"as_of", "2025-03-31"}});
    EXPECT_EQ(done["schedule"]["status"], "completed");
    EXPECT_EQ(done["schedule"]["remaining_amount"], "0.00");
    EXPECT_EQ(done["schedule"]["next_due_date"], nullptr);

    // The journal sends the line's entry back to the schedule.
    expect_error(call_json("POST", book.base + "/entries/" + first["generated"][0]["entry"]["id"].get<std::string>() +
                                       ":reverse",
                           owner(), {{"reversal_date", "2025-03-31"}}),
                 409, "ENTRY_REVERSE_USE_RECOGNITION_SCHEDULE_WORKFLOW",
                 "recognition schedule entries must be corrected from the recognition schedule workflow instead of "
                 "generic entry reverse");
    // A completed schedule is held by its posted lines just as an active one is.
    expect_error(book.act(id + ":cancel"), 409, "RECOGNITION_SCHEDULE_CANCEL_NOT_ALLOWED",
                 "reverse all posted recognition lines before cancelling the schedule");

    // Backwards, one line at a time; a completed schedule becomes active again.
    const json third = book.acted(id + ":reverseLatest", {{"reversal_date", "2025-03-31"}});
    EXPECT_EQ(ScheduleBook::statuses(third["schedule"]), (std::vector<std::string>{"posted", "posted", "reversed"}));
    EXPECT_EQ(third["schedule"]["status"], "active");
    EXPECT_EQ(third["schedule"]["remaining_amount"], "33.33");
    // The line keeps a link to the entry that reversed it. Without a reason in the request, the
    // description is made from the schedule code and line number.
    EXPECT_EQ(third["schedule"]["lines"][2]["reversal_entry_id"], third["reversed_entry"]["id"]);
    EXPECT_EQ(third["reversed_entry"]["description"], "Reverse recognition schedule SCH-0001 line 3");
    const json second = book.acted(id + ":reverseLatest", {{"reversal_date", "2025-03-31"}, {"reason", " Wrong "}});
    EXPECT_EQ(ScheduleBook::statuses(second["schedule"]), (std::vector<std::string>{"posted", "reversed", "reversed"}));
    EXPECT_EQ(second["reversed_entry"]["description"], "Wrong");
    // The next due date steps back to the earliest line that is not posted.
    EXPECT_EQ(second["schedule"]["next_due_date"], "2025-02-28");

    // A reversed line is due again and posts with a new entry.
    const json again = book.acted(id + ":postDue", {{"as_of", "2025-02-28"}});
    ASSERT_EQ(again["generated"].size(), 1u);
    // Again the state before posting, which here is "reversed" and not "pending".
    EXPECT_EQ(again["generated"][0]["line"]["status"], "reversed");
    // Posting again clears the link to the old reversal, so a line points only to its current
    // entry.
    EXPECT_EQ(again["schedule"]["lines"][1]["reversal_entry_id"], nullptr);
    EXPECT_NE(again["schedule"]["lines"][1]["journal_entry_id"], second["schedule"]["lines"][1]["journal_entry_id"]);

    for (int i = 0; i < 2; ++i) book.acted(id + ":reverseLatest", {{"reversal_date", "2025-03-31"}});
    expect_error(book.act(id + ":reverseLatest"), 409, "RECOGNITION_SCHEDULE_NOTHING_TO_REVERSE",
                 "recognition schedule has no posted line to reverse");
    // Cancel answers with the schedule itself, not wrapped under "schedule" as postDue and
    // reverseLatest do. Its open lines turn to cancelled, but the remaining amount stays at the
    // full 100.00.
    const json cancelled = book.acted(id + ":cancel");
    EXPECT_EQ(cancelled["status"], "cancelled");
    EXPECT_EQ(ScheduleBook::statuses(cancelled), (std::vector<std::string>{"cancelled", "cancelled", "cancelled"}));
    EXPECT_EQ(cancelled["recognized_amount"], "0.00");
    EXPECT_EQ(cancelled["remaining_amount"], "100.00");
    // The date covers every line, so the refusal comes from the cancelled status and not from a
    // lack of due lines.
    expect_error(book.act(id + ":postDue", {{"as_of", "2025-12-31"}}), 409, "RECOGNITION_SCHEDULE_CANCELLED",
                 "cancelled recognition schedules cannot post due lines");

    // Every line's entry nets to nothing on the ledger.
    const std::map<std::string, Decimal> ledger = book_ledger(book.base);
    EXPECT_EQ(ledger.at("6100"), Decimal());
    EXPECT_EQ(ledger.at("1300"), Decimal());
}

// At every scale a schedule posts exactly its total: the plan splits the smallest unit of
// the book's scale, so 100,000 yen over twelve months is four lines of 8,334 and eight of
// 8,333, and nothing stays on the prepaid account.
TEST(RecognitionScheduleRoutesE2E, ASchedulePostsExactlyItsTotalAtEveryScale) {
    // The larger amount falls on the first larger_lines of the twelve lines and the smaller on the
    // rest; "nothing" is how zero is written at that scale.
    struct Case {
        int scale;
        std::string amount;  // as sent
        std::string total;   // as kept
        std::string larger, smaller;
        int larger_lines;
        std::string nothing;
    };
    // At scale 1, 100000.05 is kept as 100000.1, which is 1000001 tenths: 83333 for each of twelve
    // lines and 5 left over, so five lines get 8333.4. Scale 3 rounds 1000.0005 to the same count
    // of units. Scales 0 and 2 leave a remainder of 4.
    const Case cases[] = {
        {0, "100000", "100000", "8334", "8333", 4, "0"},
        {1, "100000.05", "100000.1", "8333.4", "8333.3", 5, "0.0"},
        {2, "100000", "100000.00", "8333.34", "8333.33", 4, "0.00"},
        {3, "1000.0005", "1000.001", "83.334", "83.333", 5, "0.000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("scale " + std::to_string(c.scale));
        const ScheduleBook book(c.scale);
        const ClientResponse created =
            book.create(book.schedule_payload({{"amount_total", c.amount}, {"period_count", 12}}));
        ASSERT_EQ(created.status, 201) << created.body;
        const json schedule = body_of(created);
        EXPECT_EQ(schedule["amount_total"], c.total);
        EXPECT_EQ(schedule["recognized_amount"], c.nothing);
        EXPECT_EQ(schedule["remaining_amount"], c.total);
        ASSERT_EQ(schedule["lines"].size(), 12u);
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(schedule["lines"][i]["amount_total"], i < c.larger_lines ? c.larger : c.smaller) << i;

        // Only the first line is due by 31 January, and it is one of the larger ones.
        const json first = book.acted(schedule["id"].get<std::string>() + ":postDue", {{"as_of", "2025-01-31"}});
        EXPECT_EQ(book.layout(first["generated"][0]["entry"]["id"]), (Layout{"Dr 6100 " + c.larger, "Cr 1300 " + c.larger}));
        EXPECT_EQ(first["schedule"]["recognized_amount"], c.larger);
        // The other eleven lines post in one call, up to the last one dated 31 December.
        const json done = book.acted(schedule["id"].get<std::string>() + ":postDue", {{"as_of", "2025-12-31"}});
        EXPECT_EQ(done["schedule"]["status"], "completed");
        EXPECT_EQ(done["schedule"]["recognized_amount"], c.total);
        EXPECT_EQ(done["schedule"]["remaining_amount"], c.nothing);
        const auto places = static_cast<std::uint32_t>(c.scale);
        // Balances are read with debits positive. Nothing was put on the prepaid account
        // beforehand, so it ends at minus the total.
        EXPECT_EQ(book_balances(book.base, {"6100", "1300"}, places),
                  (std::vector<std::string>{c.total, "-" + c.total}));

        // Walked back one line, the schedule owes that line again, at the same scale.
        const json undone = book.acted(schedule["id"].get<std::string>() + ":reverseLatest",
                                       {{"reversal_date", "2025-12-31"}});
        // The latest line is the twelfth, which carries the smaller amount.
        EXPECT_EQ(undone["schedule"]["remaining_amount"], c.smaller);
    }
}

TEST(RecognitionScheduleRoutesE2E, PauseResumeAndPatchFollowTheLines) {
    const ScheduleBook book;
    // The code is sent in lower case and kept in upper case, and the check for duplicates ignores
    // case as well.
    const std::string id = body_of(book.create(book.schedule_payload({{"code", "ins-1"}})))["id"];
    EXPECT_EQ(book.get("/recognition-schedules/INS-1")["code"], "INS-1");
    expect_error(book.create(book.schedule_payload({{"code", "Ins-1"}})), 409, "RECOGNITION_SCHEDULE_CODE_EXISTS",
                 "code already exists");

    EXPECT_EQ(book.acted(id + ":pause")["status"], "paused");
    expect_error(book.act(id + ":pause"), 409, "RECOGNITION_SCHEDULE_ALREADY_PAUSED",
                 "recognition schedule is already paused");
    // The date would make every line due; the pause is what stops it, with an error code other
    // than the one for a cancelled schedule.
    expect_error(book.act(id + ":postDue", {{"as_of", "2025-12-31"}}), 409, "RECOGNITION_SCHEDULE_RUN_NOT_ALLOWED",
                 "paused recognition schedules must be resumed before posting due lines");
    EXPECT_EQ(book.acted(id + ":resume")["status"], "active");
    // An active schedule has nothing to resume, so a repeated call is refused and not ignored.
    expect_error(book.act(id + ":resume"), 409, "RECOGNITION_SCHEDULE_RESUME_NOT_ALLOWED",
                 "only paused or completed recognition schedules may be resumed");

    // Before any posting the terms may change: the plan is built again with new lines.
    const std::string old_line = book.get("/recognition-schedules/" + id)["lines"][0]["id"];
    // Four lines two weeks apart from 3 March fall on 3, 17 and 31 March and 14 April, each 2.50
    // of the 10.00.
    const ClientResponse rebuilt = call_json("PATCH", book.base + "/recognition-schedules/" + id, owner(),
                                             {{"amount_total", "10.00"}, {"period_count", 4}, {"cadence", "weekly"},
                                              {"interval_count", 2}, {"start_date", "2025-03-03"}});
    ASSERT_EQ(rebuilt.status, 200) << rebuilt.body;
    const json patched = body_of(rebuilt);
    ASSERT_EQ(patched["lines"].size(), 4u);
    // The rebuilt lines have new ids, so a line id read before such a patch no longer names a line
    // of the plan.
    EXPECT_NE(patched["lines"][0]["id"], old_line);
    EXPECT_EQ(patched["lines"][3]["recognition_date"], "2025-04-14");
    EXPECT_EQ(patched["lines"][3]["amount_total"], "2.50");
    EXPECT_EQ(patched["remaining_amount"], "10.00");

    // Posts the first line only, which is enough to lock the terms.
    book.acted(id + ":postDue", {{"as_of", "2025-03-03"}});
    // The amount sent is the one the schedule already has: naming a structural field is refused
    // even when its value would not change.
    expect_error(call_json("PATCH", book.base + "/recognition-schedules/" + id, owner(), {{"amount_total", "10.00"}}),
                 409, "RECOGNITION_SCHEDULE_LOCKED",
                 "structural schedule fields cannot change after any recognition line has been posted; reverse "
                 "posted lines and create a new schedule instead");
    // Fields outside the plan stay open after a posting. The name is trimmed, the status is read
    // in any case, and a number given as description is kept as text.
    const ClientResponse renamed = call_json("PATCH", book.base + "/recognition-schedules/" + id, owner(),
                                             {{"name", " Rent 2026 "}, {"status", "PAUSED"}, {"description", 5}});
    ASSERT_EQ(renamed.status, 200) << renamed.body;
    EXPECT_EQ(body_of(renamed)["name"], "Rent 2026");
    EXPECT_EQ(body_of(renamed)["status"], "paused");
    EXPECT_EQ(body_of(renamed)["description"], "5");
    EXPECT_EQ(body_of(renamed)["posted_line_count"], 1);

    expect_error(call_json("GET", book.base + "/recognition-schedules/" + id + ":pause", owner()), 400,
                 "VALIDATION_FAILED", "GET recognition schedule route does not accept action suffix",
                 "schedule_target");
    // Action suffixes are case sensitive, unlike codes: ":Pause" is not taken for ":pause".
    expect_error(call("POST", book.base + "/recognition-schedules/" + id + ":Pause", "", "", "-"), 400,
                 "VALIDATION_FAILED",
                 "POST recognition schedule route requires :pause, :resume, :postDue, :reverseLatest, or :cancel "
                 "suffix",
                 "schedule_target");

    // The list leaves the lines out and gives their number instead; the lines come with the single
    // schedule.
    const json list = book.get("/recognition-schedules?sort_by=code");
    ASSERT_EQ(list["items"].size(), 1u);
    EXPECT_FALSE(list["items"][0].contains("lines"));
    EXPECT_EQ(list["items"][0]["line_count"], 4);
}

// Terms the service cannot hold are refused at the field that causes them.
TEST(RecognitionScheduleRoutesE2E, CreationRefusesTermsItCannotHold) {
    const ScheduleBook book;
    // The changes are laid over a valid payload, so a refusal can only come from the terms named
    // in the row.
    struct Case {
        json changes;
        std::string message;
        std::string field;
    };
    // 5000000000 does not fit 32 bits and fails while the number is read, whereas 4294967295 fits
    // and reaches the limit of 1200. From 30 November 9999 the second monthly line still fits and
    // the third does not. An amount must be sent as text: the number 100 counts as missing.
    const Case cases[] = {
        {{{"period_count", 5000000000}}, "must be within range", "period_count"},
        {{{"period_count", 4294967295}}, "period_count must be at most 1200", "period_count"},
        {{{"period_count", 0}}, "period_count must be greater than 0", "period_count"},
        {{{"interval_count", 4294967295}, {"cadence", "yearly"}}, "recognition dates must not pass 9999-12-31",
         "interval_count"},
        {{{"start_date", "9999-11-30"}}, "recognition dates must not pass 9999-12-31", "period_count"},
        {{{"start_date", "0000-01-31"}}, "invalid date", "start_date"},
        {{{"amount_total", 100}}, "amount_total is required", "amount_total"},
        {{{"credit_account_id", ""}}, "credit_account_id is required", "credit_account_id"},
        {{{"cadence", "biweekly"}}, "must be daily, weekly, monthly, or yearly", "cadence"},
        {{{"status", "completed"}}, "status must be active or paused", "status"},
        {{{"source_document_id", "x"}}, "source_document_kind is required when source_document_id is supplied",
         "source_document_kind"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.changes.dump());
        expect_error(book.create(book.schedule_payload(c.changes)), 400, "VALIDATION_FAILED", c.message, c.field);
    }
    // The payload already debits the expense account, so crediting it too puts both sides on one
    // account.
    json same = book.schedule_payload({{"credit_account_id", book.expense}});
    expect_error(book.create(same), 400, "VALIDATION_FAILED", "debit_account_id and credit_account_id must differ",
                 "credit_account_id");
    // None of the refusals above left a schedule behind.
    EXPECT_EQ(book.get("/recognition-schedules")["items"].size(), 0u);
}

// Every line of a plan posts an entry: terms that would leave a line at 0.00, or a total the
// ledger cannot sum, are refused at creation and at a structural patch, and what is
// accepted posts to the cent.
TEST(RecognitionScheduleRoutesE2E, TermsThatCouldNeverPostAreRefusedUpFront) {
    const ScheduleBook book;
    const json daily = {{"cadence", "daily"}, {"start_date", "2025-01-01"}};
    json tiny = book.schedule_payload(daily);
    // Five cents over ten days would leave lines without a cent.
    tiny.update({{"amount_total", "0.05"}, {"period_count", 10}});
    expect_error(book.create(tiny), 400, "VALIDATION_FAILED", "period_count must not exceed the amount_total in cents",
                 "period_count");
    // One period, so the split cannot be at fault and the amount alone is refused.
    expect_error(book.create(book.schedule_payload({{"amount_total", "92233720368547758.07"}, {"period_count", 1}})),
                 400, "VALIDATION_FAILED", "amount exceeds the range of the ledger", "amount_total");

    // The same five cents over five lines is the tightest plan that is accepted, at one cent each.
    tiny["period_count"] = 5;
    const ClientResponse created = book.create(tiny);
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string id = body_of(created)["id"];
    const std::string path = book.base + "/recognition-schedules/" + id;
    // Only the period count is sent, so it is checked against the stored amount: six lines do not
    // fit into five cents.
    expect_error(call_json("PATCH", path, owner(), {{"period_count", 6}}), 400, "VALIDATION_FAILED",
                 "period_count must not exceed the amount_total in cents", "period_count");
    expect_error(call_json("PATCH", path, owner(), {{"amount_total", "9223372036854.78"}}), 400, "VALIDATION_FAILED",
                 "amount exceeds the range of the ledger", "amount_total");

    // The lines run from 1 to 5 January and all post at once, which also shows that the refused
    // patches left the plan as it was.
    const json posted = book.acted(id + ":postDue", {{"as_of", "2025-01-31"}});
    EXPECT_EQ(posted["generated"].size(), 5u);
    EXPECT_EQ(posted["schedule"]["status"], "completed");
    // A completed schedule is told that nothing is due, the same answer as an active one between
    // its dates.
    expect_error(book.act(id + ":postDue", {{"as_of", "2025-01-31"}}), 409, "RECOGNITION_SCHEDULE_NOTHING_DUE",
                 "recognition schedule has no due lines to post");
    const std::map<std::string, Decimal> ledger = book_ledger(book.base);
    EXPECT_EQ(ledger.at("6100").to_fixed(2), "0.05");
    EXPECT_EQ(ledger.at("1300").to_fixed(2), "-0.05");
}

TEST(RecognitionScheduleRoutesE2E, CashDocumentsStartSchedulesAndStayFrozenWhileTheyLive) {
    const ScheduleBook book;
    const std::string customer = post_created(book.base + "/customers", owner(), {{"name", "Kestrel"}})["id"];
    const std::string vendor = post_created(book.base + "/vendors", owner(), {{"name", "Wren"}})["id"];

    // A receipt's deposit becomes revenue over the periods asked for.
    const json receipt = post_created(book.base + "/receipts", owner(),
                                      {{"customer_id", customer}, {"receipt_date", "2025-01-31"}, {"currency", "USD"},
                                       {"amount_total", "1200.00"}, {"deposit_account", "1000"}});
    const std::string receipt_id = receipt["id"];
    // The amount in the request has no effect: the schedule takes the receipt's 1200.00, not 1.00.
    // The recognition account may be given by its number here, and by its name for the payment
    // below.
    const ClientResponse from_receipt =
        call_json("POST", book.base + "/receipts/" + receipt_id + ":create-recognition-schedule", owner(),
                  {{"recognition_account_id", "4100"}, {"period_count", 12}, {"amount_total", "1.00"}});
    ASSERT_EQ(from_receipt.status, 201) << from_receipt.body;
    const json deferred = body_of(from_receipt)["recognition_schedule"];
    EXPECT_EQ(deferred["amount_total"], "1200.00");
    EXPECT_EQ(deferred["schedule_kind"], "deferred_revenue");
    EXPECT_EQ(deferred["name"], "Receipt " + receipt["receipt_number"].get<std::string>() + " deferred revenue");
    // The debit takes the deposit off the receipt's unapplied account and the credit goes to the
    // recognition account, so the caller chooses only one side.
    EXPECT_EQ(deferred["debit_account_id"], receipt["unapplied_account_id"]);
    EXPECT_EQ(deferred["credit_account_id"], book.revenue);
    // The first line takes the receipt date, and eleven months later the twelfth falls on 31
    // December.
    EXPECT_EQ(deferred["lines"][11]["recognition_date"], "2025-12-31");
    EXPECT_EQ(body_of(from_receipt)["receipt"]["linked_recognition_schedule_count"], 1);
    // Starting a schedule links the receipt but does not apply any of its cash.
    EXPECT_EQ(body_of(from_receipt)["receipt"]["unapplied_amount"], "1200.00");

    const std::string code = deferred["code"];
    // The refusals for the receipt end with this hint, which names the schedule that has to go
    // first.
    const std::string tail = "; reverse or cancel recognition schedule " + code + " first";
    // The same request is sent three times: while the schedule is fresh, after its posted line is
    // reversed, and once it is cancelled. Only the last one succeeds.
    const auto cancel_receipt = [&] {
        return call_json("POST", book.base + "/receipts/" + receipt_id + ":cancel", owner(),
                         {{"action_date", "2025-02-01"}});
    };
    expect_error(cancel_receipt(), 409, "RECEIPT_CANCEL_NOT_ALLOWED",
                 "receipt is linked to an active recognition schedule and cannot be cancelled" + tail);
    expect_error(call_json("POST", book.base + "/receipts/" + receipt_id + ":create-recognition-schedule", owner(),
                           {{"recognition_account_id", "4100"}}),
                 409, "RECEIPT_RECOGNITION_SCHEDULE_EXISTS",
                 "receipt is already linked to an active recognition schedule" + tail);

    // Posted lines hold the schedule; once they are walked back and it is cancelled, the cash moves again.
    const std::string schedule_id = deferred["id"];
    const json posted = book.acted(schedule_id + ":postDue", {{"as_of", "2025-01-31"}});
    // 1200.00 over twelve lines is 100.00, moved from the unapplied account, number 2105, to
    // revenue.
    EXPECT_EQ(book.layout(posted["generated"][0]["entry"]["id"]), (Layout{"Dr 2105 100.00", "Cr 4100 100.00"}));
    expect_error(book.act(schedule_id + ":cancel"), 409, "RECOGNITION_SCHEDULE_CANCEL_NOT_ALLOWED",
                 "reverse all posted recognition lines before cancelling the schedule");
    // Walking the line back frees the schedule for cancelling but not the receipt, which stays
    // frozen as long as the schedule is active.
    book.acted(schedule_id + ":reverseLatest", {{"reversal_date", "2025-01-31"}});
    expect_error(cancel_receipt(), 409, "RECEIPT_CANCEL_NOT_ALLOWED",
                 "receipt is linked to an active recognition schedule and cannot be cancelled" + tail);
    book.acted(schedule_id + ":cancel");
    const ClientResponse receipt_cancelled = cancel_receipt();
    ASSERT_EQ(receipt_cancelled.status, 200) << receipt_cancelled.body;
    // A cancelled schedule is no longer counted as linked.
    EXPECT_EQ(body_of(receipt_cancelled)["linked_recognition_schedule_count"], 0);

    // A payment's vendor advance becomes expense: the schedule carries its amount and accounts.
    const json payment = post_created(book.base + "/payments", owner(),
                                      {{"vendor_id", vendor}, {"payment_date", "2025-03-15"}, {"currency", "USD"},
                                       {"amount_total", "600.00"}});
    // No start date or amount is given, so both come from the payment, and 600.00 over six lines
    // gives 100.00 each.
    const ClientResponse from_payment =
        call_json("POST", book.base + "/payments/" + payment["id"].get<std::string>() + ":create-recognition-schedule",
                  owner(), {{"recognition_account_id", "Insurance Expense"}, {"period_count", 6}});
    ASSERT_EQ(from_payment.status, 201) << from_payment.body;
    const json prepaid = body_of(from_payment)["recognition_schedule"];
    EXPECT_EQ(prepaid["amount_total"], "600.00");
    EXPECT_EQ(prepaid["schedule_kind"], "prepaid_expense");
    EXPECT_EQ(prepaid["start_date"], "2025-03-15");
    EXPECT_EQ(prepaid["debit_account_id"], book.expense);
    // The mirror image of the receipt: the credit takes the advance off the unapplied account, and
    // the recognition account is debited.
    EXPECT_EQ(prepaid["credit_account_id"], payment["unapplied_account_id"]);
    EXPECT_EQ(prepaid["source_document_kind"], "payment");
    EXPECT_EQ(prepaid["source_document_id"], payment["id"]);
    EXPECT_EQ(prepaid["lines"][5]["amount_total"], "100.00");
    EXPECT_EQ(body_of(from_payment)["payment"]["linked_recognition_schedules"][0]["id"], prepaid["id"]);
    // The account named is the payment's own unapplied account, which would put both sides on one
    // account; the existing link is what gets reported.
    expect_error(call_json("POST", book.base + "/payments/" + payment["id"].get<std::string>() +
                                       ":create-recognition-schedule",
                           owner(), {{"recognition_account_id", payment["unapplied_account_id"]}}),
                 409, "PAYMENT_RECOGNITION_SCHEDULE_EXISTS",
                 "payment is already linked to an active recognition schedule; reverse or cancel recognition "
                 "schedule " + prepaid["code"].get<std::string>() + " first");
}

}  // namespace recognition_schedule_routes_e2e
}  // namespace corvane::testing
