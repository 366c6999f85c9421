// The runtime folders as the service holds them, in process: what is taken in the place of a
// folder held, and that reads and writes reach the folder held, never what stands at its
// path. What a start refuses is tried on the binary (runtime_folders_e2e_test.cpp).
#include "state/runtime_folders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "db/sqlite.h"
#include "error/api_error.h"
#include "routes/backups/backup_snapshot.h"
#include "state/app_state.h"
#include "state/test_env.h"
#include "support/tmpfs_mount.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TmpfsMount;

constexpr uid_t kNobody = 65534;

class HeldRuntimeFolders : public ::testing::Test {
protected:
    HeldRuntimeFolders() {
        env.set("CORVANE_RUNTIME_DIR", root.string())
            .unset("CORVANE_BACKUP_DIR")
            .unset("CORVANE_DB_PATH")
            .set("CORVANE_BOOTSTRAP_TOKEN", "held-folders-token");
    }
    std::shared_ptr<RuntimeFolders> start() { return RuntimeFolders::open_at_start(db_path(), true); }
    std::string db_path() const { return (root / "data" / "corvane.db").string(); }
    TempDir dir;
    fs::path root = dir.path() / "rt";
    ScopedEnv env;
};

FileIdentity identity_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return FileIdentity::of(status);
}

FileIdentity identity_of(int fd) {
    struct stat status {};
    EXPECT_EQ(::fstat(fd, &status), 0);
    return FileIdentity::of(status);
}

struct Shape {
    const char* name;
    std::function<void(const fs::path&)> make;  // makes the folder found at the path
    bool taken;
    bool needs_root;
};

void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name; }

void private_folder(const fs::path& path) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
}

class FolderFoundInPlace : public HeldRuntimeFolders, public ::testing::WithParamInterface<Shape> {};

// A user removes backups/ and makes it again: only an empty private folder of the service's
// user is taken, whatever the rest of what stands there.
TEST_P(FolderFoundInPlace, IsJudgedByWhatItIs) {
    const Shape& shape = GetParam();
    if (shape.needs_root && ::geteuid() != 0) GTEST_SKIP() << "giving a folder another owner needs root";
    const auto folders = start();
    const fs::path backups = root / "backups";
    fs::remove_all(backups);
    shape.make(backups);

    if (shape.taken) {
        const HeldFolder held = folders->hold(RuntimeFolder::backups);
        EXPECT_EQ(identity_of(held.fd()), identity_of(backups));
        EXPECT_TRUE(folders->problems().empty());
        return;
    }
    try {
        folders->hold(RuntimeFolder::backups);
        ADD_FAILURE() << "taken";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.status(), 500);
        EXPECT_NE(e.message().find("the runtime folder " + backups.string() +
                                   " is no longer the folder the service started with"),
                  std::string::npos)
            << e.message();
    }
    ASSERT_EQ(folders->problems().size(), 1u);
    EXPECT_EQ(folders->problems()[0].folder, "backups");
    // The others are written into as before.
    EXPECT_NO_THROW(folders->hold(RuntimeFolder::evidence));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, FolderFoundInPlace,
    ::testing::Values(
        Shape{"EmptyAndPrivate", private_folder, true, false},
        Shape{"OpenToOthers", [](const fs::path& p) { private_folder(p); ::chmod(p.c_str(), 0755); }, false, false},
        Shape{"OpenToItsGroup", [](const fs::path& p) { private_folder(p); ::chmod(p.c_str(), 0770); }, false, false},
        Shape{"Setgid", [](const fs::path& p) { private_folder(p); ::chmod(p.c_str(), 02700); }, false, false},
        Shape{"Sticky", [](const fs::path& p) { private_folder(p); ::chmod(p.c_str(), 01700); }, false, false},
        Shape{"HoldingAHiddenFile", [](const fs::path& p) { private_folder(p); std::ofstream(p / ".x") << "x"; }, false,
              false},
        Shape{"HoldingAFifo", [](const fs::path& p) { private_folder(p); ::mkfifo((p / "pipe").c_str(), 0600); }, false,
              false},
        Shape{"HoldingAFolder", [](const fs::path& p) { private_folder(p); private_folder(p / "inner"); }, false, false},
        Shape{"OfAnotherUser", [](const fs::path& p) { private_folder(p); (void)::chown(p.c_str(), kNobody, kNobody); },
              false, true},
        // A link is never taken, whatever it leads to.
        Shape{"ALinkToAnEmptyPrivateFolder",
              [](const fs::path& p) {
                  private_folder(p.string() + ".elsewhere");
                  fs::create_directory_symlink(p.string() + ".elsewhere", p);
              },
              false, false}),
    [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

TEST_F(HeldRuntimeFolders, AFolderSwappedForALinkIsNeverReachedThroughIt) {
    const auto folders = start();
    const fs::path evidence = root / "evidence";
    const fs::path outside = dir.path() / "outside";
    private_folder(outside);
    const HeldFolder before = folders->hold(RuntimeFolder::evidence);
    fs::rename(evidence, root / "evidence.away");
    fs::create_directory_symlink(outside, evidence);

    // A write is refused; a read, and a write already under way, reach the folder held.
    EXPECT_THROW(folders->hold(RuntimeFolder::evidence), ApiError);
    const std::optional<HeldFolder> read = folders->hold_for_reading(RuntimeFolder::evidence);
    ASSERT_TRUE(read);
    EXPECT_EQ(identity_of(read->fd()), identity_of(root / "evidence.away"));
    const int file = ::openat(before.fd(), "written", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ::close(file);
    EXPECT_TRUE(fs::exists(root / "evidence.away" / "written"));
    EXPECT_TRUE(fs::is_empty(outside));

    // Put back, it is the service's again.
    fs::remove(evidence);
    fs::rename(root / "evidence.away", evidence);
    EXPECT_NO_THROW(folders->hold(RuntimeFolder::evidence));
    EXPECT_TRUE(folders->problems().empty());
}

TEST_F(HeldRuntimeFolders, OneRemovedIsMadeAgainPrivateAndHeld) {
    const auto folders = start();
    fs::remove_all(root / "imports");
    const HeldFolder held = folders->hold(RuntimeFolder::imports);
    EXPECT_EQ(identity_of(held.fd()), identity_of(root / "imports"));
    EXPECT_EQ(fs::status(root / "imports").permissions(), fs::perms::owner_all);
    // Gone for a reader: nothing there to read.
    fs::remove_all(root / "imports");
    EXPECT_FALSE(folders->hold_for_reading(RuntimeFolder::imports));
}

TEST_F(HeldRuntimeFolders, ALinkSetUpBeforeTheStartToAFolderOfTheUserIsHeldThroughIt) {
    const fs::path disk = dir.path() / "disk";
    private_folder(root.string());
    private_folder(disk);
    fs::create_directory_symlink(disk, root / "backups");
    const auto folders = start();
    const HeldFolder held = folders->hold(RuntimeFolder::backups);
    EXPECT_EQ(identity_of(held.fd()), identity_of(disk));
    EXPECT_TRUE(held.through_link());

    // Led elsewhere, it is not the folder held.
    const fs::path other = dir.path() / "other";
    private_folder(other);
    fs::remove(root / "backups");
    fs::create_directory_symlink(other, root / "backups");
    EXPECT_THROW(folders->hold(RuntimeFolder::backups), ApiError);
}

// SQLite takes only paths: the one through a held folder's descriptor reaches that folder
// even once no path leads there (its file system detached), where SQLite's own resolution
// of the link would name a place that is not it.
TEST_F(HeldRuntimeFolders, ASQLiteCopyThroughTheDescriptorReachesAFolderWithNoPathLeft) {
    TmpfsMount disk(dir.path() / "disk", "16m");
    if (!disk.error().empty()) GTEST_SKIP() << "no tmpfs could be mounted here: " << disk.error();
    auto state = AppState::create_at_path(db_path(), true);
    state->connection()->exec("CREATE TABLE kept(x); INSERT INTO kept VALUES ('row');");
    private_folder(dir.path() / "disk" / "held");
    const HeldFolder held = HeldFolder::open_path(dir.path() / "disk" / "held", false);
    ASSERT_TRUE(held.valid());
    ASSERT_TRUE(disk.unmount());

    db::copy_database_into(*state->connection(), held.path_through("copy.db"));
    struct stat status {};
    ASSERT_EQ(::fstatat(held.fd(), "copy.db", &status, AT_SYMLINK_NOFOLLOW), 0);
    db::Connection copy(held.path_through("copy.db"), db::Connection::Open::existing);
    EXPECT_EQ(copy.query_text("SELECT x FROM kept"), "row");
}

// A snapshot whose database copy runs out of room, in the file copy and again in SQLite's
// online copy through the folder's descriptor, leaves no partial folder behind.
TEST_F(HeldRuntimeFolders, ASnapshotThatRunsOutOfRoomRemovesItsPartialFolderBeforeItFails) {
    TmpfsMount disk(root / "backups", "1m");
    if (!disk.error().empty()) GTEST_SKIP() << "no tmpfs could be mounted here: " << disk.error();
    auto state = AppState::create_at_path(db_path(), true);
    {
        auto conn = state->connection();
        conn->exec("CREATE TABLE filler(x BLOB)");
        for (int i = 0; i < 300; ++i) conn->exec("INSERT INTO filler VALUES (randomblob(8000))");
    }
    auto conn = state->connection();
    try {
        take_backup_snapshot(*state, *conn, root / "backups", "corvane-backup");
        ADD_FAILURE() << "a snapshot larger than its folder's room was written";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.status(), 500);
        EXPECT_NE(e.message().find("failed to copy database into backup bundle"), std::string::npos) << e.message();
    }
    EXPECT_TRUE(fs::is_empty(root / "backups"));
}

}  // namespace
}  // namespace corvane
