// The write-ahead log stays small whatever the writers do, an idle service gives its space
// back, and a disk that fills under writers costs refused writes only: each refused with
// the error body and nothing of it written, and once the load stops the same process
// writes again without anyone freeing space; a kill while the checkpoint reserve is released
// for that costs nothing acknowledged, and the next start takes the reserve again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/pool.h"
#include "db/sqlite.h"
#include "support/posting_service.h"
#include "support/small_file_system.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ClientResponse;
using testing::PostingService;
using testing::SmallFileSystem;

// SQLite's journal size limit of every connection.
constexpr std::uint64_t kJournalSizeLimit = 16 * 1024 * 1024;

// Posts entries first .. first + count - 1 from `clients` threads; each gets every
// clients-th entry. Gives the numbers of the entries answered 201.
std::vector<int> post_entries(const PostingService& service, int first, int count, int clients,
                              const std::function<bool(const ClientResponse&)>& go_on = {}) {
    std::mutex mutex;
    std::vector<int> acknowledged;
    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};
    for (int client = 0; client < clients; ++client) {
        threads.emplace_back([&, client] {
            for (int n = first + client; n < first + count && !stop; n += clients) {
                const ClientResponse answer = service.post_entry(n);
                std::lock_guard lock(mutex);
                if (answer.status == 201) acknowledged.push_back(n);
                if (go_on && !go_on(answer)) stop = true;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::sort(acknowledged.begin(), acknowledged.end());
    return acknowledged;
}

// The longest the log got while `work` ran, sampled every millisecond.
std::uint64_t peak_log_size(const PostingService& service, const std::function<void()>& work) {
    std::atomic<bool> done{false};
    std::uint64_t peak = 0;
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak, service.log_size());
            std::this_thread::sleep_for(1ms);
        }
    });
    work();
    done = true;
    sampler.join();
    return std::max(peak, service.log_size());
}

bool log_emptied_within(const PostingService& service, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (service.log_size() != 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The pool copies the log beside the writes at its mark; when that copy falls behind (its
// thread starved of CPU on a busy machine, say), a commit that leaves the log at the hard
// limit copies it itself before it is answered. So the log never grows past the hard limit by
// more than one commit's pages, a few hundred for a group of these entries, and stays within
// the journal size limit on any machine.
TEST(WriteAheadLogE2eTest, TheLogStaysWithinItsLimitUnderOneAndEightWritersAndAnIdleServiceTruncatesIt) {
    const testing::TempDir temp_runtime;
    const std::string runtime = temp_runtime.string();
    {
        PostingService service(runtime);
        service.set_up_book();
        struct Case {
            int clients;
            int entries;
        };
        int first = 0;
        for (const Case& c : {Case{1, 1500}, Case{8, 2500}}) {
            SCOPED_TRACE(std::to_string(c.clients) + " clients");
            std::vector<int> acknowledged;
            const std::uint64_t peak =
                peak_log_size(service, [&] { acknowledged = post_entries(service, first, c.entries, c.clients); });
            EXPECT_EQ(acknowledged.size(), static_cast<size_t>(c.entries));
            EXPECT_LE(peak, kJournalSizeLimit) << peak << " bytes of log at the longest";
            // Truncated once no commit has come for a few seconds; the wait is for that state.
            EXPECT_TRUE(log_emptied_within(service, 60s)) << service.log_size() << " bytes of log left when idle";
            first += c.entries;
        }
    }
}

// Writes of a few MiB each sent at once (invoices of 5,000 lines), which one shared commit
// would hold all of: a group closes once its work passes a commit's time or its pages would
// take the log to the copy mark, so the log holds one such write beyond its limit at most,
// however many come at once.
TEST(WriteAheadLogE2eTest, LargeWritesSentAtOnceKeepTheLogWithinItsLimitAndOneWrite) {
    const testing::TempDir temp_runtime;
    PostingService service(temp_runtime.string());
    service.set_up_book();
    const ClientResponse customer = service.call("POST", service.book() + "/customers", {{"name", "Large Buyer"}});
    ASSERT_EQ(customer.status, 201) << customer.body;
    json lines = json::array();
    for (int k = 0; k < 5000; ++k) lines.push_back({{"description", "L" + std::to_string(k)}, {"amount_total", "1.00"}});
    const json invoice = {{"customer_id", json::parse(customer.body)["id"]},
                          {"issue_date", "2024-03-01"},
                          {"due_date", "2024-03-31"},
                          {"currency", "USD"},
                          {"lines", lines}};
    // The log of one such write alone, after an emptied one.
    std::uint64_t one_write = 0;
    for (const int clients : {1, 8, 16}) {
        SCOPED_TRACE(std::to_string(clients) + " at once");
        const ClientResponse emptied = service.call("POST", "/api/admin/database:maintain", {{"checkpoint_truncate", true}});
        ASSERT_EQ(emptied.status, 200) << emptied.body;
        std::vector<int> statuses(static_cast<std::size_t>(clients), 0);
        const std::uint64_t peak = peak_log_size(service, [&] {
            std::atomic<int> ready{0};
            std::vector<std::thread> senders;
            for (int c = 0; c < clients; ++c)
                senders.emplace_back([&, c] {
                    ++ready;
                    while (ready < clients) std::this_thread::yield();
                    statuses[static_cast<std::size_t>(c)] =
                        service.call("POST", service.book() + "/invoices", invoice).status;
                });
            for (auto& sender : senders) sender.join();
        });
        EXPECT_EQ(statuses, std::vector<int>(static_cast<std::size_t>(clients), 201));
        if (clients == 1) {
            one_write = peak;
            EXPECT_GT(one_write, std::uint64_t{1} << 20) << "not a large write";
        } else {
            EXPECT_LE(peak, kJournalSizeLimit + one_write) << peak << " bytes of log at the longest, " << one_write
                                                           << " for one write alone";
        }
    }
}

// The rows of the stopped or running service's file, read beside it.
struct StoredEntries {
    std::set<std::string> source_refs;
    std::string integrity;
};

StoredEntries stored_entries(const std::string& db_path) {
    StoredEntries stored;
    db::Connection conn(db_path, db::Connection::Open::existing);
    conn.exec("PRAGMA busy_timeout = 5000");
    auto refs = conn.prepare("SELECT source_ref FROM journal_entries");
    while (refs.step()) stored.source_refs.insert(refs.column_text(0));
    stored.integrity = conn.query_text("PRAGMA integrity_check").value_or("");
    auto lines = conn.prepare(R"(
        SELECT COUNT(*) FROM journal_entries e
        WHERE (SELECT COUNT(*) FROM journal_lines l WHERE l.entry_id = e.id) != 4)");
    if (lines.step() && lines.column_int64(0) != 0) stored.integrity += "; entries without their four lines";
    return stored;
}

// Entries from `first` on, one at a time, until three are answered 201 or 20 s have passed;
// the numbers of those answered 201.
std::vector<int> posted_again(const PostingService& service, int first) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::vector<int> posted;
    for (int n = first; posted.size() < 3 && std::chrono::steady_clock::now() < deadline; ++n) {
        const ClientResponse answer = service.post_entry(n);
        if (answer.status == 201) {
            posted.push_back(n);
        } else {
            std::this_thread::sleep_for(200ms);
        }
    }
    return posted;
}

std::set<std::string> source_refs_of(const std::vector<int>& entries) {
    std::set<std::string> refs;
    for (int n : entries) refs.insert("durable:" + std::to_string(n));
    return refs;
}

TEST(WriteAheadLogE2eTest, AFullDiskRefusesWritesWholeAndTheSameProcessWritesAgainOnceTheLoadStops) {
    SmallFileSystem disk(48);
    if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
    PostingService service(disk.mount_point() + "/runtime");
    service.set_up_book();
    std::vector<int> first_entries;
    for (int n = 0; n < 100; ++n) {
        ASSERT_EQ(service.post_entry(n).status, 201);
        first_entries.push_back(n);
    }

    // Something else takes all but a few MiB; it stays there to the end.
    disk.fill(6 * 1024 * 1024);

    // Four writers until each has been refused a few times.
    std::mutex mutex;
    std::vector<ClientResponse> refusals;
    std::atomic<int> refused{0};
    const std::vector<int> acknowledged = post_entries(service, 100, 20000, 4, [&](const ClientResponse& answer) {
        if (answer.status == 201) return true;
        refusals.push_back(answer);
        return ++refused < 12;
    });
    ASSERT_FALSE(refusals.empty()) << "the disk never filled";
    for (const ClientResponse& answer : refusals) {
        EXPECT_EQ(answer.status, 500) << answer.body;
        const json body = json::parse(answer.body, nullptr, false);
        ASSERT_TRUE(body.contains("error")) << answer.body;
        EXPECT_EQ(body["error"]["code"], "INTERNAL_ERROR");
        EXPECT_FALSE(body["error"]["message"].get<std::string>().empty());
    }

    // The load has stopped; nothing is freed, and the same process writes again.
    const std::vector<int> later = posted_again(service, 100000);
    EXPECT_EQ(later.size(), 3u) << "free " << disk.free_bytes();

    // Every acknowledged entry is there with its four lines, and nothing of a refused one.
    const StoredEntries stored = stored_entries(service.database_path());
    EXPECT_EQ(stored.integrity, "ok");
    std::set<std::string> expected = source_refs_of(first_entries);
    expected.merge(source_refs_of(acknowledged));
    expected.merge(source_refs_of(later));
    EXPECT_EQ(stored.source_refs, expected);
    service.kill();
}

// Posts entries from `first` on, one at a time, until the process logs that it holds at
// `point`; the request held there is never answered. Kills the process then, or after a
// minute; whether it held. The numbers of the entries answered 201 go into `acknowledged`.
bool killed_at_hold(PostingService& service, const std::string& point, int first, std::vector<int>& acknowledged) {
    const std::string holding = "holding at " + point;
    std::atomic<bool> held{false};
    std::thread writer([&] {
        for (int n = first; !held; ++n) {
            try {
                if (service.post_entry(n).status == 201) acknowledged.push_back(n);
            } catch (const std::exception&) {
                return;  // the process is gone
            }
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!held && std::chrono::steady_clock::now() < deadline) {
        held = service.server().output().find(holding) != std::string::npos;
        if (!held) std::this_thread::sleep_for(50ms);
    }
    const bool killed = ::kill(service.server().pid(), SIGKILL) == 0;
    held = true;  // the writer stops if it is still going
    writer.join();
    return killed && service.server().output().find(holding) != std::string::npos;
}

// kill -9 on a full disk: with the checkpoint reserve held, or inside its window, held there
// by CORVANE_HOLD_AT: the reserve released for the checkpoint of the full disk, before that
// checkpoint runs or after it and before the reserve is taken back. The next start on the
// disk still full opens, takes the reserve again, finds the file sound with every
// acknowledged entry, and writes again without anyone freeing space. Skips where no small
// file system can be mounted (no root, no loop device): a disk full of its own is what opens
// the window.
TEST(WriteAheadLogE2eTest, AKillOnAFullDiskInsideTheReserveWindowOrNotLosesNothingAndTheNextStartTakesTheReserve) {
    // "": killed as soon as the disk is full, the reserve held.
    for (const std::string point : {"", "checkpoint-reserve-released", "checkpoint-reserve-retried"}) {
        SCOPED_TRACE(point);
        SmallFileSystem disk(48);
        if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
        std::map<std::string, std::string> env;
        if (!point.empty()) env["CORVANE_HOLD_AT"] = point;
        PostingService service(disk.mount_point() + "/runtime", env);
        service.set_up_book();
        std::vector<int> acknowledged;
        for (int n = 0; n < 100; ++n) {
            ASSERT_EQ(service.post_entry(n).status, 201);
            acknowledged.push_back(n);
        }
        disk.fill();
        if (point.empty()) {
            ASSERT_EQ(::kill(service.server().pid(), SIGKILL), 0);
        } else {
            ASSERT_TRUE(killed_at_hold(service, point, 100, acknowledged)) << service.server().output();
        }

        service.start();
        struct stat reserve {};
        ASSERT_EQ(::stat((service.database_path() + db::kCheckpointReserveSuffix).c_str(), &reserve), 0)
            << service.server().output();
        EXPECT_GE(std::int64_t{reserve.st_blocks} * 512, db::PoolOptions{}.checkpoint_reserve_bytes);
        const std::vector<int> later = posted_again(service, 100000);
        EXPECT_EQ(later.size(), 3u) << service.server().output();

        const StoredEntries stored = stored_entries(service.database_path());
        EXPECT_EQ(stored.integrity, "ok");
        std::set<std::string> expected = source_refs_of(acknowledged);
        expected.merge(source_refs_of(later));
        EXPECT_EQ(stored.source_refs, expected);
        service.kill();
    }
}

// kill -9 while writers share a commit, held just before it by CORVANE_HOLD_AT: every entry
// answered 201 is kept, none of the group's is (none of them was answered), and each key of
// the group runs its write again after the restart.
TEST(WriteAheadLogE2eTest, AKillInsideASharedCommitLosesNothingAcknowledgedAndKeepsNothingElse) {
    testing::TempDir dir;
    PostingService service((dir.path() / "runtime").string(), {{"CORVANE_HOLD_AT", "shared-commit"}});
    service.set_up_book();
    constexpr int kClients = 8;
    std::mutex mutex;
    std::vector<int> acknowledged;
    // One writer alone commits alone: no hold.
    for (int n = 0; n < 10; ++n) {
        ASSERT_EQ(service.post_entry(n).status, 201);
        acknowledged.push_back(n);
    }
    std::set<int> unanswered;
    std::atomic<bool> held{false};
    std::vector<std::thread> writers;
    for (int client = 0; client < kClients; ++client) {
        writers.emplace_back([&, client] {
            for (int n = 10 + client; !held; n += kClients) {
                {
                    std::lock_guard lock(mutex);
                    unanswered.insert(n);
                }
                int status = 0;
                try {
                    status = service.post_entry(n).status;
                } catch (const std::exception&) {
                }
                if (status == 0) return;  // no answer: the process is gone
                std::lock_guard lock(mutex);
                unanswered.erase(n);
                if (status == 201) acknowledged.push_back(n);
            }
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!held && std::chrono::steady_clock::now() < deadline) {
        held = service.server().output().find("holding at shared-commit") != std::string::npos;
        if (!held) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(held) << "no commit was shared by eight writers within a minute";
    ASSERT_EQ(::kill(service.server().pid(), SIGKILL), 0);
    for (auto& writer : writers) writer.join();
    ASSERT_GE(unanswered.size(), 2u) << "a shared commit holds two writes at least";

    service.start();
    const StoredEntries stored = stored_entries(service.database_path());
    EXPECT_EQ(stored.integrity, "ok");
    EXPECT_EQ(stored.source_refs, source_refs_of(acknowledged));
    for (int n : unanswered) EXPECT_EQ(service.post_entry(n).status, 201) << "entry " << n << " posted again";
    std::vector<int> all = acknowledged;
    all.insert(all.end(), unanswered.begin(), unanswered.end());
    EXPECT_EQ(stored_entries(service.database_path()).source_refs, source_refs_of(all));
    service.kill();
}

}  // namespace
}  // namespace corvane
