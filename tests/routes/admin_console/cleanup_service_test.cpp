// The cleanup's readers and file handling, in process on folders of their own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "error/api_error.h"
#include "routes/admin_console/cleanup_service.h"
#include "routes/backups/backup_server.h"
#include "support/test_server.h"

using corvane::ApiError;
using corvane::CleanupFolderKind;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The parent folders are made first because an ofstream creates the file but not its folder. The
// stream is a temporary, so it flushes and closes at the end of the statement, and the bytes are
// on disk before a test ages or reads the file.
void put_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}


// A snapshot folder as the service writes it: its manifest names the folder, its database
// copy is a SQLite file.
void put_snapshot(const fs::path& folder, const char* format = "corvane-backup-bundle") {
    put_file(folder / "manifest.json",
             json{{"backup_name", folder.filename().string()}, {"format", format}}.dump());
    // The NUL is appended as a char of its own because a string built from a literal stops at the
    // first NUL. Together with the 15 letters before it, it makes the 16-byte header that a SQLite
    // file starts with.
    put_file(folder / "database.db", std::string("SQLite format 3") + '\0' + "db");
}

// Sets the time to 60 days ago, well past the 45-day limit the tests use. Call it after the last
// write into a folder, since adding an entry renews the folder's own time. The call follows links,
// so given a link it would age the target instead.
void make_old(const fs::path& path) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * 60));
}

TEST(CleanupDays, ReadsNonNegativeIntegersOnly) {
    // The rows sit on the edges of the accepted range. 9223372036854775807 is the largest int64_t
    // and passes; one more is held by the JSON library as an unsigned number and must be refused,
    // not wrapped to a negative one. 2.0 is refused although its value is whole, because its JSON
    // type is a float. A null counts as not given and yields the default of 45.
    struct Case {
        json value;
        int64_t expected;  // -1: refused
    } cases[] = {
        {nullptr, 45},           {json(0), 0},         {json(7), 7},
        {json(9223372036854775807LL), 9223372036854775807LL},
        {json(9223372036854775808ULL), -1},              {json(-1), -1},
        {json(1.5), -1},         {json(2.0), -1},      {json("30"), -1},
        {json(true), -1},        {json::array(), -1},  {json::object(), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.dump());
        const json payload = {{"backup_retention_days", c.value}};
        if (c.expected >= 0) {
            EXPECT_EQ(corvane::cleanup_days(payload, "backup_retention_days", 45), c.expected);
            continue;
        }
        try {
            corvane::cleanup_days(payload, "backup_retention_days", 45);
            // Reached when the call returns instead of throwing. ADD_FAILURE records the failure
            // without leaving the test, so the remaining rows still run.
            ADD_FAILURE() << "accepted";
        } catch (const ApiError& e) {
            EXPECT_EQ(e.status(), 400);
            EXPECT_EQ(e.message(), "backup_retention_days must be a non-negative integer");
            EXPECT_EQ(e.details()->front().field_path, "backup_retention_days");
        }
    }
    // A missing key and a payload that is no object both give the default. The array matters
    // because looking up a key by name in a JSON array throws a type error of the library, which
    // would not be an ApiError.
    EXPECT_EQ(corvane::cleanup_days(json::object(), "backup_retention_days", 45), 45);
    EXPECT_EQ(corvane::cleanup_days(json::array(), "backup_retention_days", 45), 45);
}

// The contract's bound: a limit reaching before 1970 is refused as well, which at 20000 days
// only a clock before October 2024 can meet.
TEST(CleanupDays, ARetentionLimitAbove20000DaysIsTheCallersMistake) {
    struct Case {
        json value;
        const char* refusal;  // nullptr: accepted
    } cases[] = {
        {json(0), nullptr},
        {json(20000), nullptr},
        {json(20001), "backup_retention_days must be at most 20000"},
        {json(21000), "backup_retention_days must be at most 20000"},
        {json(9223372036854775807LL), "backup_retention_days must be at most 20000"},
        {json(-1), "backup_retention_days must be a non-negative integer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.dump());
        const json payload = {{"backup_retention_days", c.value}};
        try {
            const int64_t days = corvane::cleanup_retention_days(payload, "backup_retention_days", 45);
            EXPECT_EQ(c.refusal, nullptr) << "accepted " << days;
        } catch (const ApiError& e) {
            // This has to be an ASSERT and come before the message is compared: for an accepted
            // row `refusal` is null, and comparing a std::string with a null pointer is undefined.
            // The assertion leaves the test first and prints the unexpected refusal.
            ASSERT_NE(c.refusal, nullptr) << e.message();
            EXPECT_EQ(e.status(), 400);
            EXPECT_EQ(e.code(), "VALIDATION_FAILED");
            EXPECT_EQ(e.message(), c.refusal);
            EXPECT_EQ(e.details()->front().field_path, "backup_retention_days");
        }
    }
}

// Each planted entry misses in one respect, so a failure points at a single rule: 'c' has a
// foreign format, "corvane-backup-old" a wrong name, 'd' no manifest, "loose.db" is a file and 'e'
// is a link to a sound snapshot. Only 'a' and 'b' qualify, and they differ in age alone.
TEST(CleanupFileCandidates, ListOnlyOldEntriesTheServiceWroteAndNeverALink) {
    const corvane::testing::TempDir temp;
    const fs::path& dir = temp.path();
    const fs::path backups = dir / "backups";
    const fs::path outside = dir / "outside";
    const fs::path old_one = backups / corvane::testing::shaped_snapshot_name('a');
    const fs::path new_one = backups / corvane::testing::shaped_snapshot_name('b');
    put_snapshot(old_one);
    put_snapshot(new_one);
    put_snapshot(backups / corvane::testing::shaped_snapshot_name('c'), "photo-library");
    put_snapshot(backups / "corvane-backup-old");  // not a name the service gives
    put_file(backups / corvane::testing::shaped_snapshot_name('d') / "database.db", "db");
    put_file(backups / "loose.db", "db");
    put_snapshot(outside / corvane::testing::shaped_snapshot_name('e'));
    fs::create_directory_symlink(outside / corvane::testing::shaped_snapshot_name('e'), backups / corvane::testing::shaped_snapshot_name('e'));
    // The ageing runs after all the writes, which would have renewed the folders' times. Links are
    // skipped because setting the time goes through to the target; the target of 'e' is aged by
    // its own path below, so the link cannot be left out merely for being too new.
    for (const auto& entry : fs::directory_iterator(backups))
        if (entry.path() != new_one && !entry.is_symlink()) make_old(entry.path());
    make_old(outside / corvane::testing::shaped_snapshot_name('e'));

    EXPECT_EQ(corvane::cleanup_file_candidates(backups, 45, CleanupFolderKind::backups),
              std::vector<std::string>{old_one.string()});
    // At a limit of 0 the new snapshot is old enough too; the link and the others never are.
    EXPECT_EQ(corvane::cleanup_file_candidates(backups, 0, CleanupFolderKind::backups),
              (std::vector<std::string>{old_one.string(), new_one.string()}));
    EXPECT_TRUE(corvane::cleanup_file_candidates(dir / "missing", 0, CleanupFolderKind::backups).empty());

    // The same scheme for single files: "pre-v22.db" has the right bytes under a wrong name, '1'
    // the right name over other bytes, '2' is a symbolic link and '3' a hard link. The hard link
    // looks like an ordinary file with a valid header, so only its link count gives it away.
    const fs::path copies = dir / "migration-backups";
    const std::string header = std::string("SQLite format 3") + '\0';
    const fs::path copy = copies / corvane::testing::shaped_migration_copy_name('f');
    put_file(copy, header + "copy");
    put_file(copies / "pre-v22.db", header + "copy");
    put_file(copies / corvane::testing::shaped_migration_copy_name('1'), "a pdf");
    put_file(outside / "secret.txt", header + "secret");
    fs::create_symlink(outside / "secret.txt",
                       copies / corvane::testing::shaped_migration_copy_name('2'));
    fs::create_hard_link(outside / "secret.txt",
                         copies / corvane::testing::shaped_migration_copy_name('3'));
    fs::create_directories(copies / "folder");
    EXPECT_EQ(corvane::cleanup_file_candidates(copies, 0, CleanupFolderKind::migration_backups),
              std::vector<std::string>{copy.string()});
    // The candidates function is called directly, without the 20000-day bound of
    // cleanup_retention_days, so it has to report a cutoff it cannot represent. The largest
    // int64_t number of days already overflows when turned into seconds.
    try {
        corvane::cleanup_file_candidates(copies, 9223372036854775807LL, CleanupFolderKind::migration_backups);
        ADD_FAILURE() << "an unrepresentable cutoff was accepted";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.message(), "failed to calculate file retention cutoff");
    }
}

TEST(DeleteRequestedFiles, RemovesEligibleFoldersWithoutFollowingTheLinksInside) {
    const corvane::testing::TempDir temp;
    const fs::path& dir = temp.path();
    const fs::path snapshot = dir / "backups" / corvane::testing::shaped_snapshot_name('a');
    put_snapshot(snapshot);
    const fs::path other = dir / "backups" / corvane::testing::shaped_snapshot_name('b');
    put_snapshot(other);
    // A link inside makes a folder no snapshot of ours, even one listed as eligible.
    const fs::path linked = dir / "backups" / corvane::testing::shaped_snapshot_name('c');
    put_snapshot(linked);
    put_file(dir / "outside" / "keep.txt", "keep");
    fs::create_directory_symlink(dir / "outside", linked / "evidence");
    // A state without a start: the folders are opened by their paths.
    corvane::AppState app(nullptr, (dir / "data" / "corvane.db").string());

    // The first list is what was asked for, the second what is eligible. The first snapshot is
    // asked for twice: the first mention deletes it, the second finds it absent. The 'b' snapshot
    // is sound but not in the eligible list, while 'c' is in the list but holds a link, and both
    // get the same reason.
    const json outcome =
        corvane::delete_requested_files(app, {snapshot.string(), snapshot.string(), other.string(), linked.string()},
                                        {snapshot.string(), linked.string()}, CleanupFolderKind::backups);
    EXPECT_EQ(outcome["deleted"], json::array({snapshot.string()}));
    EXPECT_EQ(outcome["skipped"], json::parse(R"([{"path":")" + snapshot.string() +
                                              R"(","reason":"file was already absent"},{"path":")" + other.string() +
                                              R"(","reason":"path is not currently eligible for deletion"},{"path":")" +
                                              linked.string() +
                                              R"(","reason":"path is not currently eligible for deletion"}])"));
    EXPECT_FALSE(fs::exists(snapshot));
    EXPECT_TRUE(fs::exists(linked / "manifest.json"));
    EXPECT_TRUE(fs::exists(dir / "outside" / "keep.txt"));
    EXPECT_TRUE(fs::exists(other / "manifest.json"));

    // Eligible once, but no longer ours when the removal comes: it stays.
    fs::remove(other / "manifest.json");
    const json changed = corvane::delete_requested_files(app, {other.string()}, {other.string()}, CleanupFolderKind::backups);
    EXPECT_EQ(changed["skipped"][0]["reason"], "path is not currently eligible for deletion");
    EXPECT_TRUE(fs::exists(other / "database.db"));
}

TEST(RedactCleanupPreviewPaths, HidesEveryListedPathAndKeepsTheRest) {
    // The number 7 among the paths shows that only strings are replaced: ["/a", 7] becomes
    // ["[hidden]", 7]. Counts and cutoffs pass through, so a reader still learns how much would be
    // removed.
    const json preview = {{"eligible",
                           {{"backup_files", {{"count", 2}, {"paths", {"/a", 7}}}},
                            {"migration_backup_files", {{"count", 1}, {"paths", {"/b"}}}}}},
                          {"cutoffs", {{"backup_files_older_than_days", 45}}}};
    const json redacted = corvane::redact_cleanup_preview_paths(preview);
    // Paths are hidden in this process: CORVANE_EXPOSE_LOCAL_PATHS is not set for the tests.
    EXPECT_EQ(redacted["eligible"]["backup_files"]["paths"], json::array({"[hidden]", 7}));
    EXPECT_EQ(redacted["eligible"]["migration_backup_files"]["paths"], json::array({"[hidden]"}));
    EXPECT_EQ(redacted["eligible"]["backup_files"]["count"], 2);
    EXPECT_EQ(redacted["cutoffs"], preview["cutoffs"]);
}

}  // namespace
