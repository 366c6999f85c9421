// The descriptor walk in process: copies and removals that never pass through a link, even
// one swapped in between the listing and the opening, and that make private files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "files/folder_walk.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

using corvane::FolderWalkError;
using corvane::LinkRule;
namespace fs = std::filesystem;

namespace {

// Planted only in outside/secret.txt, while the source files hold other text, so finding it below
// a copy means a link was followed.
const std::string kForeign = "FOREIGN-BYTES";

using corvane::testing::write_file_bytes;
using corvane::testing::read_file_bytes;

// No database of the service's: nothing below is one of its files.
const corvane::ServiceStores& no_stores() {
    // Built on the first call and kept until the process ends, so the reference handed out stays
    // valid.
    static const corvane::ServiceStores stores = corvane::ServiceStores::of_database("/nonexistent/corvane.db");
    return stores;
}

// A missing root counts as holding nothing, because a refused copy may leave no folder at all. The
// iterator does not descend into linked folders by default, and the link test comes before
// is_regular_file, which would follow a link and count the original outside the copy.
bool holds_foreign_bytes(const fs::path& root) {
    if (!fs::exists(root)) return false;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (!entry.is_symlink() && entry.is_regular_file() && read_file_bytes(entry.path()).find(kForeign) != std::string::npos)
            return true;
    return false;
}

// Members are initialised in the order they stand in: folder, then dir, which refers to its path,
// then the two paths built from dir. Moving folder below them would make them read an object that
// does not exist yet.
struct Tree {
    const corvane::testing::TempDir folder;
    const fs::path& dir = folder.path();
    fs::path source = dir / "source";
    fs::path outside = dir / "outside";
    Tree() {
        write_file_bytes(source / "a.txt", "alpha");
        write_file_bytes(source / "sub" / "b.txt", "beta");
        write_file_bytes(source / "sub" / "deeper" / "c.txt", "gamma");
        write_file_bytes(outside / "secret.txt", kForeign);
    }
};

TEST(FolderWalk, CopiesATreeIntoPrivateFilesAndFoldersWhateverTheUmask) {
    Tree tree;
    // With 022 a file asked for as 0666 comes out as 0644 and a folder asked for as 0777 as 0755,
    // so the mode checks below catch a copy that leaves privacy to the umask.
    const mode_t saved = ::umask(022);
    const corvane::TreeTotals totals = corvane::copy_tree(tree.source, tree.dir / "copy", LinkRule::refuse, no_stores());
    ::umask(saved);
    EXPECT_EQ(totals.files, 3u);
    EXPECT_EQ(totals.bytes, 5u + 4u + 5u);
    EXPECT_EQ(read_file_bytes(tree.dir / "copy" / "sub" / "deeper" / "c.txt"), "gamma");
    struct stat status {};
    ASSERT_EQ(::stat((tree.dir / "copy").c_str(), &status), 0);
    // The top folder is checked on its own, since the iteration below yields what is inside it and
    // not the folder itself.
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    for (const auto& entry : fs::recursive_directory_iterator(tree.dir / "copy")) {
        ASSERT_EQ(::lstat(entry.path().c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, S_ISDIR(status.st_mode) ? 0700u : 0600u) << entry.path();
    }
    // The destination is always new: a folder already there is never written into.
    EXPECT_THROW(corvane::copy_tree(tree.source, tree.dir / "copy", LinkRule::refuse, no_stores()), FolderWalkError);
}

TEST(FolderWalk, LinksAreRefusedOrSkippedAndNeverFollowed) {
    Tree tree;
    fs::create_symlink(tree.outside / "secret.txt", tree.source / "sub" / "link.txt");
    fs::create_directory_symlink(tree.outside, tree.source / "folder-link");
    try {
        corvane::copy_tree(tree.source, tree.dir / "refused", LinkRule::refuse, no_stores());
        ADD_FAILURE() << "a link was copied";
    } catch (const FolderWalkError& e) {
        EXPECT_EQ(e.kind(), FolderWalkError::Kind::link);
    }
    const corvane::TreeTotals totals = corvane::copy_tree(tree.source, tree.dir / "skipped", LinkRule::skip, no_stores());
    EXPECT_EQ(totals.files, 3u);
    EXPECT_FALSE(holds_foreign_bytes(tree.dir / "skipped"));
    // exists() follows links and the target is there, so a link recreated in the copy would be
    // found too, not just a copied folder.
    EXPECT_FALSE(fs::exists(tree.dir / "skipped" / "folder-link"));

    // The root itself a link.
    fs::create_directory_symlink(tree.outside, tree.dir / "root-link");
    // LinkRule::skip covers entries met below the root; a root that is a link still throws.
    EXPECT_THROW(corvane::copy_tree(tree.dir / "root-link", tree.dir / "other", LinkRule::skip, no_stores()), FolderWalkError);
}

// A hard link to a database's log or index below the tree is that file: closing a descriptor
// of it would drop SQLite's locks on it. It is refused unopened, and the copy goes with it.
TEST(FolderWalk, AFileOfTheLiveDatabaseIsRefusedUnopened) {
    for (const char* side : {"", "-wal", "-shm", "-owner"}) {
        SCOPED_TRACE(std::string("corvane.db") + side);
        Tree tree;
        const fs::path live = tree.outside / "corvane.db";
        write_file_bytes(live, "database");
        // With an empty side the name is the database itself, and this write would replace its
        // content.
        if (*side) write_file_bytes(live.string() + side, "side");
        // scan.pdf shares the inode of the live file but nothing of its name, so the match cannot
        // rest on names.
        fs::create_hard_link(live.string() + side, tree.source / "sub" / "scan.pdf");
        const corvane::ServiceStores stores = corvane::ServiceStores::of_database(live);
        try {
            corvane::copy_tree(tree.source, tree.dir / "copy", LinkRule::skip, stores);
            ADD_FAILURE() << "a file of the live database was copied";
        } catch (const FolderWalkError& e) {
            EXPECT_EQ(e.kind(), FolderWalkError::Kind::live);
        }
        EXPECT_FALSE(fs::exists(tree.dir / "copy"));
        // Any other file of the tree is copied as before.
        fs::remove(tree.source / "sub" / "scan.pdf");
        // The same destination can be used again because the failed attempt left none behind.
        EXPECT_EQ(corvane::copy_tree(tree.source, tree.dir / "copy", LinkRule::skip, stores).files, 3u);
    }
}

TEST(FolderWalk, AFolderSwappedForALinkBeforeItIsOpenedIsNotEntered) {
    for (LinkRule rule : {LinkRule::refuse, LinkRule::skip}) {
        Tree tree;
        const fs::path copy = tree.dir / "copy";
        // Between the listing of "source" and the opening of "sub", "sub" becomes a link.
        auto swap = [&](int, const std::string& name) {
            if (name != "sub") return;
            fs::rename(tree.source / "sub", tree.dir / "sub-aside");
            fs::create_directory_symlink(tree.outside, tree.source / "sub");
        };
        try {
            corvane::copy_tree(tree.source, copy, rule, no_stores(), swap);
            // Returning is right for skip alone; under refuse this line fails the test, and the
            // catch below mirrors it.
            EXPECT_EQ(rule, LinkRule::skip);
        } catch (const FolderWalkError& e) {
            EXPECT_EQ(rule, LinkRule::refuse);
            EXPECT_EQ(e.kind(), FolderWalkError::Kind::link);
        }
        EXPECT_FALSE(holds_foreign_bytes(copy));
    }
}

TEST(FolderWalk, ACopyRacingAFlippingFolderNeverHoldsAForeignByte) {
    Tree tree;
    fs::create_directory_symlink(tree.outside, tree.dir / "swap");
    // Declared after tree, so it is destroyed first: the jthread destructor requests the stop and
    // joins before the paths it uses go away, also when an ASSERT leaves the test early.
    std::jthread flipper([&](std::stop_token stop) {
        while (!stop.stop_requested())
            ::renameat2(AT_FDCWD, (tree.source / "sub").c_str(), AT_FDCWD, (tree.dir / "swap").c_str(), RENAME_EXCHANGE);
    });
    for (int i = 0; i < 300; ++i) {
        const fs::path copy = tree.dir / ("copy-" + std::to_string(i));
        try {
            corvane::copy_tree(tree.source, copy, LinkRule::refuse, no_stores());
        } catch (const FolderWalkError& e) {
            // The exchange swaps both names in one step, so "sub" exists at each moment and an
            // error about a missing entry has no excuse here.
            EXPECT_EQ(e.kind(), FolderWalkError::Kind::link) << e.describe();
        }
        ASSERT_FALSE(holds_foreign_bytes(copy)) << copy;
        // A refused copy may leave no folder, and remove_tree throws when there is nothing to
        // remove.
        if (fs::exists(copy)) corvane::remove_tree(copy);
    }
}

TEST(FolderWalk, RemovingATreeTakesLinksAwayAsLinks) {
    Tree tree;
    fs::create_symlink(tree.outside / "secret.txt", tree.source / "sub" / "link.txt");
    fs::create_directory_symlink(tree.outside, tree.source / "folder-link");
    // Opening a pipe for reading blocks until a writer comes, so a removal that opened its entries
    // that way would hang here.
    ASSERT_EQ(::mkfifo((tree.source / "pipe").c_str(), 0600), 0);
    corvane::remove_tree(tree.source);
    // symlink_status looks at the name itself; a plain exists() would also say false for a link
    // left behind with its target gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree.source)));
    EXPECT_EQ(read_file_bytes(tree.outside / "secret.txt"), kForeign);

    // A folder that is itself a link goes as the link.
    fs::create_directory_symlink(tree.outside, tree.dir / "link");
    corvane::remove_tree(tree.dir / "link");
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree.dir / "link")));
    EXPECT_TRUE(fs::exists(tree.outside / "secret.txt"));
    try {
        corvane::remove_tree(tree.dir / "missing");
        ADD_FAILURE() << "nothing was there to remove";
    } catch (const FolderWalkError& e) {
        EXPECT_EQ(e.error(), ENOENT);
    }
}

}  // namespace
