// Evidence of an installation moved to a new place: the runtime folder copied elsewhere, or a
// plain database file put back on a fresh installation with its evidence folder. The rows
// still name the old place; the service finds each file in its own evidence folder, names it
// there, exports it and deletes it there, and never touches the old place.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "crypto/crypto.h"
#include "routes/backups/backup_server.h"

namespace corvane::moved_evidence_e2e_test {

using nlohmann::json;
using testing::BackupServer;
using testing::ClientResponse;
using testing::Env;
namespace fs = std::filesystem;

struct Evidence {
    std::string book_id;
    std::string kept;     // an attachment whose file travels
    std::string dropped;  // one whose file the new place lacks
};

std::string attachment(BackupServer& server, const std::string& book_id, const std::string& bytes) {
    const ClientResponse r = server.call("POST", "/v1/books/" + book_id + "/attachments",
                                         {{"content_base64", crypto::base64_encode(bytes)},
                                          {"sha256", crypto::sha256_hex(bytes)},
                                          {"name", "Receipt.PDF"}});
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body).value("id", "");
}

Evidence book_with_evidence(BackupServer& server) {
    const std::string company = server.create_company("Moving Co");
    const ClientResponse book =
        server.call("POST", "/v1/books", {{"company_id", company}, {"code", "MOVE"}, {"name", "Moving"}});
    EXPECT_EQ(book.status, 201) << book.body;
    Evidence evidence;
    evidence.book_id = json::parse(book.body).value("id", "");
    evidence.kept = attachment(server, evidence.book_id, "receipt that travels");
    evidence.dropped = attachment(server, evidence.book_id, "receipt left behind");
    return evidence;
}

fs::path evidence_file(const fs::path& runtime, const Evidence& evidence, const std::string& id) {
    return runtime / "evidence" / evidence.book_id / (id + ".pdf");
}

int exported_count(BackupServer& server, const Evidence& evidence, const fs::path& bundle) {
    return server.ok("POST", "/api/admin/export-book", {{"book_id", evidence.book_id}, {"path", bundle.string()}})
        .value("attachment_file_count", -1);
}

// The service on `runtime` serves the evidence from there: the answer names the file there,
// the export carries it (the missing one named in the log), a snapshot names the missing one
// too, and a deletion removes it there. The place the rows were written in keeps its files.
void expect_evidence_served_from(const fs::path& runtime, const fs::path& old_runtime, const Evidence& evidence,
                                 const fs::path& bundles) {
    fs::remove(evidence_file(runtime, evidence, evidence.dropped));
    BackupServer server(Env{{"CORVANE_RUNTIME_DIR", runtime.string()}, {"CORVANE_EXPOSE_LOCAL_PATHS", "1"}});
    const std::string base = "/v1/books/" + evidence.book_id + "/attachments/";

    const json kept = server.ok("GET", base + evidence.kept);
    EXPECT_EQ(kept["uri"], "file://" + fs::canonical(evidence_file(runtime, evidence, evidence.kept)).string());
    const json dropped = server.ok("GET", base + evidence.dropped);
    EXPECT_EQ(dropped["uri"].get<std::string>().find(runtime.string()), std::string::npos)
        << "a file that is not here is not said to be here: " << dropped["uri"];

    EXPECT_EQ(exported_count(server, evidence, bundles / "moved.zip"), 1);
    server.ok("POST", "/api/admin/backup");
    const std::string log = server.server().output();
    const std::string missing = "the file of attachment " + evidence.dropped;
    EXPECT_NE(log.find("export of book " + evidence.book_id + ": " + missing), std::string::npos) << log;
    EXPECT_NE(log.find(": " + missing + " of book " + evidence.book_id + " is missing"), std::string::npos) << log;

    const ClientResponse deleted =
        server.call("POST", "/v1/books/" + evidence.book_id + "/resources:batchDelete",
                    {{"resource", "attachments"}, {"ids", {evidence.kept}}});
    EXPECT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_FALSE(fs::exists(evidence_file(runtime, evidence, evidence.kept)));
    EXPECT_TRUE(fs::exists(evidence_file(old_runtime, evidence, evidence.kept))) << "the old place was touched";
    EXPECT_TRUE(fs::exists(evidence_file(old_runtime, evidence, evidence.dropped)));
}

class MovedEvidence : public ::testing::Test {
protected:
    // The book on the first installation, exported there with its two files.
    Evidence on_first(const std::function<void(BackupServer&)>& then) {
        BackupServer server(Env{{"CORVANE_RUNTIME_DIR", first.string()}, {"CORVANE_EXPOSE_LOCAL_PATHS", "1"}});
        const Evidence evidence = book_with_evidence(server);
        EXPECT_EQ(exported_count(server, evidence, bundles / "first.zip"), 2);
        then(server);
        EXPECT_EQ(server.server().stop(), 0) << server.server().output();
        return evidence;
    }

    const testing::TempDir temp_first;
    const fs::path& first = temp_first.path();
    const testing::TempDir temp_second;
    const fs::path& second = temp_second.path();
    const testing::TempDir temp_bundles;
    const fs::path& bundles = temp_bundles.path();
};

TEST_F(MovedEvidence, ARuntimeFolderCopiedElsewhereServesItsEvidenceThere) {
    const Evidence evidence = on_first([](BackupServer&) {});
    fs::remove(second);
    fs::copy(first, second, fs::copy_options::recursive);
    expect_evidence_served_from(second, first, evidence, bundles);
}

TEST_F(MovedEvidence, ADatabaseFileRestoredOnAFreshInstallationServesItsEvidenceThere) {
    fs::path snapshot;
    const Evidence evidence = on_first([&](BackupServer& server) {
        snapshot = server.ok("POST", "/api/admin/backup")["backup_path"].get<std::string>();
    });
    fs::create_directories(second / "data");
    fs::copy_file(snapshot / "database.db", second / "data" / "corvane.db");
    fs::copy(snapshot / "evidence", second / "evidence", fs::copy_options::recursive);
    expect_evidence_served_from(second, first, evidence, bundles);
}

}  // namespace corvane::moved_evidence_e2e_test
