// A book's export carries every evidence file the book registers in the service's evidence
// folder, or refuses naming the attachment: what stands in a file's place that is not a
// regular file of that folder (a link, a file of the live database, a pipe, a folder, or a
// book folder that is a link) is never left out silently nor read. A file that is gone is
// left out with a warning, as before.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "crypto/crypto.h"
#include "routes/backups/backup_server.h"
#include "support/temp_dir.h"

namespace corvane::export_evidence_e2e_test {

using nlohmann::json;
using testing::BackupServer;
using testing::ClientResponse;
using testing::TempDir;
namespace fs = std::filesystem;

struct Shape {
    const char* what;
    // Puts something in place of the attachment's file (given the runtime root).
    std::function<void(const fs::path& file, const fs::path& root)> make;
    const char* refusal;  // after "the evidence file of attachment {id} "
    // The backup of the same state refuses it too, with this message; "" when it copies it.
    const char* backup_refusal;
};

TEST(BookExportEvidence, WhatIsNotARegularFileOfTheEvidenceFolderIsRefusedNamingItsAttachment) {
    BackupServer server;
    TempDir temp;
    const fs::path root = server.root();
    const std::string company = server.create_company("Export Evidence Co");
    const ClientResponse book =
        server.call("POST", "/v1/books", {{"company_id", company}, {"code", "EVX"}, {"name", "Evidence"}});
    ASSERT_EQ(book.status, 201) << book.body;
    const std::string book_id = json::parse(book.body)["id"];
    const std::string bytes = "the receipt";
    const ClientResponse attached = server.call("POST", "/v1/books/" + book_id + "/attachments",
                                                {{"content_base64", crypto::base64_encode(bytes)},
                                                 {"sha256", crypto::sha256_hex(bytes)},
                                                 {"name", "receipt.pdf"}});
    ASSERT_EQ(attached.status, 201) << attached.body;
    const std::string id = json::parse(attached.body)["id"];
    const fs::path folder = root / "evidence" / book_id;
    const fs::path file = folder / (id + ".pdf");
    std::ofstream(temp.path() / "outside.pdf") << "someone else's";
    auto export_book = [&] {
        return server.call("POST", "/api/admin/export-book",
                           {{"book_id", book_id}, {"path", (temp.path() / (crypto::uuid_v4() + ".zip")).string()}});
    };
    const ClientResponse whole = export_book();
    ASSERT_EQ(whole.status, 200) << whole.body;
    EXPECT_EQ(json::parse(whole.body)["attachment_file_count"], 1);

    const Shape shapes[] = {
        {"a link to a file outside",
         [&](const fs::path& f, const fs::path&) { fs::create_symlink(temp.path() / "outside.pdf", f); },
         "is a symbolic link, which is not allowed", "backup content contains symbolic links, which are not allowed"},
        {"a hard link to the live shared-memory index",
         [](const fs::path& f, const fs::path& r) { fs::create_hard_link(r / "data" / "corvane.db-shm", f); },
         "is a file of the live database, which is never read",
         "backup content holds a file of the live database, which is never read as a backup"},
        {"a pipe", [](const fs::path& f, const fs::path&) { ::mkfifo(f.c_str(), 0600); }, "is not a regular file", ""},
        {"a folder", [](const fs::path& f, const fs::path&) { fs::create_directory(f); }, "is not a regular file", ""},
    };
    const fs::path kept = temp.path() / "kept.pdf";
    fs::rename(file, kept);
    for (const Shape& shape : shapes) {
        shape.make(file, root);
        const ClientResponse refused = export_book();
        EXPECT_EQ(refused.status, 400) << shape.what << ": " << refused.body;
        const json error = json::parse(refused.body)["error"];
        EXPECT_EQ(error["code"], "INVALID_EVIDENCE") << shape.what;
        EXPECT_EQ(error["message"], "the evidence file of attachment " + id + " " + shape.refusal) << shape.what;
        EXPECT_EQ(error["details"][0]["field_path"], "book_id") << shape.what;
        const ClientResponse backup = server.call("POST", "/api/admin/backup", json::object());
        if (*shape.backup_refusal) {
            EXPECT_EQ(backup.status, 400) << shape.what << ": " << backup.body;
            EXPECT_EQ(json::parse(backup.body)["error"]["message"], shape.backup_refusal) << shape.what;
        } else {
            EXPECT_EQ(backup.status, 200) << shape.what << ": " << backup.body;
        }
        fs::remove(file);
    }
    std::string outside;
    std::getline(std::ifstream(temp.path() / "outside.pdf"), outside);
    EXPECT_EQ(outside, "someone else's");

    // The book's whole folder a link: none of its files are the evidence folder's.
    fs::rename(folder, temp.path() / "book-folder");
    fs::create_directory_symlink(temp.path() / "book-folder", folder);
    const ClientResponse linked = export_book();
    EXPECT_EQ(linked.status, 400) << linked.body;
    EXPECT_EQ(json::parse(linked.body)["error"]["message"],
              "the evidence file of attachment " + id + " lies in a book folder that is a symbolic link or no folder");
    fs::remove(folder);
    fs::rename(temp.path() / "book-folder", folder);

    // Gone: left out, and said so in the log.
    const ClientResponse without = export_book();
    ASSERT_EQ(without.status, 200) << without.body;
    EXPECT_EQ(json::parse(without.body)["attachment_file_count"], 0);
    EXPECT_NE(server.server().output().find("the file of attachment " + id + " is missing"), std::string::npos);

    fs::rename(kept, file);
    const ClientResponse again = export_book();
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(json::parse(again.body)["attachment_file_count"], 1);
}

}  // namespace corvane::export_evidence_e2e_test
