// The automatic schedule in a pinned local time zone, and the rules of backup paths.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "error/api_error.h"
#include "routes/backups/utc_instant.h"
#include "routes/backups/backup_inventory.h"
#include "routes/backups/backup_locations.h"
#include "routes/backups/backup_policy.h"
#include "routes/backups/backup_schedule.h"
#include "state/test_env.h"
#include "state/timestamps.h"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

// Pins the process's local time zone for one test.
class ZoneScope {
public:
    // The environment is changed before tzset so that the C library picks up the new zone. TZ
    // belongs to the whole process, so two of these must not be in use on different threads.
    explicit ZoneScope(const std::string& zone) {
        env_.set("TZ", zone);
        tzset();
    }
    ~ZoneScope() { tzset(); }

private:
    corvane::testing::ScopedEnv env_;
};

// Gives a bound the same UTC form as the expected strings in the table, so a mismatch prints as a
// readable time.
std::string text(int64_t instant) { return unix_millis_to_rfc3339(instant, 0); }

// The latest slot may equal the given time, while the next one is strictly later. At 03:00:00 the
// daily slot is already the latest; at 02:59:59 the latest is still the day before.
TEST(BackupSchedule, SlotsFollowTheLocalWallClockAcrossDaylightSavingChanges) {
    // The run_at and weekday values are local to the row's zone, whereas now, latest and next are
    // in UTC.
    struct Case {
        const char* zone;
        const char* mode;
        const char* run_at;
        const char* weekday;
        const char* now;
        const char* latest;
        const char* next;
    } cases[] = {
        {"UTC", "daily", "03:00", "", "2026-03-01T03:00:00", "2026-03-01T03:00:00.000Z", "2026-03-02T03:00:00.000Z"},
        {"UTC", "daily", "03:00", "", "2026-03-01T02:59:59", "2026-02-28T03:00:00.000Z", "2026-03-01T03:00:00.000Z"},
        {"UTC", "weekly", "09:00", "monday", "2026-03-02T10:00:00", "2026-03-02T09:00:00.000Z", "2026-03-09T09:00:00.000Z"},
        {"UTC", "weekly", "11:00", "monday", "2026-03-02T10:00:00", "2026-02-23T11:00:00.000Z", "2026-03-02T11:00:00.000Z"},
        {"UTC", "weekly", "09:00", "Monday", "2026-03-04T10:00:00", "2026-03-02T09:00:00.000Z", "2026-03-09T09:00:00.000Z"},
        // Spring forward on 29 March: 03:00 is CET the day before and CEST that day.
        {"Europe/Berlin", "daily", "03:00", "", "2026-03-29T00:30:00", "2026-03-28T02:00:00.000Z", "2026-03-29T01:00:00.000Z"},
        {"Europe/Berlin", "daily", "03:00", "", "2026-03-29T01:00:00", "2026-03-29T01:00:00.000Z", "2026-03-30T01:00:00.000Z"},
        // Fall back on 25 October: 03:00 is CEST the day before and CET that day.
        {"Europe/Berlin", "daily", "03:00", "", "2026-10-25T00:30:00", "2026-10-24T01:00:00.000Z", "2026-10-25T02:00:00.000Z"},
        {"Europe/Berlin", "daily", "03:00", "", "2026-10-25T12:00:00", "2026-10-25T02:00:00.000Z", "2026-10-26T02:00:00.000Z"},
        {"Europe/Berlin", "weekly", "03:00", "sunday", "2026-03-30T12:00:00", "2026-03-29T01:00:00.000Z", "2026-04-05T01:00:00.000Z"},
    };
    for (const Case& c : cases) {
        // Constructed before the bounds are computed, because they depend on the process's zone,
        // and scoped to one row so that each row sets its own.
        ZoneScope zone(c.zone);
        // 2 March 2026 is a Monday. At 10:00 a weekly 11:00 slot has not come yet, so the latest
        // is a full week back, on 23 February, while a 09:00 slot that day already counts.
        const auto bounds = automatic_backup_schedule_bounds(c.mode, c.run_at, c.weekday, utc_instant(c.now));
        ASSERT_TRUE(bounds.has_value()) << c.zone << " " << c.now;
        EXPECT_EQ(text(bounds->latest), c.latest) << c.zone << " " << c.mode << " " << c.now;
        // Slots are not a fixed 24 hours apart. In Berlin the gap is 23 hours into 29 March and 25
        // hours into 25 October: from 01:00 UTC on the 24th to 02:00 UTC on the 25th.
        EXPECT_EQ(text(bounds->next), c.next) << c.zone << " " << c.mode << " " << c.now;
    }
}

TEST(BackupSchedule, OffReadsNothingElseAndBadSettingsAreRefusedInOrder) {
    ZoneScope zone("UTC");
    // The mode is trimmed and compared without regard to case, and off returns before the time and
    // weekday are checked, so these bad values raise no error.
    EXPECT_FALSE(automatic_backup_schedule_bounds(" OFF ", "99:99", "someday", 0).has_value());
    // Returns the text of the refusal, or a fixed marker when the settings are accepted, so both
    // outcomes can be compared as strings.
    auto message = [](const char* mode, const char* run_at, const char* weekday) {
        try {
            automatic_backup_schedule_bounds(mode, run_at, weekday, utc_instant("2026-03-01T00:00:00"));
        } catch (const ApiError& e) {
            return e.message();
        }
        return std::string("(no error)");
    };
    // All three values are bad here and the mode is the one reported. The next line shows the time
    // being checked ahead of the weekday.
    EXPECT_EQ(message("hourly", "25:00", "x"), "automatic_backups must be one of off, daily, weekly");
    EXPECT_EQ(message("daily", "24:00", "x"), "run_at must use HH:MM 24-hour format");
    // A daily schedule does not use the weekday, so the abbreviation passes here and is refused
    // only for weekly below.
    EXPECT_EQ(message("daily", "03:00", "fri"), "(no error)");
    EXPECT_EQ(message("weekly", "03:00", "fri"),
              "run_weekday must be one of sunday, monday, tuesday, wednesday, thursday, friday, saturday");
    EXPECT_EQ(normalize_automatic_backup_run_at(" 03:00 "), "03:00");
    // An empty weekday falls back to sunday instead of being refused.
    EXPECT_EQ(normalize_automatic_backup_weekday(""), "sunday");
}

TEST(BackupSchedule, CivilDaysAndRecordedRunTimes) {
    EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
    // 1 January 2024 is day 19723; 31 days of January and 28 more reach the leap day at 19782.
    EXPECT_EQ(days_from_civil(2024, 2, 29), 19782);
    EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
    EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
    // The day is checked against 1 to 31, not against the month's length, so 31 February runs on
    // three days past the 28th to 3 March.
    EXPECT_EQ(days_from_civil(2023, 2, 31), days_from_civil(2023, 3, 3));
    EXPECT_FALSE(days_from_civil(2023, 13, 1).has_value());
    EXPECT_FALSE(days_from_civil(2023, 1, 0).has_value());
    EXPECT_FALSE(days_from_civil(2023, 1, 32).has_value());

    EXPECT_EQ(recorded_run_seconds("2026-03-01T03:00:00.000Z"), utc_instant("2026-03-01T03:00:00"));
    // The milliseconds are required: the same time without them is not read as a recorded run.
    EXPECT_FALSE(recorded_run_seconds("2026-03-01T03:00:00Z").has_value());
    EXPECT_FALSE(recorded_run_seconds("2026-13-01T03:00:00.000Z").has_value());
}

TEST(BackupLocations, PathsCompareByComponents) {
    struct Case {
        const char* path;
        const char* base;
        bool nested;
    } cases[] = {
        {"/a/b", "/a", true}, {"/a/bc", "/a/b", false}, {"/a/b/", "/a/b", true},
        {"/a//b/./c", "/a/b", true}, {"/A/b", "/a", false}, {"/a", "/a/b", false},
    };
    // A plain string prefix would put /a/bc inside /a/b; comparing whole components does not.
    // Doubled slashes, a dot component and a trailing slash make no difference, but letter case
    // does.
    for (const Case& c : cases) EXPECT_EQ(path_is_same_or_nested(c.path, c.base), c.nested) << c.path << " in " << c.base;

    const fs::path cwd = fs::current_path();
    EXPECT_EQ(normalize_user_path("  /Users/a/Backups "), fs::path("/Users/a/Backups"));
    // The tilde is not expanded to a home folder. It is an ordinary name, so the path is relative
    // and is resolved against the current directory.
    EXPECT_EQ(normalize_user_path("~/Backups"), cwd / "~/Backups");
    try {
        normalize_user_path("   ");
        ADD_FAILURE() << "a blank path was accepted";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.message(), "path cannot be empty");
    }
}

TEST(BackupLocations, IdsAndCreationTimesComeFromThePath) {
    corvane::testing::TempDir dir;
    const fs::path folder = dir.path() / "corvane-backup-2026-03-01T09-05-07.042Z-0123456789abcdef0123456789abcdef";
    fs::create_directories(folder);
    const fs::path link = dir.path() / "link";
    fs::create_directory_symlink(folder, link);
    // The id follows the folder a link leads to, so one backup reached by two paths keeps a single
    // id.
    EXPECT_EQ(backup_inventory_id(folder), backup_inventory_id(link));
    EXPECT_EQ(backup_inventory_id(folder).size(), 28u);
    // An id can be formed for a path that does not exist, so a missing backup does not raise an
    // error here.
    EXPECT_EQ(backup_inventory_id("/no/such/backup").substr(0, 4), "bkp_");
    EXPECT_EQ(backup_name(folder), folder.filename().string());

    // A database of the service's beside it, whose log holds what a manifest could.
    const fs::path live = dir.path() / "live.db";
    std::ofstream(live) << "database";
    // Valid JSON with its own created_at, so that if this file were ever read as a manifest, its
    // text would show up in the result.
    std::ofstream(live.string() + "-wal") << R"({"created_at": "read from the live log"})";
    const corvane::ServiceStores stores = corvane::ServiceStores::of_database(live);
    // No manifest exists yet, so the time comes from the folder name, with the dashes of 09-05-07
    // turned back into colons.
    EXPECT_EQ(backup_bundle_created_at(folder, stores), "2026-03-01T09:05:07.042Z");
    // A created_at that is not a string is passed over and the name decides again.
    std::ofstream(folder / "manifest.json") << R"({"created_at": 5})";
    EXPECT_EQ(backup_bundle_created_at(folder, stores), "2026-03-01T09:05:07.042Z");
    std::ofstream(folder / "manifest.json") << R"({"created_at": "not a time"})";
    // Any string in the manifest is returned as it stands, without being checked as a time.
    EXPECT_EQ(backup_bundle_created_at(folder, stores), "not a time");
    // The name is matched by its shape, not by calendar ranges, so month 13 and hour 99 come
    // through, whatever text surrounds the stamp.
    EXPECT_EQ(backup_bundle_created_at(dir.path() / "x-2026-13-45T99-99-99.999Z-y", stores), "2026-13-45T99:99:99.999Z");
    // A manifest that is a hard link to the live log is never opened: the name decides.
    fs::remove(folder / "manifest.json");
    fs::create_hard_link(live.string() + "-wal", folder / "manifest.json");
    EXPECT_EQ(backup_bundle_created_at(folder, stores), "2026-03-01T09:05:07.042Z");
}

}  // namespace
