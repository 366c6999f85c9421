/*
 * Checks that an error's description is its own message followed by its causes, outermost first
 * and joined by ": ", whether the cause is a string, another StartupError or a standard exception.
 */
#include "state/startup_error.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(StartupErrorTest, DescriptionChainsTheCauses) {
    EXPECT_EQ(StartupError("failed to resolve HOME for default runtime directory").description(),
              "failed to resolve HOME for default runtime directory");
    EXPECT_EQ(StartupError("failed to create SQLite pool", std::string("unable to open database file: /x/y.db"))
                  .description(),
              "failed to create SQLite pool: unable to open database file: /x/y.db");

    StartupError step("failed to add journal_lines.memo", std::string("duplicate column name: memo"));
    StartupError outer("database migration to schema version 22 failed; restore from /b/copy.db", step);
    EXPECT_EQ(outer.message(), "database migration to schema version 22 failed; restore from /b/copy.db");
    // An error taken as a cause is flattened: step's message comes first, then step's own cause,
    // so two levels give a list of two. The outer parentheses keep the commas in the braces from
    // splitting the macro's arguments.
    EXPECT_EQ(outer.causes(), (std::vector<std::string>{"failed to add journal_lines.memo", "duplicate column name: memo"}));
    EXPECT_EQ(outer.description(),
              "database migration to schema version 22 failed; restore from /b/copy.db: "
              "failed to add journal_lines.memo: duplicate column name: memo");
    EXPECT_STREQ(outer.what(), outer.description().c_str());

    StartupError wrapped("failed to initialize schema", std::runtime_error("near \"CREAT\": syntax error"));
    EXPECT_EQ(wrapped.description(), "failed to initialize schema: near \"CREAT\": syntax error");
}

}  // namespace
}  // namespace corvane
