#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "db/sqlite.h"
#include "state/derived_table_check.h"
#include "state/derived_trust.h"
#include "state/test_env.h"
#include "state/trust_arrival.h"

namespace corvane {
namespace {

// A read of the source tables that takes many seconds unless something stops it.
constexpr const char* kEndlessRead =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30000000) SELECT count(*) FROM n";

void trust_every_table(const db::Connection& conn) {
    for (const DerivedTableCheck& check : derived_table_checks()) trust_derived_table(conn, check.table);
}

class TrustArrivalTest : public ::testing::Test {
protected:
    TrustArrivalTest() : conn((dir.path() / "books.db").string()) { distrust_derived_tables(conn); }
    ~TrustArrivalTest() override { distrust_derived_tables(conn); }

    // Trusts every kept table from another thread once the read has begun (`begun`), while it
    // reads.
    std::thread trust_soon(const std::atomic<bool>& begun) {
        return std::thread([this, &begun] {
            while (!begun.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            trust_every_table(conn);
        });
    }

    testing::TempDir dir;
    db::Connection conn;
};

// A read that began on the source tables gives way once the check trusts the kept tables,
// whether the stop reaches it as a failure or it carries on past it.
TEST_F(TrustArrivalTest, AReadOnTheSourcesRunsAgainOnceTheKeptTablesAreTrusted) {
    for (const bool swallows_the_stop : {false, true}) {
        SCOPED_TRACE(swallows_the_stop ? "the read carries on past the stop" : "the stop fails the read");
        distrust_derived_tables(conn);
        int runs = 0;
        std::atomic<bool> begun = false;
        std::thread check = trust_soon(begun);
        const std::string answer = read_giving_way_to_trust(conn, [&]() -> std::string {
            ++runs;
            if (every_derived_table_trusted(conn)) return "kept";
            begun = true;
            try {
                conn.query_int64(kEndlessRead);
            } catch (const db::DbError&) {
                if (!swallows_the_stop) throw;
            }
            return "sources, cut short";
        });
        check.join();
        EXPECT_EQ(answer, "kept");
        EXPECT_EQ(runs, 2);
    }
}

TEST_F(TrustArrivalTest, WithoutTrustArrivingAReadRunsOnceAndKeepsItsOwnFailure) {
    int runs = 0;
    EXPECT_EQ(read_giving_way_to_trust(conn, [&] { return ++runs; }), 1);
    EXPECT_THROW(read_giving_way_to_trust(conn,
                                          [&]() -> int {
                                              ++runs;
                                              conn.query_int64("SELECT no_such_column FROM sqlite_master");
                                              return 0;
                                          }),
                 db::DbError);
    EXPECT_EQ(runs, 2);
    // Trust coming after the read has ended stops nothing on the connection.
    trust_every_table(conn);
    EXPECT_EQ(conn.query_int64("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) "
                               "SELECT count(*) FROM n"),
              200000);
}

// With every kept table trusted as it begins, nothing watches the read: a later change of
// trust, a distrust included, does not stop it.
TEST_F(TrustArrivalTest, AReadBegunOnTrustedTablesIsNotStopped) {
    trust_every_table(conn);
    int runs = 0;
    const auto answer = read_giving_way_to_trust(conn, [&] {
        ++runs;
        distrust_derived_tables(conn);
        trust_every_table(conn);
        return conn.query_int64("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) "
                                "SELECT count(*) FROM n");
    });
    EXPECT_EQ(answer, 200000);
    EXPECT_EQ(runs, 1);
}

// A kept table filled and trusted by another connection while a read holds its snapshot is
// not trusted for that read, whose snapshot does not hold the fill; the next read has both.
TEST_F(TrustArrivalTest, AReadKeepsTheTrustItsSnapshotBeganWith) {
    conn.exec("PRAGMA journal_mode = WAL; CREATE TABLE kept_rows (n INTEGER)");
    db::Connection filler(conn.path());
    const std::string table(derived_table_checks().front().table);
    {
        const TrustSnapshot read(conn);
        filler.exec("INSERT INTO kept_rows VALUES (1)");
        trust_derived_table(filler, table);
        EXPECT_TRUE(derived_table_trusted_now(conn, table));
        EXPECT_FALSE(derived_table_trusted(conn, table)) << "trusted without the fill in the read's snapshot";
        EXPECT_EQ(conn.query_int64("SELECT count(*) FROM kept_rows"), 0);
    }
    const TrustSnapshot read(conn);
    EXPECT_TRUE(derived_table_trusted(conn, table));
    EXPECT_EQ(conn.query_int64("SELECT count(*) FROM kept_rows"), 1);
}

// Where the snapshot stands decides what a read may trust: a read it begins, or a write
// transaction (no fill commits during it), takes the trust as it is; a read whose snapshot
// began before trusts nothing, since a fill may have committed since; a nested one keeps
// the outer read's trust.
TEST_F(TrustArrivalTest, WhatAReadTrustsFollowsWhereItsSnapshotBegan) {
    conn.exec("PRAGMA journal_mode = WAL");
    const std::string table(derived_table_checks().front().table);
    trust_derived_table(conn, table);
    {
        const TrustSnapshot read(conn);
        EXPECT_TRUE(conn.in_transaction());
        EXPECT_TRUE(derived_table_trusted(conn, table));
        distrust_derived_tables(conn);
        const TrustSnapshot nested(conn);
        EXPECT_TRUE(derived_table_trusted(conn, table));
    }
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_FALSE(derived_table_trusted(conn, table));
    trust_derived_table(conn, table);
    {
        db::Transaction write(conn);
        const TrustSnapshot read(conn);
        EXPECT_TRUE(derived_table_trusted(conn, table));
    }
    {
        db::Transaction begun(conn, db::Transaction::Mode::Deferred);
        conn.query_int64("SELECT count(*) FROM sqlite_schema");
        const TrustSnapshot read(conn);
        EXPECT_FALSE(derived_table_trusted(conn, table));
    }
    EXPECT_TRUE(derived_table_trusted(conn, table));
}

}  // namespace
}  // namespace corvane
