// The automatic backup worker driven with given start times in a pinned time zone.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "error/api_error.h"
#include "routes/backups/utc_instant.h"
#include "routes/backups/backup_locations.h"
#include "routes/backups/backup_policy.h"
#include "routes/backups/backup_settings.h"
#include "state/app_state.h"
#include "state/database_fixture.h"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

// The base fixture gives each test its own database path and environment. Berlin is pinned so that
// a local 03:00 slot maps to known UTC instants: 02:00 in winter, 01:00 in summer.
class BackupPolicyTest : public corvane::testing::DatabaseTest {
protected:
    BackupPolicyTest() {
        // TZ must be set before tzset, which makes the C library reread it; without that call the
        // process could keep computing slots in the zone it started with.
        env.set("TZ", "Europe/Berlin");
        tzset();
        state = AppState::create_at_path(db_path);
    }
    ~BackupPolicyTest() override { tzset(); }

    // Writes the state file directly instead of going through a settings request. Fields not set
    // here keep their defaults, so the record starts with no last run and the next cycle sees its
    // latest slot as unserved.
    void save(const std::string& mode, uint64_t retain) {
        BackupSettingsStateFile record;
        record.automatic_backups = mode;
        record.run_at = "03:00";
        record.retain_automatic_backups = retain;
        write_backup_settings_state_file(db_path, record);
    }

    // Throws if the backup folder does not exist, and returns names in whatever order the
    // directory yields them, so callers check for the folder or sort where that matters.
    std::vector<std::string> automatic_snapshots() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(backup_directory(db_path)))
            if (entry.path().filename().string().rfind("corvane-auto-backup-", 0) == 0)
                names.push_back(entry.path().filename().string());
        return names;
    }

    std::shared_ptr<AppState> state;
};

TEST_F(BackupPolicyTest, OffMakesNothingAndWritesNothing) {
    save("off", 14);
    // 10:00 UTC is 11:00 in Berlin, past the 03:00 slot, so a daily schedule would run here; the
    // mode alone holds it back.
    EXPECT_FALSE(run_backup_policy_cycle_at(*state, utc_instant("2026-03-01T10:00:00")).has_value());
    // The exists check comes first because listing a missing folder would throw. The test accepts
    // either no folder or one without automatic snapshots.
    EXPECT_FALSE(fs::exists(backup_directory(db_path)) && !automatic_snapshots().empty());
    EXPECT_FALSE(load_backup_settings_state_file(db_path).last_automatic_run_at.has_value());
}

TEST_F(BackupPolicyTest, EachLocalSlotIsServedOnceAndOldAutomaticSnapshotsArePruned) {
    save("daily", 2);
    // First pass after switching on: the latest slot has not been served yet.
    auto first = run_backup_policy_cycle_at(*state, utc_instant("2026-03-28T10:00:00"));
    // ASSERT rather than EXPECT, since the lines below dereference the result.
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ((*first)["kind"], "automatic_backup");
    // One snapshot is within the limit of two, and the answer still carries the member, as an
    // empty array.
    EXPECT_EQ((*first)["pruned_automatic_backup_ids"], nlohmann::json::array());
    BackupSettingsStateFile record = load_backup_settings_state_file(db_path);
    // The recorded time is the instant passed to the cycle, not the slot it served, which was
    // 02:00 UTC.
    EXPECT_EQ(record.last_automatic_run_at, "2026-03-28T10:00:00.000Z");
    EXPECT_EQ(record.last_automatic_backup_status, "success");
    EXPECT_EQ(record.last_automatic_backup_id, (*first)["backup_id"]);

    // Later that day nothing is due; the next slot is 03:00 CEST on the 29th, 01:00 UTC.
    EXPECT_FALSE(run_backup_policy_cycle_at(*state, utc_instant("2026-03-28T23:59:00")).has_value());
    // One second early, the latest slot is still 02:00 UTC on the 28th, older than the run
    // recorded at 10:00. At 01:00:00 exactly the slot of the 29th becomes the latest, so the run
    // is due on the boundary itself.
    EXPECT_FALSE(run_backup_policy_cycle_at(*state, utc_instant("2026-03-29T00:59:59")).has_value());
    auto second = run_backup_policy_cycle_at(*state, utc_instant("2026-03-29T01:00:00"));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ((*second)["backup_settings"]["next_automatic_backup_at"], "2026-03-30T01:00:00.000Z");

    auto third = run_backup_policy_cycle_at(*state, utc_instant("2026-03-30T01:00:30"));
    ASSERT_TRUE(third.has_value());
    // The third snapshot exceeds the limit of two, so the oldest goes and the answer names it by
    // the id its own run returned.
    EXPECT_EQ((*third)["pruned_automatic_backup_ids"], nlohmann::json::array({(*first)["backup_id"]}));
    EXPECT_EQ(automatic_snapshots().size(), 2u);
}

TEST_F(BackupPolicyTest, AFailedRunIsRecordedAndTheSlotIsNotRetried) {
    save("daily", 14);
    // A file where the backup folder should be makes the snapshot fail.
    fs::create_directories(backup_directory(db_path).parent_path());
    // Clears the path in case a folder is already there, because the stream below can only create
    // a file where no directory stands. The parent is made first since a stream does not create
    // folders.
    fs::remove_all(backup_directory(db_path));
    std::ofstream(backup_directory(db_path)) << "in the way";
    // The error reaches the caller, yet the outcome is also written to the state file, which the
    // next lines read back.
    EXPECT_THROW(run_backup_policy_cycle_at(*state, utc_instant("2026-03-28T10:00:00")), ApiError);
    const BackupSettingsStateFile record = load_backup_settings_state_file(db_path);
    EXPECT_EQ(record.last_automatic_backup_status, "failed");
    EXPECT_TRUE(record.last_automatic_backup_error.has_value());
    EXPECT_FALSE(record.last_automatic_backup_id.has_value());
    // A minute later the latest slot is unchanged and the failed run counts as having served it,
    // so the cycle returns nothing instead of throwing again. The next slot is 01:00 UTC on the
    // 29th.
    EXPECT_FALSE(run_backup_policy_cycle_at(*state, utc_instant("2026-03-28T10:01:00")).has_value());
}

// Automatic snapshots an earlier version wrote, whose manifest names no folder, are pruned
// like the worker's own; one with anything beside its own entries is never touched.
TEST_F(BackupPolicyTest, PruningTakesEarlierFormatSnapshotsAndLeavesForeignShapes) {
    save("daily", 1);
    ASSERT_TRUE(run_backup_policy_cycle_at(*state, utc_instant("2026-03-28T10:00:00")).has_value());
    const std::vector<std::string> made = automatic_snapshots();
    ASSERT_EQ(made.size(), 1u);
    const fs::path folder = backup_directory(db_path);
    // Clones the real snapshot so that its contents are genuine, then swaps in the older manifest.
    // The January stamp makes the clone older than the worker's own, and the tag repeated 32 times
    // keeps the names distinct.
    const auto earlier = [&](char tag) {
        const fs::path copy = folder / ("corvane-auto-backup-2026-01-01T00-00-00.000Z-" + std::string(32, tag));
        fs::copy(folder / made[0], copy, fs::copy_options::recursive);
        fs::remove(copy / "manifest.json");
        std::ofstream(copy / "manifest.json") << nlohmann::json{{"attachment_file_bytes", 0},
                                                                {"attachment_file_count", 0},
                                                                {"created_at", "2026-01-01T00:00:00.000Z"},
                                                                {"database_file", "database.db"},
                                                                {"evidence_directory", nullptr},
                                                                {"format", "corvane-backup-bundle"}}
                                                     .dump(2);
        return copy.filename().string();
    };
    earlier('a');
    const std::string foreign = earlier('b');
    // The extra file is the one thing besides the name that separates this clone from the 'a'
    // clone, so it alone accounts for the different treatment.
    std::ofstream(folder / foreign / "notes.txt") << "not a snapshot's";

    // This run adds a fourth folder. With a limit of one, the first snapshot and the 'a' clone are
    // pruned, while the foreign folder stays without using up the limit.
    ASSERT_TRUE(run_backup_policy_cycle_at(*state, utc_instant("2026-03-29T01:00:00")).has_value());
    std::vector<std::string> left = automatic_snapshots();
    // Directory order is unspecified; sorting puts the January name of the foreign folder ahead of
    // the one kept from the worker.
    std::sort(left.begin(), left.end());
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0], foreign);
    EXPECT_NE(left[1], made[0]);
}

// A member given twice is refused rather than read as its last value; members of a nested
// object are checked apart from the document's own.
TEST_F(BackupPolicyTest, AStateFileWithAMemberGivenTwiceIsRefused) {
    save("daily", 3);
    const fs::path path = backup_settings_state_file_path(db_path);
    const struct Case {
        const char* text;
        const char* run_at;  // none: refused
    } cases[] = {
        {R"({"automatic_backups":"daily","run_at":"04:00"})", "04:00"},
        {R"({"automatic_backups":"daily","run_at":"04:00","x":{"run_at":1},"y":{"run_at":2}})", "04:00"},
        {R"({"automatic_backups":"daily","run_at":"04:00","run_at":"05:00"})", nullptr},
    };
    // The second text repeats run_at in three different objects and is accepted; the third repeats
    // it within one object and is refused.
    for (const Case& c : cases) {
        // The temporary stream closes at the end of this statement, so the whole text is on disk
        // before the load below opens the file.
        std::ofstream(path, std::ios::trunc) << c.text;
        if (c.run_at) {
            EXPECT_EQ(load_backup_settings_state_file(db_path).run_at, c.run_at) << c.text;
            continue;
        }
        try {
            load_backup_settings_state_file(db_path);
            // Reached only if the load returned normally. The failure is not fatal, so later cases
            // would still run.
            ADD_FAILURE() << "read: " << c.text;
        } catch (const ApiError& e) {
            EXPECT_NE(e.message().find("duplicate member run_at"), std::string::npos) << e.message();
        }
    }
}

}  // namespace
