/*
 * Checks that the operation table and the route table agree from both sides. The first test starts
 * from each operation, turns its path into a concrete request and follows it through match,
 * pattern and find back to the same handler. The second walks the router's own templates and
 * counts the methods registered on those under /v1/. The last pins the body rule of chosen
 * handlers and of every GET. The exact totals mean that adding or dropping an operation or route
 * has to change the numbers here too.
 */
#include <gtest/gtest.h>

#include <set>

#include "routes/route_table.h"

using namespace corvane;

TEST(RouteTable, EveryOperationIsServedByTheTemplateItNames) {
    const auto& table = route_table();
    size_t get = 0, post = 0, patch = 0;
    std::set<std::string> paths;
    for (const auto& op : operation_table()) {
        std::string method = op.method;
        get += method == "GET";
        post += method == "POST";
        patch += method == "PATCH";
        paths.insert(op.path);
        // Put a concrete value in place of every placeholder and route it.
        std::string concrete;
        std::string path = op.path;
        // For example, /a/{id}/b becomes /a/x1/b: i jumps to the closing brace and ++i steps past
        // it. Each placeholder must be closed, since npos would wrap to 0 and start the path over.
        for (size_t i = 0; i < path.size(); ++i) {
            if (path[i] == '{') {
                concrete += "x1";
                i = path.find('}', i);
            } else {
                concrete += path[i];
            }
        }
        auto match = table.router.match(concrete);
        ASSERT_TRUE(match) << op.path;
        EXPECT_EQ(table.router.pattern(match->route), op.route) << op.path;
        const Operation* bound = table.find(match->route, op.method);
        ASSERT_NE(bound, nullptr) << op.method << " " << op.path;
        EXPECT_EQ(bound->handler, op.handler) << op.method << " " << op.path;
    }
    // The method counts add up to the total, 121 + 165 + 16 = 302, so no operation uses another
    // method. Paths are fewer because operations can share one.
    EXPECT_EQ(operation_table().size(), 302u);
    EXPECT_EQ(get, 121u);
    EXPECT_EQ(post, 165u);
    EXPECT_EQ(patch, 16u);
    EXPECT_EQ(paths.size(), 251u);
}

TEST(RouteTable, TemplatesAndRegistrationsMatchTheServedSurface) {
    const auto& table = route_table();
    size_t v1_templates = 0, v1_get = 0, v1_post = 0, v1_patch = 0;
    for (size_t route = 0; route < table.router.size(); ++route) {
        const auto& pattern = table.router.pattern(route);
        // With a start position of 0, rfind can match only at the beginning, so this is a prefix
        // test.
        if (pattern.rfind("/v1/", 0) != 0) continue;
        ++v1_templates;
        for (const auto& reg : table.methods[route]) {
            v1_get += reg.method == "GET";
            v1_post += reg.method == "POST";
            v1_patch += reg.method == "PATCH";
        }
    }
    EXPECT_EQ(v1_templates, 113u);
    EXPECT_EQ(v1_get, 98u);
    EXPECT_EQ(v1_post, 77u);
    EXPECT_EQ(v1_patch, 16u);
}

TEST(RouteTable, BodyRulesOfTheActionDispatchers) {
    std::map<std::string, BodyRule> expected = {
        {"mutate_invoice", BodyRule::Optional},  {"mutate_bank_line", BodyRule::Required},
        {"mutate_tax_return", BodyRule::Required}, {"mutate_fiscal_year", BodyRule::Required},
        {"mutate_book", BodyRule::Required},      {"create_api_token", BodyRule::Optional},
        {"create_company", BodyRule::Required},   {"patch_entry", BodyRule::Required},
        {"create_backup", BodyRule::Optional},    {"update_period", BodyRule::Optional},
    };
    for (const auto& op : operation_table()) {
        auto it = expected.find(op.handler_name);
        if (it != expected.end()) {
            EXPECT_EQ(op.body, it->second) << op.handler_name;
        }
        if (std::string(op.method) == "GET") {
            EXPECT_EQ(op.body, BodyRule::None) << op.handler_name;
        }
    }
}
