// A restore killed anywhere, the evidence swap included: once the service has started again,
// the database and the evidence folder belong to the same state (the restored one when the
// restore committed, the old one otherwise) and nothing of the restore's work is left.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "crypto/crypto.h"
#include "db/sqlite.h"
#include "routes/backups/backup_server.h"
#include "support/file_bytes.h"

namespace corvane::restore_evidence_swap_e2e_test {

using nlohmann::json;
using testing::BackupServer;
using testing::ClientResponse;
using testing::Env;
namespace fs = std::filesystem;

// A status other than 201 is recorded but doesn't stop the helper: a body that isn't JSON then
// throws in the parse, and an object without an id gives an empty string.
std::string created_id(BackupServer& server, const std::string& target, const json& body) {
    const ClientResponse r = server.call("POST", target, body);
    EXPECT_EQ(r.status, 201) << target << ": " << r.body;
    return json::parse(r.body).value("id", "");
}

std::string new_book(BackupServer& server, const std::string& code) {
    const std::string company = server.create_company(code + " Co");
    return created_id(server, "/v1/books", {{"company_id", company}, {"code", code}, {"name", code}});
}

// A managed copy of `bytes` attached to the book; its id.
std::string attach(BackupServer& server, const std::string& book_id, const std::string& bytes) {
    // The digest is taken over the raw bytes, not over their base64 text, so it can later be
    // compared with the stored file.
    return created_id(server, "/v1/books/" + book_id + "/attachments",
                      {{"content_base64", crypto::base64_encode(bytes)}, {"sha256", crypto::sha256_hex(bytes)},
                       {"name", "Scan.pdf"}});
}

// The attachment rows of the stopped service's database: id and the file its uri names.
std::map<std::string, fs::path> attachment_files(const fs::path& runtime, std::string& digest_failures) {
    std::map<std::string, fs::path> files;
    db::Connection conn((runtime / "data" / "corvane.db").string(), db::Connection::Open::existing);
    auto rows = conn.prepare("SELECT id, uri, sha256 FROM attachments");
    while (rows.step()) {
        std::string uri = rows.column_text(1);
        if (uri.starts_with("file://")) uri = uri.substr(7);
        const std::string bytes = testing::read_file_bytes(uri);
        // A bad row is noted here and still goes into the map, so one run reports every such row
        // and the id comparison stays complete.
        if (!fs::is_regular_file(uri) || crypto::sha256_hex(bytes) != rows.column_text(2))
            digest_failures += rows.column_text(0) + " (" + uri + ") ";
        // Brought to the same form as the paths in evidence_files, since the test compares the two
        // sets by path. The weak form also accepts a file that doesn't exist.
        files[rows.column_text(0)] = fs::weakly_canonical(uri);
    }
    return files;
}

// Regular files at any depth. A missing folder gives an empty set, which is the right answer when
// no attachment rows exist.
std::set<fs::path> evidence_files(const fs::path& evidence) {
    std::set<fs::path> files;
    if (fs::exists(evidence))
        for (const auto& entry : fs::recursive_directory_iterator(evidence))
            if (entry.is_regular_file()) files.insert(fs::weakly_canonical(entry.path()));
    return files;
}

// Direct children only, folders as well as files, so a leftover working directory is found too.
std::set<std::string> names_starting(const fs::path& folder, const std::string& prefix) {
    std::set<std::string> names;
    if (fs::exists(folder))
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().starts_with(prefix)) names.insert(entry.path().filename().string());
    return names;
}

struct CrashPoint {
    const char* point;
    bool committed;  // whether the restore had committed when it was killed
};

class RestoreKilled : public ::testing::TestWithParam<CrashPoint> {};

TEST_P(RestoreKilled, LeavesTheDatabaseAndItsEvidenceInOneState) {
    const testing::TempDir temp_runtime;
    const fs::path& runtime = temp_runtime.path();
    std::set<std::string> backed_up, all;
    std::string backup_id;
    // The first callback builds the state and the second sends the restore that is to be killed.
    // Both fill or read the locals by reference, so the backup id and the expected ids carry over.
    testing::kill_inside(
        runtime, GetParam().point,
        [&](BackupServer& server) {
            const std::string kept = new_book(server, "KEPT");
            backed_up.insert(attach(server, kept, "receipt kept by the backup"));
            backup_id = server.ok("POST", "/api/admin/backup")["backup_id"];
            // After the backup: a second book and a second file on the first.
            const std::string late = new_book(server, "LATE");
            // Ends with three ids against one in backed_up: the old state has two attachments on
            // KEPT and one on LATE, the restored state just the first.
            all = backed_up;
            all.insert(attach(server, late, "receipt of a later book"));
            all.insert(attach(server, kept, "a later receipt of the kept book"));
        },
        [&](BackupServer& server) { server.call("POST", "/api/admin/restore", {{"backup_id", backup_id}}); });

    {
        // Starting on the same runtime folder gives the service its chance to finish or undo the
        // restore. The block ends it before the database file is opened directly below.
        BackupServer again(Env{{"CORVANE_RUNTIME_DIR", runtime.string()}});
        EXPECT_EQ(again.ok("GET", "/v1/books")["items"].size(), GetParam().committed ? 1u : 2u);
    }
    std::string digest_failures;
    const std::map<std::string, fs::path> rows = attachment_files(runtime, digest_failures);
    std::set<std::string> ids;
    std::set<fs::path> files;
    for (const auto& [id, file] : rows) {
        ids.insert(id);
        files.insert(file);
    }
    EXPECT_EQ(ids, GetParam().committed ? backed_up : all);
    EXPECT_EQ(digest_failures, "") << "attachment rows whose file is missing or differs";
    // Equality works both ways: a file without a row fails as surely as a row without its file.
    EXPECT_EQ(evidence_files(runtime / "evidence"), files);
    // These names would sit beside the evidence folder, where the comparison above doesn't look.
    EXPECT_EQ(names_starting(runtime, ".corvane-evidence-"), std::set<std::string>{});
    EXPECT_EQ(names_starting(runtime / "data", ".corvane-restore-"), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Points, RestoreKilled,
    ::testing::Values(CrashPoint{"restore-table-taken", false}, CrashPoint{"restore-rows-copied", false},
                      CrashPoint{"restore-evidence-staged", false}, CrashPoint{"restore-committed", true},
                      CrashPoint{"restore-evidence-swapping", true}),
    [](const auto& info) {
        // GoogleTest allows no dashes in parameter names, so restore-table-taken becomes
        // restoretabletaken. The names must stay distinct once the dashes are gone.
        std::string name = info.param.point;
        std::erase(name, '-');
        return name;
    });

}  // namespace corvane::restore_evidence_swap_e2e_test
