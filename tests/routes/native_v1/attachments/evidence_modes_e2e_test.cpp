// Evidence files are the service's alone: whatever the umask it was started under, every
// file it writes under evidence/ is 0600 and every folder 0700, and a start narrows what an
// older start or another program left open.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "crypto/crypto.h"
#include "routes/backups/backup_server.h"
#include "support/file_bytes.h"

namespace corvane::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The umask for the servers a test starts, given back when the test ends.
class OpenUmask {
public:
    // Files opened with 0666 come out as 0644 under this mask, and folders made with 0777 as 0755.
    // Private modes under it can therefore only come from the service narrowing them itself.
    OpenUmask() : saved_(::umask(022)) {}
    ~OpenUmask() { ::umask(saved_); }

private:
    mode_t saved_;
};

// A wrong status is recorded with EXPECT because ASSERT can't be used in a function that returns a
// value, so the body is still parsed after a failure.
json registered(BackupServer& server, const std::string& book_id, const json& body) {
    const ClientResponse answer = server.call("POST", "/v1/books/" + book_id + "/attachments", body);
    EXPECT_EQ(answer.status, 201) << answer.body;
    return json::parse(answer.body);
}

TEST(EvidenceModes, EveryEvidenceFileIsPrivateUnderAnOpenUmaskAndAfterARestart) {
    // Declared before both servers so they start under the open mask, and destroyed after
    // everything declared below it.
    const OpenUmask umask;
    const TempDir temp_runtime;
    const fs::path& runtime = temp_runtime.path();
    const TempDir temp_bundles;
    const fs::path& bundles = temp_bundles.path();
    const Env env{{"CORVANE_RUNTIME_DIR", runtime.string()}, {"CORVANE_EXPOSE_LOCAL_PATHS", "1"}};
    {
        BackupServer server(env);
        const std::string company = server.create_company("Evidence Modes");
        const ClientResponse book =
            server.call("POST", "/v1/books", {{"company_id", company}, {"code", "EVMODE"}, {"name", "Evidence"}});
        ASSERT_EQ(book.status, 201) << book.body;
        const std::string book_id = json::parse(book.body)["id"];
        const std::string scan = "scanned receipt";
        // The two attachments take different ways in: this one carries its bytes in the request,
        // the next one names a file already on disk by its uri.
        registered(server, book_id,
                   {{"content_base64", crypto::base64_encode(scan)}, {"sha256", crypto::sha256_hex(scan)},
                    {"name", "Receipt.PDF"}});
        const std::string statement = "date,amount\n";
        write_file_bytes(runtime / "imports" / "statement.csv", statement);
        registered(server, book_id,
                   {{"uri", "file://" + (runtime / "imports" / "statement.csv").string()},
                    {"sha256", crypto::sha256_hex(statement)}});
        expect_private_tree(runtime / "evidence");

        server.ok("POST", "/api/admin/export-book", {{"book_id", book_id}, {"path", (bundles / "book.zip").string()}});
        const std::string backup_id = server.ok("POST", "/api/admin/backup")["backup_id"];
        const ClientResponse imported =
            server.call("POST", "/api/admin/import-book", {{"bundle_path", (bundles / "book.zip").string()}});
        ASSERT_EQ(imported.status, 201) << imported.body;
        // Both attachments made above travelled in the bundle, the inline one and the one read
        // from imports/.
        EXPECT_EQ(json::parse(imported.body)["evidence"]["imported_attachment_files"], 2);
        expect_private_tree(runtime / "evidence");

        // The backup was taken before the import, so this puts an earlier state of the evidence
        // folder back and the modes have to hold for those files too.
        const ClientResponse restored = server.call("POST", "/api/admin/restore", {{"backup_id", backup_id}});
        ASSERT_EQ(restored.status, 200) << restored.body;
        expect_private_tree(runtime / "evidence");
    }

    // Loosened behind the service's back while it was stopped, links left as they are.
    write_file_bytes(runtime / "evidence" / "loose" / "deeper" / "note.txt", "a note");
    // The link points out of the evidence folder, at the bundle in the other temporary folder.
    fs::create_symlink(bundles / "book.zip", runtime / "evidence" / "loose" / "outside.zip");
    ::chmod((bundles / "book.zip").c_str(), 0644);
    // chmod follows links, so links are skipped here. The iterator doesn't yield the folder it
    // starts from, which is why evidence/ itself is opened separately below.
    for (const auto& entry : fs::recursive_directory_iterator(runtime / "evidence"))
        if (!entry.is_symlink()) ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
    ::chmod((runtime / "evidence").c_str(), 0755);
    {
        // No route is called on this server: the start alone has to narrow the tree.
        BackupServer again(env);
        // The link is taken away before the check, which then meets only the real files and
        // folders.
        fs::remove(runtime / "evidence" / "loose" / "outside.zip");
        expect_private_tree(runtime / "evidence");
        EXPECT_EQ(file_mode(bundles / "book.zip"), 0644u) << "a link's target is not ours to narrow";
    }
}

}  // namespace
}  // namespace corvane::testing
