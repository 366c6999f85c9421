/*
 * Pins how three environment variables become the runtime root, how a database path then becomes
 * its companion root, and how the backup and evidence folders hang below that. The functions under
 * test read the environment when called, so a test sets its variables through ScopedEnv first and
 * may change them between two calls. Most expectations are about the spelling of paths, and
 * folders such as /rt need not exist. The working directory is process-wide state too, and one
 * test changes it and puts it back.
 */
#include "state/runtime_dirs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "state/startup_error.h"
#include "state/test_env.h"

namespace corvane {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

// An empty optional stands for a variable that is not set, which is a different input from an
// empty string; the last two rows try both for HOME and expect the same error.
struct RootCase {
    const char* name;
    std::optional<std::string> runtime_dir;
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    std::string expected;  // the root, or the error message when `fails`
    bool fails = false;
};

TEST(RuntimeDirsTest, RuntimeRootFollowsTheEnvironment) {
    // The rows fix the precedence: the explicit root if anything valid is left after trimming,
    // then an absolute XDG folder plus /corvane, then HOME plus /.local/share/corvane. A root of
    // blanks and a tab trims to nothing, so HOME=/home/u decides.
    const RootCase cases[] = {
        {"explicit root, trimmed", "  /tmp/rt  ", "/xdg", "/home/u", "/tmp/rt"},
        {"unicode white space trimmed", "\u3000\t/tmp/rt\u00a0\u2028", std::nullopt, "/home/u", "/tmp/rt"},
        {"inner spaces kept", " /tmp/my rt ", std::nullopt, "/home/u", "/tmp/my rt"},
        {"relative root stays relative", "rel/rt", std::nullopt, "/home/u", "rel/rt"},
        {"blank root ignored", " \t ", std::nullopt, "/home/u", "/home/u/.local/share/corvane"},
        {"invalid UTF-8 root ignored", "/tmp/\xff", std::nullopt, "/home/u", "/home/u/.local/share/corvane"},
        {"absolute XDG data home", std::nullopt, "/xdg/data", "/home/u", "/xdg/data/corvane"},
        {"XDG without HOME", std::nullopt, "/xdg/data", std::nullopt, "/xdg/data/corvane"},
        {"relative XDG ignored", std::nullopt, "xdg/data", "/home/u", "/home/u/.local/share/corvane"},
        {"HOME used untrimmed", std::nullopt, std::nullopt, " /home/u", " /home/u/.local/share/corvane"},
        {"no HOME", std::nullopt, std::nullopt, std::nullopt, "failed to resolve HOME for default runtime directory",
         true},
        {"empty HOME", std::nullopt, "", "", "failed to resolve HOME for default runtime directory", true},
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        // All three variables are given in every row, so a value from the developer's shell or an
        // earlier row cannot decide the result.
        env.set("CORVANE_RUNTIME_DIR", c.runtime_dir).set("XDG_DATA_HOME", c.xdg_data_home).set("HOME", c.home);
        if (c.fails) {
            try {
                resolve_runtime_root_dir();
                ADD_FAILURE() << c.name << ": resolved";
            } catch (const StartupError& e) {
                EXPECT_EQ(e.description(), c.expected) << c.name;
            }
        } else {
            // Compared as text, because path equality would also accept another spelling, such as
            // /tmp//rt for /tmp/rt.
            EXPECT_EQ(resolve_runtime_root_dir().string(), c.expected) << c.name;
        }
    }
}

TEST(RuntimeDirsTest, CompanionRootComparesFoldersWithoutTouchingTheDisk) {
    struct Case {
        std::string db_path;
        std::string expected;
    };
    // A database directly in the root's data folder gets the root itself; any other gets a sibling
    // named after its stem. Repeated slashes and single dots drop out of the comparison, so
    // /rt//data/./other.db still matches /rt. A stem that is blank after trimming, or invalid
    // UTF-8, becomes corvane.
    const Case cases[] = {
        {"/rt/data/corvane.db", "/rt"},
        {"/rt/data/other.db", "/rt"},
        {"/rt//data/./other.db", "/rt"},
        {"/rt/data/sub/x.db", "/rt/data/sub/x.runtime"},
        {"/rt/x/../data/a.db", "/rt/x/../data/a.runtime"},  // ".." is not resolved
        {"/rt/Data/a.db", "/rt/Data/a.runtime"},           // no case folding
        {"/srv/books/acme.db", "/srv/books/acme.runtime"},
        {"acme.db", "acme.runtime"},
        {"./acme.db", "acme.runtime"},
        {"/acme.db", "/acme.runtime"},
        {"/x/books.tar.db", "/x/books.tar.runtime"},
        {"/x/books", "/x/books.runtime"},
        {"/x/.db", "/x/.db.runtime"},
        {"/x/books.", "/x/books.runtime"},
        {"/x/   .db", "/x/corvane.runtime"},
        {"/x/ books\u00a0.db", "/x/books.runtime"},
        {"/x/\xff.db", "/x/corvane.runtime"},
        {"/x/data/", "/x/data.runtime"},
        {"/x/y/..", "/x/y/corvane.runtime"},
    };
    ScopedEnv env;
    env.set("CORVANE_RUNTIME_DIR", "/rt");
    for (const auto& c : cases) {
        EXPECT_EQ(companion_root_for(c.db_path).string(), c.expected) << c.db_path;
    }
}

// The root comes back in its own trimmed spelling, ./rt, even when the database path is written
// without the dot. A relative root never matches an absolute path, since the working directory is
// not joined to either.
TEST(RuntimeDirsTest, CompanionRootOfARelativeRuntimeRoot) {
    ScopedEnv env;
    env.set("CORVANE_RUNTIME_DIR", " ./rt ");
    EXPECT_EQ(companion_root_for("rt/data/a.db").string(), "./rt");
    EXPECT_EQ(companion_root_for("./rt/data/a.db").string(), "./rt");
    EXPECT_EQ(companion_root_for("/rt/data/a.db").string(), "/rt/data/a.runtime");
}

TEST(RuntimeDirsTest, PathWithoutParentUsesTheWorkingDirectory) {
    ScopedEnv env;
    env.set("CORVANE_RUNTIME_DIR", "/rt");
    auto cwd = fs::current_path();
    // Unlike acme.db, whose result stays relative, these paths hold no file name to build on, so
    // the result is absolute.
    EXPECT_EQ(companion_root_for(""), cwd / "corvane.runtime");
    EXPECT_EQ(companion_root_for("/"), cwd / "corvane.runtime");
}

TEST(RuntimeDirsTest, UnreadableWorkingDirectoryFailsOnlyWithoutParent) {
    ScopedEnv env;
    env.set("CORVANE_RUNTIME_DIR", "/rt");
    // Read before the move, because the working directory can no longer be resolved once its
    // folder is removed.
    auto saved = fs::current_path();
    TempDir dir;
    auto gone = dir.path() / "gone";
    fs::create_directory(gone);
    ASSERT_EQ(::chdir(gone.c_str()), 0);
    fs::remove(gone);

    // Stays empty if nothing is thrown, which makes the later comparison fail.
    std::optional<std::string> message;
    try {
        companion_root_for("");
    } catch (const StartupError& e) {
        message = e.message();
    }
    auto relative = companion_root_for("books.db");
    // Restored before the checks, so that later tests do not run in a removed folder.
    ASSERT_EQ(::chdir(saved.c_str()), 0);

    EXPECT_EQ(message, "failed to resolve companion runtime directory");
    EXPECT_EQ(relative.string(), "books.runtime");
}

TEST(RuntimeDirsTest, CompanionRootPassesOnTheRootError) {
    ScopedEnv env;
    env.unset("CORVANE_RUNTIME_DIR").unset("XDG_DATA_HOME").unset("HOME");
    // The root is needed for the comparison even though this database lies outside any data
    // folder, so its error reaches the caller.
    EXPECT_THROW(companion_root_for("/srv/books/acme.db"), StartupError);
}

TEST(RuntimeDirsTest, DerivedFoldersAndTheBackupOverride) {
    ScopedEnv env;
    env.set("CORVANE_RUNTIME_DIR", "/rt").unset("CORVANE_BACKUP_DIR");
    EXPECT_EQ(explicit_backup_dir_override(), std::nullopt);
    EXPECT_EQ(resolve_backup_dir_for("/srv/books/acme.db"), "/srv/books/acme.runtime/backups");
    EXPECT_EQ(resolve_evidence_dir_for("/srv/books/acme.db"), "/srv/books/acme.runtime/evidence");
    EXPECT_EQ(resolve_migration_backup_dir_for("/rt/data/corvane.db"), "/rt/migration-backups");
    EXPECT_EQ(resolve_backup_dir_for("/rt/data/corvane.db"), "/rt/backups");

    // Blanks count as no override.
    env.set("CORVANE_BACKUP_DIR", "   ");
    EXPECT_EQ(explicit_backup_dir_override(), std::nullopt);

    env.set("CORVANE_BACKUP_DIR", "  /mnt/backups ");
    EXPECT_EQ(explicit_backup_dir_override(), fs::path("/mnt/backups"));
    // The override is used as it stands, with no backups folder or database name added.
    EXPECT_EQ(resolve_backup_dir_for("/srv/books/acme.db"), "/mnt/backups");
    // The override does not need the companion root, so it works without a runtime root.
    env.unset("CORVANE_RUNTIME_DIR").unset("XDG_DATA_HOME").unset("HOME");
    EXPECT_EQ(resolve_backup_dir_for("/srv/books/acme.db"), "/mnt/backups");
}

TEST(RuntimeDirsTest, TrimmingAndValidation) {
    EXPECT_EQ(trim_unicode_white_space("\u2003 a b \u3000"), "a b");
    EXPECT_EQ(trim_unicode_white_space("\u200b"), "\u200b");  // zero width space is not white space
    EXPECT_EQ(trim_unicode_white_space("  "), "");
    EXPECT_TRUE(is_valid_utf8("caf\u00e9 \U0001F600"));
    EXPECT_FALSE(is_valid_utf8("\xc3"));            // truncated
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));        // overlong
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));    // surrogate
    // These bytes would decode to 0x110000, one past the last code point.
    EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // beyond U+10FFFF
}

}  // namespace
}  // namespace corvane
