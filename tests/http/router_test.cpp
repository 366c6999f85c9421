#include <gtest/gtest.h>

#include "http/router.h"

using corvane::Router;

TEST(Router, LiteralsWinOverParametersWhateverTheOrder) {
    Router router;
    size_t item = router.add("/v1/books/{book_id}/attachments/{attachment_id}");
    size_t coverage = router.add("/v1/books/{book_id}/attachments/evidence-coverage");
    size_t book = router.add("/v1/books/{book_target}");
    size_t batch = router.add("/v1/books:batchDelete");
    size_t audit = router.add("/v1/books/{book_id}/audit-log");

    struct Case {
        const char* path;
        std::optional<size_t> route;
        std::vector<std::pair<std::string, std::string>> params;
    } cases[] = {
        {"/v1/books/b1/attachments/evidence-coverage", coverage, {{"book_id", "b1"}}},
        {"/v1/books/b1/attachments/a9", item, {{"book_id", "b1"}, {"attachment_id", "a9"}}},
        {"/v1/books:batchDelete", batch, {}},
        {"/v1/books/b1:replace", book, {{"book_target", "b1:replace"}}},
        {"/v1/books/b1/audit-log", audit, {{"book_id", "b1"}}},
        {"/v1/books/b1/", std::nullopt, {}},
        {"/v1/books//audit-log", std::nullopt, {}},
        {"/v1/Books/b1", std::nullopt, {}},
        {"/v1/books", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        auto m = router.match(c.path);
        ASSERT_EQ(m.has_value(), c.route.has_value()) << c.path;
        if (!m) continue;
        EXPECT_EQ(m->route, *c.route) << c.path;
        EXPECT_EQ(m->params, c.params) << c.path;
    }
}

TEST(Router, BacktracksFromADeadLiteralBranch) {
    Router router;
    size_t param = router.add("/a/{x}/c");
    router.add("/a/b/d");
    auto m = router.match("/a/b/c");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->route, param);
    EXPECT_EQ(m->params[0].second, "b");
}

TEST(Router, SameTemplateTwiceIsOneRoute) {
    Router router;
    EXPECT_EQ(router.add("/x/{id}"), router.add("/x/{id}"));
    EXPECT_THROW(router.add("/x/{other}"), std::invalid_argument);
}

TEST(PercentDecode, Cases) {
    EXPECT_EQ(corvane::percent_decode("a%20b%3Ac"), "a b:c");
    EXPECT_EQ(corvane::percent_decode("caf%C3%A9"), "caf\xc3\xa9");
    EXPECT_EQ(corvane::percent_decode("100%"), "100%");
    EXPECT_FALSE(corvane::percent_decode("%FF%FE").has_value());
}
