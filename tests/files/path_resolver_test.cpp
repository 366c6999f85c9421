/*
 * Drives the path checks with text, files, links and folders, and compares each refusal word for
 * word with the expected one. The text rules run first and need nothing on disk; the other tests
 * get a fresh runtime root from the fixture and describe it to the code under test through a
 * ServiceStores value. Writes go from open_write_target to a ReplacementFile and show up at
 * commit, while folders go through ensure_usable_folder, which checks, or open_named_folder, which
 * hands back a descriptor. Besides the message, the tests look at the disk afterwards, since a
 * refusal must leave nothing behind.
 */
#include "files/path_resolver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "error/api_error.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using corvane::ApiError;
using namespace corvane::testing;

// The message of the refusal `run` throws; nullopt when it throws none.
template <typename Run>
std::optional<std::string> refusal_of(Run&& run) {
    try {
        run();
    } catch (const ApiError& e) {
        // Code and message are joined by one space, which gives texts such as "VALIDATION_FAILED
        // path must name a regular file". An exception of another type is not caught and fails the
        // test that called.
        return e.code() + " " + e.message();
    }
    return std::nullopt;
}

TEST(PathText, RefusesTextNoFileCanBeNamedBy) {
    const std::string longest_name(255, 'n');
    // Filled to exactly 4095 bytes: the loop stops after 511 pieces of 8 bytes, at 4088, and the
    // line after it adds 7 more. The last name is then 14 bytes long, so the limit of 255 for a
    // name plays no part when one more byte is refused.
    std::string longest_path;
    while (longest_path.size() + 8 <= 4095) longest_path += "/aaaaaaa";
    longest_path += std::string(4095 - longest_path.size(), 'b');
    struct Case {
        std::string text;
        std::optional<std::string> refusal;
    };
    // Texts with a NUL are built with their length, since a plain literal would end at the NUL:
    // "/srv/books.db" is 13 bytes, the NUL one and ".json" five, 19 in all. The bytes c2 85 are
    // one control character in UTF-8, while the accented letters above it pass, so the rule is
    // about characters and not about bytes over 7f.
    const Case cases[] = {
        {"/srv/books/out.json", std::nullopt},
        {"relative/Ünïcode name.json", std::nullopt},
        {"/srv/" + longest_name, std::nullopt},
        {std::string("/srv/books.db\0.json", 19), "must not contain NUL or control characters"},
        {std::string("\0/srv", 5), "must not contain NUL or control characters"},
        {"/srv/line\nbreak", "must not contain NUL or control characters"},
        {"/srv/tab\there", "must not contain NUL or control characters"},
        {"/srv/del\x7f", "must not contain NUL or control characters"},
        {"/srv/next\xc2\x85line", "must not contain NUL or control characters"},
        {"/srv/" + longest_name + "n", "must not hold a name longer than 255 bytes"},
        {longest_path, std::nullopt},
        {longest_path + "a", "must not be longer than 4095 bytes"},
        {std::string(5000, '/'), "must not be longer than 4095 bytes"},
    };
    for (const Case& c : cases) {
        const auto refusal = refusal_of([&] { corvane::ensure_path_text(c.text, "path"); });
        EXPECT_EQ(refusal, c.refusal ? std::optional<std::string>("VALIDATION_FAILED path " + *c.refusal) : std::nullopt)
            << c.text.size();
    }
    // A slash is fine in a path but not in a file name, where it would lead into another folder.
    EXPECT_EQ(refusal_of([] { corvane::ensure_file_name_text("a/b", "file_stem"); }),
              "VALIDATION_FAILED file_stem must not contain \"/\"");
}

// A runtime root as the service lays it out, a snapshot in its backup folder, and a folder
// of the user's beside it.
class StoresFixture : public ::testing::Test {
protected:
    // The order matters in places: folders come before the files in them, and the database before
    // its hard link, because a hard link needs an existing file. free/hard.db, free/link.json and
    // data-link are the three indirect ways in or out that the tests below try.
    void SetUp() override {
        root = base / "runtime";
        for (const char* folder : {"data", "evidence/book", "logs", "imports", "migration-backups",
                                   "backups/corvane-backup-1", "free/folder"})
            fs::create_directories(root / folder);
        write_file_bytes(db(), "live database");
        write_file_bytes(db().native() + "-wal", "live log");
        write_file_bytes(root / "logs/error-diagnostics.jsonl", "log line");
        write_file_bytes(root / "backups/corvane-backup-1/database.db", "snapshot");
        write_file_bytes(root / "backups/corvane-backup-1/manifest.json", "{}");
        write_file_bytes(root / "backups/older.zip", "older export");
        write_file_bytes(root / "free/kept.txt", "kept");
        fs::create_hard_link(db(), root / "free/hard.db");
        fs::create_symlink(root / "free/kept.txt", root / "free/link.json");
        fs::create_directory_symlink(root / "data", base / "data-link");
    }
    fs::path db() const { return root / "data/corvane.db"; }
    // The backup folder is passed apart from the kept folders because its rule differs: a new file
    // may be written directly in it, while what it already holds is refused. In a kept folder new
    // files are refused as well.
    corvane::ServiceStores stores() const {
        corvane::ServiceStores::Places places{db(), {}, {root / "backups"}};
        for (const char* folder : {"data", "evidence", "logs", "imports", "migration-backups"})
            places.kept_folders.push_back(root / folder);
        return corvane::ServiceStores(places);
    }
    const corvane::testing::TempDir folder;
    // Refers to the path of folder, so it has to be declared after it.
    const fs::path& base = folder.path();
    fs::path root;
};

constexpr const char* kStoreRefusal =
    "VALIDATION_FAILED path must not name the live database or a folder the service keeps its own files in";

TEST_F(StoresFixture, WriteTargetsNeverReachTheStores) {
    struct Case {
        fs::path path;
        std::optional<std::string> refusal;
    };
    // The refused names reach the stores in different ways: directly, through a linked folder,
    // through "..", through a hard link, and by a side file name that does not exist yet. In the
    // backup folder new-export.zip passes, but older.zip is already there and new-folder would be
    // a new folder, so both are refused. "free/" names a folder, whereas "free/.." ends in no file
    // name and gets another code.
    const Case cases[] = {
        {root / "free/out.json", std::nullopt},
        {root / "free/new/deeper/out.json", std::nullopt},
        {root / "free/kept.txt", std::nullopt},
        {root / "backups/new-export.zip", std::nullopt},
        {db(), kStoreRefusal},
        {db().native() + "-wal", kStoreRefusal},
        {db().native() + "-journal", kStoreRefusal},
        {base / "data-link/corvane.db", kStoreRefusal},
        {root / "free/../data/corvane.db-wal", kStoreRefusal},
        {root / "free/hard.db", kStoreRefusal},
        {root / "evidence/book/out.json", kStoreRefusal},
        {root / "evidence/new/out.json", kStoreRefusal},
        {root / "logs/error-diagnostics.jsonl", kStoreRefusal},
        {root / "backups/corvane-backup-1/database.db", kStoreRefusal},
        {root / "backups/corvane-backup-1/manifest.json", kStoreRefusal},
        {root / "backups/older.zip", kStoreRefusal},
        {root / "backups/new-folder/out.zip", kStoreRefusal},
        {root / "free/link.json", "VALIDATION_FAILED path must not name a symbolic link"},
        {root / "free/folder", "VALIDATION_FAILED path must name a regular file"},
        {root / "free/", "VALIDATION_FAILED path must name a regular file"},
        {root / "free/..", "INVALID_EXPORT_PATH path must include a target file name"},
    };
    const corvane::ServiceStores known = stores();
    for (const Case& c : cases) {
        EXPECT_EQ(refusal_of([&] { corvane::open_write_target(c.path, known, "path", "failed to create"); }), c.refusal)
            << c.path;
    }
    // Checked after all the cases, so that a refusal which first truncated a file or made a folder
    // shows up here. The two folders with mode 0700 come from the accepted case
    // free/new/deeper/out.json: opening a target makes its missing parents.
    EXPECT_EQ(read_file_bytes(db()), "live database");
    EXPECT_EQ(read_file_bytes(db().native() + "-wal"), "live log");
    EXPECT_FALSE(fs::exists(db().native() + "-journal"));
    EXPECT_FALSE(fs::exists(root / "evidence/new"));
    EXPECT_FALSE(fs::exists(root / "backups/new-folder"));
    EXPECT_EQ(file_mode(root / "free/new"), 0700u);
    EXPECT_EQ(file_mode(root / "free/new/deeper"), 0700u);
}

TEST_F(StoresFixture, SideFilesOfADatabaseInAFolderOfItsOwnAreKnownByName) {
    fs::create_directories(base / "books");
    write_file_bytes(base / "books/acme.db", "acme");
    // No kept folders are given, so the refusals below can come only from the database path
    // itself. Three of the four names do not exist on disk and have to be recognised by their
    // text, while other.json in the same folder stays allowed.
    const corvane::ServiceStores known(corvane::ServiceStores::Places{base / "books/acme.db", {}, {}});
    for (const char* name : {"acme.db", "acme.db-wal", "acme.db-shm", "acme.db-journal"})
        EXPECT_EQ(refusal_of([&] { corvane::open_write_target(base / "books" / name, known, "path", "failed"); }),
                  kStoreRefusal)
            << name;
    EXPECT_EQ(refusal_of([&] { corvane::open_write_target(base / "books/other.json", known, "path", "failed"); }),
              std::nullopt);
}

TEST_F(StoresFixture, AReplacementIsPrivateAndTakesThePlaceOnlyOnCommit) {
    // Under 022 a file created with the usual 0666 would be 0644, so the 0600 expected below
    // cannot be a gift of the umask.
    const mode_t before = ::umask(022);
    const corvane::ServiceStores known = stores();
    {
        // The target is declared before the replacement built from it and so outlives it. The
        // block ends without a commit, and the destructor has to drop the partial text before the
        // old content is read.
        const corvane::WriteTarget target = corvane::open_write_target(root / "free/kept.txt", known, "path", "failed");
        corvane::ReplacementFile abandoned(target, "failed to create", "failed to write");
        std::fputs("partial", abandoned.stream());
    }
    EXPECT_EQ(read_file_bytes(root / "free/kept.txt"), "kept");
    {
        const corvane::WriteTarget target = corvane::open_write_target(root / "free/kept.txt", known, "path", "failed");
        corvane::ReplacementFile file(target, "failed to create", "failed to write");
        // Goes into the stream's buffer at first; the full text is expected under the final name
        // once commit returns.
        std::fputs("replaced", file.stream());
        file.commit();
    }
    ::umask(before);
    EXPECT_EQ(read_file_bytes(root / "free/kept.txt"), "replaced");
    EXPECT_EQ(file_mode(root / "free/kept.txt"), 0600u);
    // Nothing but what was there: no temporary file stays behind.
    int entries = 0;
    for (const auto& entry : fs::directory_iterator(root / "free")) {
        // rfind with position 0 tests for a prefix: it gives 0 when the name starts with
        // ".corvane-" and npos otherwise.
        EXPECT_EQ(entry.path().filename().native().rfind(".corvane-", 0), std::string::npos) << entry.path();
        ++entries;
    }
    // The four are folder, kept.txt, hard.db and link.json, all from SetUp; the replaced file
    // keeps its name and adds none.
    EXPECT_EQ(entries, 4);
}

TEST_F(StoresFixture, FolderSettingsMustBeFoldersOutsideTheStores) {
    // Mode 0500 lets the owner list and enter the folder but make nothing in it, which the
    // permission cases below rely on.
    fs::create_directories(base / "locked");
    ::chmod((base / "locked").c_str(), 0500);
    struct Case {
        fs::path folder;
        bool backup_folder_allowed;
        std::optional<std::string> refusal;
    };
    const std::string store = "VALIDATION_FAILED backup_directory must not name the live database or a folder the "
                              "service keeps its own files in";
    // The flag opens the backup folder itself and nothing else: its snapshots, a missing folder
    // below it and the kept folders stay refused with the flag set. The live database gets "must
    // be a folder" instead of the store message, so being a file is what decides there. A file in
    // the middle of a path, as in kept.txt/below, is answered the same way.
    const Case cases[] = {
        {root / "free/folder", false, std::nullopt},
        {root / "free/missing/deeper", false, std::nullopt},
        {root / "backups", true, std::nullopt},
        {root / "backups", false, store},
        {root / "backups/corvane-backup-1", true, store},
        {root / "backups/not-yet", true, store},
        {root / "evidence", true, store},
        {root / "evidence/missing", true, store},
        {base / "data-link", true, store},
        {root / "free/kept.txt", true, "VALIDATION_FAILED backup_directory must be a folder"},
        {db(), true, "VALIDATION_FAILED backup_directory must be a folder"},
        {root / "free/kept.txt/below", true, "VALIDATION_FAILED backup_directory must be a folder"},
        {std::string("/tmp\0x", 6), true, "VALIDATION_FAILED backup_directory must not contain NUL or control characters"},
    };
    const corvane::ServiceStores known = stores();
    for (const Case& c : cases)
        EXPECT_EQ(refusal_of([&] {
                      corvane::ensure_usable_folder(c.folder, known, "backup_directory", {.may_be_backup_folder = c.backup_folder_allowed});
                  }),
                  c.refusal)
            << c.folder;
    // Root is not held back by the mode bits, so the folder could be made and no refusal would
    // come.
    if (::geteuid() != 0) {
        EXPECT_EQ(refusal_of([&] { corvane::ensure_usable_folder(base / "locked/new", known, "backup_directory", {}); }),
                  "VALIDATION_FAILED backup_directory cannot be created: Permission denied");
        // A folder in use may be missing for a while: only saving it asks that it can be made.
        EXPECT_EQ(refusal_of([&] {
                      corvane::ensure_usable_folder(base / "locked/new", known, "backup_directory", {.must_be_creatable = false});
                  }),
                  std::nullopt);
    }
    ::chmod((base / "locked").c_str(), 0700);
    // free/missing/deeper was accepted above, yet nothing was made: this check only asks whether
    // the folder could be used.
    EXPECT_FALSE(fs::exists(root / "free/missing"));
}

// A named folder is opened once: what is made goes below the descriptor given, whatever the
// name leads to afterwards; a folder of the stores is refused through any link, what is made
// is private, and a folder that was there keeps its mode.
TEST_F(StoresFixture, ANamedFolderIsOpenedOnceAndKeptByItsDescriptor) {
    const corvane::ServiceStores known = stores();
    // Fixes everything but the folder and whether missing parts are made, so the cases below
    // differ in those two alone.
    auto open = [&](const fs::path& folder, bool make) {
        return corvane::open_named_folder(folder, known, "backup_directory", {.may_be_backup_folder = true}, make,
                                          "failed to create backup directory");
    };
    const std::string store = "VALIDATION_FAILED backup_directory must not name the live database or a folder the "
                              "service keeps its own files in";
    for (const fs::path& refused : {base / "data-link", root / "evidence/book", root / "backups/corvane-backup-1",
                                    root / "evidence/made-below"})
        EXPECT_EQ(refusal_of([&] { (void)open(refused, true); }), store) << refused;
    // The refusal has to come before the making, since the call above asked for missing folders to
    // be made.
    EXPECT_FALSE(fs::exists(root / "evidence/made-below"));

    // Missing and not to be made: nothing is made.
    const corvane::FileDescriptor missing = open(base / "team/new", false);
    // A missing folder is not an error here: the caller gets an invalid descriptor and has to test
    // it before use.
    EXPECT_FALSE(missing.valid());
    EXPECT_FALSE(fs::exists(base / "team"));

    fs::create_directory(base / "shared");
    ::chmod((base / "shared").c_str(), 02770);
    // Two levels are missing and both are made. On Linux a folder made below one with the
    // set-group-ID bit inherits that bit and would read 02700, so the 0700 expected for both shows
    // that the mode was set in full.
    const corvane::FileDescriptor made = open(base / "shared/new/deeper", true);
    ASSERT_TRUE(made.valid());
    struct stat status {};
    ASSERT_EQ(::stat((base / "shared").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 02770u) << "the folder that was there was changed";
    for (const char* inner : {"shared/new", "shared/new/deeper"}) {
        ASSERT_EQ(::stat((base / inner).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0700u) << inner;
    }

    // Swapped for a link into data/ after the open: a file made through the descriptor lands
    // in the folder that was checked.
    fs::rename(base / "shared/new/deeper", base / "checked");
    // The descriptor follows the folder to its new name "checked", while the old name now leads
    // into data/. Opening by name again is therefore refused at the end, although the first open
    // of the same name succeeded.
    fs::create_directory_symlink(root / "data", base / "shared/new/deeper");
    ASSERT_EQ(::mkdirat(made.get(), "snapshot", 0700), 0);
    EXPECT_TRUE(fs::is_directory(base / "checked/snapshot"));
    EXPECT_FALSE(fs::exists(root / "data/snapshot"));
    EXPECT_EQ(refusal_of([&] { (void)open(base / "shared/new/deeper", true); }), store);
}

TEST_F(StoresFixture, LooseModesAreNarrowedAndLinksLeftAlone) {
    ::chmod(db().c_str(), 0644);
    ::chmod((root / "data").c_str(), 0755);
    ::chmod((root / "free/kept.txt").c_str(), 0640);
    ::chmod((root / "logs").c_str(), 0700);
    // The call reports true for a link, a missing path and a folder that is already 0700, so true
    // means nothing was left to narrow and not that a mode was changed.
    for (const fs::path& path : {db(), root / "data", root / "logs", root / "free/link.json", root / "missing"})
        EXPECT_TRUE(corvane::tighten_private_mode(path)) << path;
    EXPECT_EQ(file_mode(db()), 0600u);
    EXPECT_EQ(file_mode(root / "data"), 0700u);
    EXPECT_EQ(file_mode(root / "logs"), 0700u);
    // link.json leads to this file; had the link been followed, the mode would be 0600.
    EXPECT_EQ(file_mode(root / "free/kept.txt"), 0640u);
}

}  // namespace
