/*
 * Pins how close runs are read back, one by one and as a list, after closes made through the
 * period action handler. The fixture seeds one light book with calendar year 2024 and keeps the id
 * of its January period, which the first test closes, reopens and closes again. The second test
 * writes a row by SQL instead, to show how nulls and checklist text that is not JSON come out.
 */
#include "routes/native_v1/fiscal_periods/close_run_records.h"

#include <gtest/gtest.h>

#include "period_fixture.h"
#include "routes/handlers.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing::Answer;

class CloseRuns : public testing::PeriodBookTest {
protected:
    CloseRuns() {
        add_book("light", "light");
        add_fiscal_year("light", "2024-01-01", "2024-12-31");
        jan = period_starting("light", "2024-01-01");
    }

    Answer period_action(const std::string& target, const json& body) {
        return call(&update_period, "POST", {{"book_id", "light"}, {"period_target", target}}, body);
    }

    Answer list(const std::string& book, const std::string& query = "") {
        return call(&list_close_runs, "GET", {{"book_id", book}}, std::nullopt, testing::kOwnerSecret, {}, query);
    }

    std::string jan;
};

TEST_F(CloseRuns, EachCloseAddsARunListedInCreationOrder) {
    EXPECT_EQ(list("light").body["items"], json::array());
    // The first element is a bare string, so nlohmann builds an array from the outer braces; the
    // inner list of pairs becomes an object.
    const json array_checklist = {"bank", {{"b", 1}, {"a", 2}}};
    ASSERT_EQ(period_action(jan + ":close", {{"checklist", array_checklist}}).status, 200);
    json reopen = {{"reason", "fix"}};
    // The right side of the assignment is evaluated first, so the approval is opened for the
    // payload without approval_id in it.
    reopen["approval_id"] = approved_request("light", "period.reopen", jan, reopen);
    ASSERT_EQ(period_action(jan + ":reopen", reopen).status, 200);
    // A reason of blanks counts as none: this run ends up with the same "manual close" as the
    // first, which sent no reason.
    ASSERT_EQ(period_action(jan + ":close", {{"checklist", {{"second", true}}}, {"reason", "   "}}).status, 200);

    const Answer page = list("light");
    ASSERT_EQ(page.status, 200) << page;
    const json& items = page.body["items"];
    ASSERT_EQ(items.size(), 2u);
    // The array keeps its order; only object members are sorted.
    EXPECT_EQ(items[0]["checklist"].dump(), R"(["bank",{"a":2,"b":1}])");
    EXPECT_EQ(items[0]["reason"], "manual close");
    EXPECT_EQ(items[1]["checklist"], json({{"second", true}}));
    EXPECT_EQ(items[1]["reason"], "manual close");
    for (const json& run : items) {
        EXPECT_EQ(run["period_id"], jan);
        EXPECT_EQ(run["status"], "completed");
        EXPECT_EQ(run["signed_off_at"], run["created_at"]);
    }
    // Equal stamps are allowed because both closes can fall within the same clock tick.
    EXPECT_LE(items[0]["created_at"].get<std::string>(), items[1]["created_at"].get<std::string>());

    // A limit of 0 is raised to 1, so one of the two runs is returned and has_more is true.
    const Answer one_per_page = list("light", "limit=0");
    EXPECT_EQ(one_per_page.body["items"].size(), 1u);
    EXPECT_EQ(one_per_page.body["page"]["has_more"], true);

    const Answer single = call(&get_close_run, "GET", {{"book_id", "light"}, {"run_id", items[1]["id"]}});
    EXPECT_EQ(single.body, items[1]);
    // The run exists, but under another book, and the answer does not reveal that.
    const Answer foreign = call(&get_close_run, "GET", {{"book_id", "b1"}, {"run_id", items[1]["id"]}});
    EXPECT_EQ(foreign.status, 404);
    EXPECT_EQ(foreign.message(), "close run not found");
}

TEST_F(CloseRuns, RowsFromElsewhereReadBackWithNullsAndUnparsableChecklists) {
    // The checklist text pending is not valid JSON; it must come back as a plain string rather
    // than fail the read.
    auto insert = db.conn->prepare(R"(
        INSERT INTO close_runs (id, book_id, period_id, status, checklist_json, reason, signed_off_by, signed_off_at,
                                created_at)
        VALUES ('run-x', 'light', ?1, 'completed', 'pending', NULL, NULL, NULL, '2024-02-01T00:00:00.000Z'))");
    insert.bind(1, jan);
    insert.run();
    const Answer run = call(&get_close_run, "GET", {{"book_id", "light"}, {"run_id", "run-x"}});
    ASSERT_EQ(run.status, 200) << run;
    EXPECT_EQ(run.body.dump(),
              R"({"book_id":"light","checklist":"pending","created_at":"2024-02-01T00:00:00.000Z","id":"run-x",)"
              R"("period_id":")" + jan + R"(","reason":null,"signed_off_at":null,"signed_off_by":null,"status":"completed"})");

    // An unknown book is an error, unlike a known book without runs, which lists as empty.
    EXPECT_EQ(list("missing").code(), "BOOK_NOT_FOUND");
}

}  // namespace
}  // namespace corvane
