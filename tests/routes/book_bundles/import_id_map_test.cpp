// The import's ids in their working file: a repeat within a table is refused, an id that
// several tables give maps to the one given last while each row keeps its own, and a new id
// leads back to the bundle's.
#include "routes/book_bundles/import_id_map.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "error/api_error.h"
#include "support/test_server.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

TEST(ImportIdMap, RepeatsSharedIdsAndTheWayBack) {
    const testing::TempDir temp;
    const fs::path file = temp.path() / "ids.db";
    ImportIdMap map(file);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    EXPECT_TRUE(map.give(-1, "book", "new-book"));
    EXPECT_TRUE(map.give(3, "doc", "new-entry"));
    EXPECT_TRUE(map.give(3, "other", "new-other"));
    EXPECT_FALSE(map.give(3, "doc", "again"));       // the same table twice
    EXPECT_TRUE(map.give(7, "doc", "new-invoice"));  // a later table gives it again
    map.add_if_missing("company", "new-company");
    map.add_if_missing("doc", "never");
    map.finish();

    const auto reader = map.reader();
    EXPECT_EQ(reader->find("doc"), "new-invoice");
    EXPECT_EQ(reader->find("company"), "new-company");
    EXPECT_EQ(reader->find("book"), "new-book");
    EXPECT_EQ(reader->find("missing"), std::nullopt);
    EXPECT_EQ(reader->find("doc"), "new-invoice");  // answered again, from memory
    EXPECT_EQ(reader->own_id(3, "doc"), "new-entry");
    EXPECT_EQ(reader->own_id(7, "doc"), "new-invoice");
    EXPECT_EQ(reader->own_id(3, "other"), "new-other");
    EXPECT_THROW(reader->own_id(5, "other"), ApiError);
    EXPECT_EQ(map.old_of("new-entry"), "doc");
    EXPECT_EQ(map.old_of("new-invoice"), "doc");
    EXPECT_EQ(map.old_of("nothing"), std::nullopt);
}

}  // namespace
}  // namespace corvane
