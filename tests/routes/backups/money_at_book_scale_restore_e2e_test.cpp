// Books the service kept in yen (scale 0) and in dinars (scale 3), backed up and restored onto
// a fresh installation, exported and imported into one: the rows' money at the book's places
// passes the stored-row checks, and the reports read the same figures afterwards. A backup
// whose policies allow fewer places than a row's money is refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "routes/backups/backup_server.h"
#include "routes/backups/whole_book_tables.h"
#include "support/report_snapshot.h"
#include "support/whole_book.h"

namespace corvane::money_at_book_scale_restore_e2e_test {

using nlohmann::json;
using testing::BackupServer;
using testing::BookMoney;
using testing::ClientResponse;
using testing::ServerClient;
namespace fs = std::filesystem;

// One run of the suite. The code is both the book's own code and the suffix of the test's name, so
// it must be unique and hold only letters, digits and underscores. The amount is text so that it
// enters the JSON with exactly these digits.
struct ScaledBook {
    const char* code;
    const char* currency;
    std::uint32_t scale;
    const char* amount;  // a line beyond two places, kept at three in dinars
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing parameter could be
// shown as the raw bytes of the struct, pointers included.
void PrintTo(const ScaledBook& book, std::ostream* out) { *out << book.currency << " at scale " << book.scale; }

// The same digits at both ends of the range: 12345 has no places at all, and 12.345 needs the
// third, so anything that cut money to two places would turn it into 12.34 or 12.35 and show in
// the comparisons.
constexpr ScaledBook kBooks[] = {{"YEN", "JPY", 0, "12345"}, {"DINARS", "KWD", 3, "12.345"}};

// The tests take backup_path from an answer and open the file it names, so their servers run with
// this setting.
testing::Env exposed_paths() { return testing::Env{{"CORVANE_EXPOSE_LOCAL_PATHS", "1"}}; }

// Bridges the server to the helpers that take a client, such as build_whole_book and read_reports.
// The server must still be running whenever the client is used.
ServerClient client_of(BackupServer& server) { return ServerClient(server.server(), server.token()); }

class MoneyAtBookScaleRestore : public ::testing::TestWithParam<ScaledBook> {
protected:
    // The whole book in the currency and scale, and an invoice and a receipt of amounts
    // beyond two places.
    testing::WholeBook keep_book(BackupServer& server) const {
        const ScaledBook& scaled = GetParam();
        const ServerClient client = client_of(server);
        // The rest of this method hangs off the book made here: its base path, its tax codes and
        // its deposit account have to exist before the invoice and the receipt can name them.
        const testing::WholeBook book =
            testing::build_whole_book(client, scaled.code, BookMoney{scaled.currency, scaled.scale});
        const std::string customer =
            client.ok("POST", book.base + "/customers", {{"name", "Scale customer"}}).value("id", "");
        std::string tax_code;
        // The id is made by the server, so the tax code is looked up by its code. value() returns
        // the list as an object of its own, which the loop keeps alive after the answer it came
        // from is gone. If no code matches, tax_code stays empty and goes into the invoice that
        // way.
        for (const json& code : client.ok("GET", book.base + "/tax-codes").value("items", json::array()))
            if (code["code"] == "VAT10") tax_code = code["id"];
        // json::array is spelled out because nested braces alone can be read by the JSON library
        // as an object or as an array; here lines is an array of one object.
        const json invoice =
            client.ok("POST", book.base + "/invoices",
                      {{"customer_id", customer},
                       {"issue_date", "2026-09-01"},
                       {"due_date", "2026-09-30"},
                       {"currency", scaled.currency},
                       {"lines", json::array({{{"description", "Scaled"},
                                               {"amount_total", scaled.amount},
                                               {"tax_code_id", tax_code}}})}});
        // The same amount once more in a receipt, so a second kind of row carries money at the
        // book's places through both tests.
        client.ok("POST", book.base + "/receipts",
                  {{"customer_id", customer},
                   {"receipt_date", "2026-09-02"},
                   {"currency", scaled.currency},
                   {"amount_total", scaled.amount},
                   {"deposit_account", "1010"}});
        // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void
        // and this one returns the book.
        EXPECT_FALSE(invoice.value("id", "").empty());
        return book;
    }
};

TEST_P(MoneyAtBookScaleRestore, ItsBackupRestoresOntoAFreshInstallation) {
    BackupServer source(exposed_paths());
    const testing::WholeBook book = keep_book(source);
    // Read before the backup is taken, with nothing changed in between, so these figures are the
    // ones the snapshot has to reproduce.
    const testing::ReportSnapshot before = testing::read_reports(client_of(source), book.base);
    const json backup = source.ok("POST", "/api/admin/backup");
    const fs::path snapshot = backup.value("backup_path", "");
    const testing::BookRowsOf of = {book.book_id, "whole-book-approver-" + book.code};
    // The expected rows come from the snapshot's own file, not from the live database, so the
    // comparison covers the restore alone. Evidence folders are left out on both sides because a
    // restored attachment names a folder of the new installation.
    const testing::BookRows rows =
        testing::without_evidence_folders(testing::book_rows((snapshot / "database.db").string(), of));

    BackupServer fresh(exposed_paths());
    const json request = {{"backup_path", snapshot.string()}};
    // The preview has to come first: it judges the backup against the still empty installation,
    // and its verdict is then held against what the restore really answers.
    const ClientResponse previewed = fresh.call("POST", "/api/admin/restore:preview", request);
    const ClientResponse restored = fresh.call("POST", "/api/admin/restore", request);
    // A null result ends the test, since comparing rows after a failed restore would only bury the
    // first failure.
    if (testing::expect_preview_gives_the_verdict(previewed, "restorable", restored, 200, "restore").is_null()) return;
    testing::expect_same_book_rows(rows, testing::without_evidence_folders(testing::book_rows(fresh.db_path(), of)),
                                   "restore");
    // A restore keeps ids, so the source's base path is valid on the fresh server too.
    testing::expect_same_reports(before, testing::read_reports(client_of(fresh), book.base), "restore");
}

TEST_P(MoneyAtBookScaleRestore, ItsExportImportsIntoAFreshInstallation) {
    // Declared before the servers and so destroyed after them: the archive outlives both processes
    // that use it.
    const testing::TempDir folder;
    BackupServer source(exposed_paths());
    const testing::WholeBook book = keep_book(source);
    const ServerClient client = client_of(source);
    const testing::ReportSnapshot before = testing::read_reports(client, book.base);
    const fs::path archive = folder.path() / "scaled.zip";
    client.ok("POST", "/api/admin/export-book", {{"book_id", book.book_id}, {"path", archive.string()}});

    BackupServer fresh(exposed_paths());
    const ServerClient target = client_of(fresh);
    const json request = {{"bundle_path", archive.string()}};
    const ClientResponse previewed = target.send("POST", "/api/admin/import-book:preview", request);
    const ClientResponse imported = target.send("POST", "/api/admin/import-book", request);
    const json result = testing::expect_preview_gives_the_verdict(previewed, "importable", imported, 201, "import");
    if (result.is_null()) return;
    // The id is taken from the answer because an imported book need not have the id it was
    // exported with.
    const std::string imported_book = result["book"]["id"];
    testing::expect_same_reports(before, testing::read_reports(target, "/v1/books/" + imported_book), "import");
}

// The last argument names each run by its code, as in
// Scales/MoneyAtBookScaleRestore.ItsBackupRestoresOntoAFreshInstallation/YEN, instead of by its
// index.
INSTANTIATE_TEST_SUITE_P(Scales, MoneyAtBookScaleRestore, ::testing::ValuesIn(kBooks),
                         [](const ::testing::TestParamInfo<ScaledBook>& info) { return std::string(info.param.code); });

// The money of a backup's rows is read at the places its policies allow: an invoice of three
// places restores from a book at scale 3 and is refused, naming the column, once the book's
// policy says two.
TEST(MoneyAtBookScaleRestoreRules, ABackupsMoneyIsReadAtThePlacesItsPoliciesAllow) {
    const testing::TempDir folder;
    BackupServer source(exposed_paths());
    const ServerClient client = client_of(source);
    const std::string company = client.ok("POST", "/v1/companies", {{"name", "Places Co"}}).value("id", "");
    const std::string book =
        client.ok("POST", "/v1/books", {{"company_id", company}, {"code", "PLACES"}, {"name", "Places"}})
            .value("id", "");
    const std::string base = "/v1/books/" + book;
    // The policy and the fiscal year come before the invoice: its 12.345 needs a scale of 3, and
    // its date of 2 February 2026 lies inside both.
    client.ok("POST", base + "/policies",
              {{"effective_from", "2026-01-01"},
               {"functional_currency", "KWD"},
               {"presentation_currency", "KWD"},
               {"scale", 3}});
    client.ok("POST", base + "/fiscal-years", {{"start_date", "2026-01-01"}, {"end_date", "2026-12-31"}});
    const std::string customer = client.ok("POST", base + "/customers", {{"name", "Dinar buyer"}}).value("id", "");
    client.ok("POST", base + "/invoices",
              {{"customer_id", customer},
               {"issue_date", "2026-02-02"},
               {"due_date", "2026-03-02"},
               {"currency", "KWD"},
               {"lines", json::array({{{"description", "Dates"}, {"amount_total", "12.345"}}})}});
    const fs::path snapshot = source.ok("POST", "/api/admin/backup").value("backup_path", "");
    // Each change is SQL run on a copy of the one snapshot. 12.34567 has five places and is
    // refused at four under a policy of two; 12.3456789 has seven and is refused at six, although
    // the altered policy says nine.
    struct Case {
        const char* what;
        const char* change;
        const char* refusal;  // none when the backup restores
    } cases[] = {
        {"money at the book's three places", "UPDATE invoices SET amount_total = '12.345', amount_due = '12.345'",
         nullptr},
        {"money beyond any currency's places once the policy says two",
         "UPDATE invoices SET amount_total = '12.34567', amount_due = '12.34567'; UPDATE book_policies SET scale = 2",
         "amount_total is not a decimal amount of at most 4 places within the ledger's range"},
        {"money beyond the six places a policy may allow",
         "UPDATE invoices SET amount_total = '12.3456789'; UPDATE book_policies SET scale = 9",
         "amount_total is not a decimal amount of at most 6 places within the ledger's range"},
    };
    int copies = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new copy for each case, so that the changes do not pile up on one another.
        const fs::path copy = folder.path() / ("copy-" + std::to_string(++copies) + ".db");
        fs::copy_file(snapshot / "database.db", copy, fs::copy_options::overwrite_existing);
        // The shell sees the SQL inside double quotes, so a change may use single quotes but no
        // double quotes, dollar signs or backticks. The sqlite3 program must be on the path; a
        // failure there stops the test.
        const std::string command = "sqlite3 '" + copy.string() + "' \"" + c.change + "\" 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0);
        BackupServer fresh(exposed_paths());
        const ClientResponse previewed =
            fresh.call("POST", "/api/admin/restore:preview", {{"backup_path", copy.string()}});
        // The preview answers 200 even for a backup it would not restore; the verdict is in the
        // body.
        ASSERT_EQ(previewed.status, 200) << previewed.body;
        const json preview = json::parse(previewed.body);
        if (!c.refusal) {
            EXPECT_EQ(preview["restorable"], true) << preview;
            continue;
        }
        EXPECT_EQ(preview["restorable"], false) << preview;
        // Only a part of the message is matched, which leaves room for the table and row it may
        // name around the reason.
        EXPECT_NE(preview.value("validation_error", "").find(c.refusal), std::string::npos) << preview;
    }
}

}  // namespace corvane::money_at_book_scale_restore_e2e_test
