// Book bundles seen from outside: a book with entries, an invoice and evidence exported,
// read back by other ZIP readers, imported next to its source, and crafted bundles refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "crypto/crypto.h"
#include "routes/backups/backup_server.h"
#include "routes/book_bundles/bundle_document.h"
#include "routes/book_bundles/bundle_files.h"
#include "routes/book_bundles/zip_writer.h"
#include "state/derived_table_check.h"
#include "state/search_index.h"
#include "support/api_book.h"
#include "support/book_setup.h"
#include "support/file_bytes.h"
#include "support/stored_rows.h"
#include "support/tmpfs_mount.h"

using namespace corvane::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Gives the command's output as text, with its error output mixed in, so a tool's complaint shows
// up in the compared string. `status` is written after the pipe was opened and closed; a caller
// that starts it at -1 can tell a command that could not be started from one that exited with 0.
std::string run_command(const std::string& command, int* status = nullptr) {
    std::string out;
    if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
        // A line longer than 4095 characters comes in several reads, which are joined again here.
        // Chunks are appended as C strings, so this suits commands that print text.
        char buffer[4096];
        while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
        const int rc = pclose(pipe);
        if (status) *status = WEXITSTATUS(rc);
    }
    return out;
}

std::string read_file(const fs::path& path) { return read_file_bytes(path); }

// The parent folders are made first, so a caller can name `evidence/a.pdf` in a folder that is
// still empty, as `bundle_folder` does.
void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    write_file_bytes(path, bytes);
}

// A book "ACME" with a chart, posted entries, one invoice and one attachment linked to an
// entry; its base path.
struct AcmeBook {
    // The tests of this file share one server and its database, so a test that needs a book of its
    // own passes another code. The default ACME belongs to the export test, which counts on
    // ACME-IMP being free when it imports.
    explicit AcmeBook(const std::string& code = "ACME") {
        const std::string company = create_company({{"name", "Acme Holdings"}})["id"];
        book_id = create_book({{"company_id", company}, {"code", code}, {"name", "Acme"}, {"approval_level", "light"}})["id"];
        base = "/v1/books/" + book_id;
        post_created(base + "/policies", owner(),
                     {{"effective_from", "2026-01-01"}, {"functional_currency", "USD"}, {"presentation_currency", "USD"}});
        // The year spans each date used below, from the entry of 2026-02-01 to the invoice due on
        // 2026-03-02.
        post_created(base + "/fiscal-years", owner(), {{"start_date", "2026-01-01"}, {"end_date", "2026-12-31"}});
        cash = create_book_account(base, "1000", "Cash", "asset", "debit", "current_asset");
        sales = create_book_account(base, "4000", "Sales", "revenue", "credit", "operating_revenue");
        const std::string tax = create_book_account(base, "2200", "Sales Tax", "liability", "credit", "current_liability");
        // The code names the tax account by id and the invoice line below names the code, so the
        // exported rows hold references two steps deep that an import has to move to new ids.
        const std::string vat = post_created(base + "/tax-codes", owner(),
                                             {{"code", "VAT8"}, {"name", "VAT 8"}, {"rate", "0.08"},
                                              {"direction", "sales"}, {"tax_payable_account_id", tax}})["id"];
        const std::string customer = post_created(base + "/customers", owner(), {{"name", "Buyer"}})["id"];
        // The batch makes drafts. They count as ledger entries after the `batchPost` below, which
        // takes the ids from this answer.
        const json drafts = post_created(
            base + "/entries:batchCreate", owner(),
            {{"items", json::array({entry_payload("2026-02-01", "cash sale", {line_payload(cash, "100.00", "0"),
                                                                              line_payload(sales, "0", "100.00")}),
                                    entry_payload("2026-03-01", "second sale", {line_payload(cash, "40.50", "0"),
                                                                                line_payload(sales, "0", "40.50")})})}});
        json ids = json::array();
        for (const json& item : drafts["items"]) ids.push_back(item["id"]);
        const ClientResponse posted = call_json("POST", base + "/entries:batchPost", owner(), {{"entry_ids", ids}});
        EXPECT_EQ(posted.status, 200) << posted.body;
        entry_id = ids[0];
        // The invoice writes a journal entry of its own beside the two of the batch, and its lines
        // take part in the ledger comparisons of the tests.
        post_created(base + "/invoices", owner(),
                     {{"customer_id", customer},
                      {"issue_date", "2026-02-02"},
                      {"due_date", "2026-03-02"},
                      {"currency", "usd"},
                      {"lines", json::array({{{"description", "Setup"}, {"amount_total", "80"}, {"tax_code_id", vat}}})}});
        // The bytes are kept in the fixture because they are compared three times over: sent here
        // with their hash, read out of the archive, and read from the imported copy. The name ends
        // in `.PDF`, while the archive is expected to hold `<attachment id>.pdf`: the extension is
        // lowered and the rest of the name is not used.
        evidence_bytes = "scanned receipt 7";
        attachment_id = post_created(base + "/attachments", owner(),
                                     {{"content_base64", corvane::crypto::base64_encode(evidence_bytes)},
                                      {"sha256", corvane::crypto::sha256_hex(evidence_bytes)},
                                      {"name", "Receipt 7.PDF"}})["id"];
        const ClientResponse linked = call_json("POST", base + "/entries/" + entry_id + ":add-attachments", owner(),
                                                {{"attachment_ids", json::array({attachment_id})}});
        EXPECT_EQ(linked.status, 200) << linked.body;
    }
    // `cash` and `sales` hold account ids, not the codes 1000 and 4000. `base` is `/v1/books/`
    // plus `book_id`, without a slash at the end, so callers append paths that begin with one.
    std::string book_id, base, cash, sales, entry_id, attachment_id, evidence_bytes;
};

// Every id of the book's bundle rows, and the book's own.
std::set<std::string> bundle_ids(corvane::db::Connection& conn, const std::string& book_id) {
    // Starting with the book's own id means that a copied row still pointing at the source book is
    // caught as well as one pointing at a source row.
    std::set<std::string> ids{book_id};
    for (std::string_view table : corvane::kBookBundleTables) {
        std::string sql = "SELECT id FROM " + std::string(table) + " WHERE book_id = ?1";
        // Lines have no `book_id` of their own and are reached through their entry; approval
        // events are reached through their request in the same way. The other tables are queried
        // by `book_id` directly, so a new bundle table without that column needs a case here and
        // in the column scan of the export test.
        if (table == "journal_lines")
            sql = "SELECT l.id FROM journal_lines l JOIN journal_entries e ON e.id = l.entry_id WHERE e.book_id = ?1";
        if (table == "approval_events")
            sql = "SELECT e.id FROM approval_events e JOIN approval_requests r ON r.id = e.approval_id WHERE r.book_id = ?1";
        corvane::db::Statement rows(conn, sql);
        rows.bind(1, book_id);
        while (rows.step()) ids.insert(rows.column_text(0));
    }
    return ids;
}

// The result is dereferenced unchecked, so the query must give a value. A COUNT does so on an
// empty table; SUM over no rows is NULL, which is why the sums below are wrapped in
// `COALESCE(SUM(...), 0)`.
int64_t count_of(corvane::db::Connection& conn, const std::string& sql) { return *conn.query_int64(sql); }

// A folder with the bundle document padded with copies of its first audit row, enough rows
// for the import to go past the kept tables' triggers.
fs::path large_bundle_folder(json document) {
    // The document must hold at least one audit row to copy. It is taken by value, so the caller's
    // stays as it was. With 10 audit rows it ends up with 6010, while `total_rows` keeps its old
    // figure, and the tests expect the import to accept that.
    for (int i = 0; i < 6000; ++i) {
        // This is a copy, not a reference: `push_back` may move the array's elements to new
        // memory. The copy needs an id of its own because rows that repeat an id within a table
        // are refused.
        json row = document["data"]["audit_log"][0];
        row["id"] = corvane::crypto::uuid_v4();
        document["data"]["audit_log"].push_back(row);
    }
    const fs::path folder = scratch_folder();
    // The folder gets the document and no evidence files. For a book with an attachment, such as
    // ACME, the row then has no file beside it, and the import is still expected to answer 201.
    write_file(folder / "bundle.json", document.dump());
    return folder;
}

// One pass whose steps build on each other: the export gives the archive, its document and its
// counts; the preview must run while ACME-IMP is still free; the import then takes that code; and
// the bulk import reuses the parsed document under a code of its own. The later comparisons need
// both copies in the database.
TEST(BookBundlesE2E, ExportReadsAsAPlainZipAndImportsAsANewBookWithNewIds) {
    const AcmeBook acme;
    const TempDir temp;
    const fs::path& folder = temp.path();
    const fs::path archive = folder / "acme.zip";

    // The id is sent with a blank on each side and comes back without them, so the route trims the
    // field before it looks the book up.
    const ClientResponse exported =
        call_json("POST", "/api/admin/export-book", owner(), {{"book_id", " " + acme.book_id + " "}, {"path", archive.string()}});
    ASSERT_EQ(exported.status, 200) << exported.body;
    const json answer = body_of(exported);
    EXPECT_EQ(answer["book_id"], acme.book_id);
    EXPECT_EQ(answer["book_code"], "ACME");
    EXPECT_EQ(answer["bundle_format"], "zip-archive");
    EXPECT_EQ(answer["attachment_file_count"], 1);
    EXPECT_EQ(answer["evidence_path"], nullptr);
    // The answer hides where the archive went, so the test goes on with the path it sent itself.
    EXPECT_EQ(answer["export_path"], "[hidden]");
    // A table that joins or leaves the answer's counts changes this number. The figure includes
    // `books`, which the sum for `total_rows` further down leaves out.
    EXPECT_EQ(answer["counts"].size(), 52u);
    EXPECT_EQ(answer["counts"]["journal_entries"], 3);  // two entries and the invoice's
    EXPECT_EQ(answer["counts"]["attachments"], 1);
    EXPECT_TRUE(std::regex_match(answer["exported_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));

    // Other readers see the layout: names, methods, Unix modes, no extra fields.
    int status = -1;
    // `unzip -t` unpacks each entry and checks its CRC without writing files, and exits with 0
    // when everything matched.
    const std::string tested = run_command("unzip -t '" + archive.string() + "'", &status);
    EXPECT_EQ(status, 0) << tested;
    // Python prints one line per entry: name, compression method, Unix mode from the upper 16 bits
    // of the external attributes, the system that made the entry, length of the extra field, and
    // flag bits.
    const std::string listing = run_command(
        "python3 -c \"import zipfile,sys\n"
        "z=zipfile.ZipFile(sys.argv[1])\n"
        "for i in z.infolist(): print(i.filename, i.compress_type, oct(i.external_attr>>16), i.create_system, len(i.extra), i.flag_bits)\n"
        "\" '" + archive.string() + "'");
    const std::string evidence_name = "evidence/" + acme.attachment_id + ".pdf";
    // Method 8 is deflate and 0 is stored, used for the folder entry. 0o100644 is a regular file
    // readable by everyone and writable by its owner, 0o40755 a folder, and system 3 is Unix. Flag
    // bits of 0 mean neither encryption nor a data descriptor after the contents. The order is
    // part of the expectation: document, evidence folder, evidence file.
    EXPECT_EQ(listing, "bundle.json 8 0o100644 3 0 0\nevidence/ 0 0o40755 3 0 0\n" + evidence_name +
                           " 8 0o100644 3 0 0\n");
    const json document = json::parse(run_command("unzip -p '" + archive.string() + "' bundle.json"));
    // The source book counts as one row, so `books` is skipped in the sum to keep it from being
    // counted twice. With 3 journal entries and 1 attachment as the remaining rows, the total
    // would be 1 + 3 + 1 = 5.
    EXPECT_EQ(document["total_rows"], 1 + [&] {
        int64_t sum = 0;
        for (const auto& [table, count] : answer["counts"].items())
            if (table != "books") sum += count.get<int64_t>();
        return sum;
    }());
    EXPECT_EQ(document["source"]["book"].size(), 16u);
    // Parsing and writing again must give the same bytes, which fixes the document's form: keys in
    // sorted order, two blanks of indentation, and no newline at the end, since the captured
    // output would keep one.
    EXPECT_EQ(run_command("unzip -p '" + archive.string() + "' bundle.json"), document.dump(2));
    EXPECT_EQ(run_command("unzip -p '" + archive.string() + "' " + evidence_name), acme.evidence_bytes);

    // The last argument `-` sends the request without an Idempotency-Key header. The previews
    // accept that; a writing route refuses it, as the view export test shows.
    const ClientResponse previewed =
        call_json("POST", "/api/admin/import-book:preview", owner(), {{"bundle_path", archive.string()}}, "-");
    ASSERT_EQ(previewed.status, 200) << previewed.body;
    const json preview = body_of(previewed);
    EXPECT_EQ(preview["target"]["code"], "ACME-IMP");
    EXPECT_EQ(preview["warnings"], json::array({"target_code auto-resolved to ACME-IMP because ACME already exists"}));
    EXPECT_EQ(preview["includes_evidence"], true);
    EXPECT_EQ(preview["counts"], answer["counts"]);

    // No `target_code` is sent, so the service resolves the code again and must arrive at what the
    // preview announced. The answer's counts must equal the export's, table by table.
    const ClientResponse imported = call_json("POST", "/api/admin/import-book", owner(), {{"bundle_path", archive.string()}});
    ASSERT_EQ(imported.status, 201) << imported.body;
    const json result = body_of(imported);
    const std::string new_book = result["book"]["id"];
    EXPECT_EQ(result["book"]["code"], "ACME-IMP");
    EXPECT_EQ(result["book"]["name"], "Acme (Imported)");
    EXPECT_EQ(result["counts"], answer["counts"]);
    EXPECT_EQ(result["evidence"]["imported_attachment_files"], 1);

    auto conn = open_shared_database();
    // The ledger, the documents and the evidence of the copy equal the original's.
    for (const char* sql : {"SELECT group_concat(x, ';') FROM (SELECT a.code || ':' || l.debit_functional || '/' || "
                            "l.credit_functional AS x FROM journal_lines l JOIN journal_entries e ON e.id = l.entry_id "
                            "JOIN accounts a ON a.id = l.account_id WHERE e.book_id = ?1 ORDER BY e.posting_date, e.entry_no, l.line_no)",
                            "SELECT group_concat(x, ';') FROM (SELECT invoice_number || ' ' || amount_total || ' ' || status AS x "
                            "FROM invoices WHERE book_id = ?1 ORDER BY invoice_number)",
                            "SELECT group_concat(x, ';') FROM (SELECT name || ' ' || sha256 || ' ' || size AS x FROM attachments "
                            "WHERE book_id = ?1)"}) {
        // Runs the query for one book. Each aggregate query gives exactly one row, even for a book
        // without rows, so a single step is enough. Accounts appear by code, not by id, because
        // the ids differ between the two books.
        auto of = [&](const std::string& book) {
            corvane::db::Statement statement(*conn, sql);
            statement.bind(1, book);
            statement.step();
            return statement.column_text(0);
        };
        // Two empty answers would be equal as well, so the source's side must hold something
        // before the comparison means anything.
        EXPECT_FALSE(of(acme.book_id).empty()) << sql;
        EXPECT_EQ(of(new_book), of(acme.book_id)) << sql;
    }
    const std::string uri = *conn->query_text("SELECT uri FROM attachments WHERE book_id = '" + new_book + "'");
    const fs::path copy = uri.substr(std::string("file://").size());
    EXPECT_EQ(copy.parent_path().filename(), new_book);
    EXPECT_EQ(read_file(copy), acme.evidence_bytes);

    // No column of any imported row names a record of the source book, except the import's
    // own audit row, which names its source.
    const std::set<std::string> old_ids = bundle_ids(*conn, acme.book_id);
    // Ids are looked for inside the text of each cell, not just as whole values, so one buried in
    // a JSON column or in a file path is found too. Identifiers that are new in the copy match the
    // pattern as well but are not in `old_ids`.
    const std::regex uuid(R"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})");
    size_t cells = 0;
    for (std::string_view table : corvane::kBookBundleTables) {
        std::string sql = "SELECT * FROM " + std::string(table) + " WHERE book_id = ?1";
        if (table == "journal_lines")
            sql = "SELECT l.* FROM journal_lines l JOIN journal_entries e ON e.id = l.entry_id WHERE e.book_id = ?1";
        if (table == "approval_events")
            sql = "SELECT e.* FROM approval_events e JOIN approval_requests r ON r.id = e.approval_id WHERE r.book_id = ?1";
        // The import's own audit row is left out here, and its `source_book_id` is checked
        // separately below.
        if (table == "audit_log") sql += " AND NOT (entity_type = 'book' AND action = 'import')";
        corvane::db::Statement rows(*conn, sql);
        rows.bind(1, new_book);
        while (rows.step())
            for (int column = 0; column < rows.column_count(); ++column) {
                const std::string text = rows.column_text(column);
                ++cells;
                for (std::sregex_iterator it(text.begin(), text.end(), uuid), end; it != end; ++it)
                    EXPECT_FALSE(old_ids.count(it->str())) << table << "." << rows.column_name(column) << " = " << text;
            }
    }
    // Guards the scan itself: had the queries found no rows for the new book, the loop would have
    // passed without looking at anything.
    EXPECT_GT(cells, 100u);
    const std::string after = *conn->query_text("SELECT after_json FROM audit_log WHERE book_id = '" + new_book +
                                                "' AND action = 'import'");
    EXPECT_EQ(json::parse(after)["source_book_id"], acme.book_id);

    // The kept tables agree with the rows the import inserted.
    for (const corvane::DerivedTableCheck& check : corvane::derived_table_checks())
        EXPECT_TRUE(check.disagreements(*conn).empty()) << check.table;

    // A large bundle (here padded with audit rows) is inserted past the kept tables' triggers
    // and the kept tables are put right afterwards.
    const fs::path large_folder = large_bundle_folder(document);
    // Counted before the bulk import and again at the end: a trigger that was taken away for the
    // bulk insert and not put back would leave the second count smaller, and later writes would no
    // longer keep the derived tables up to date.
    const int64_t triggers = count_of(*conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'");
    const ClientResponse bulk = call_json("POST", "/api/admin/import-book", owner(),
                                          {{"bundle_path", large_folder.string()}, {"target_code", "ACME-BULK"}});
    ASSERT_EQ(bulk.status, 201) << bulk.body;
    const std::string bulk_book = body_of(bulk)["book"]["id"];
    for (const corvane::DerivedTableCheck& check : corvane::derived_table_checks())
        EXPECT_TRUE(check.disagreements(*conn).empty()) << check.table;
    // The padding added audit rows and nothing else, so the copy has the source's three entries.
    // The sum runs over the kept rows of this book, since the count need not sit in a single row.
    EXPECT_EQ(count_of(*conn, "SELECT COALESCE(SUM(row_count), 0) FROM kept_row_counts WHERE table_name = 'journal_entries' "
                              "AND book_id = '" + bulk_book + "'"),
              3);
    // The kept day balances count lines of posted and reversed entries; drafts do not belong in
    // them. The expected figure is worked out from the source book's own lines, so it follows the
    // fixture when that changes.
    EXPECT_EQ(count_of(*conn, "SELECT COALESCE(SUM(line_count), 0) FROM account_day_balances WHERE book_id = '" +
                                  bulk_book + "'"),
              count_of(*conn, "SELECT COUNT(*) FROM journal_lines l JOIN journal_entries e ON e.id = l.entry_id "
                              "WHERE e.book_id = '" + acme.book_id + "' AND e.status IN ('posted', 'reversed')"));
    EXPECT_EQ(count_of(*conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"), triggers);

    // The bulk import's search rows are the ones the triggers would have made: as many as the
    // first import's, unchanged by a rebuild, and the full-text index agrees with them.
    auto search_rows = [&](const std::string& book) {
        // The text holds each compared column of the book's search rows in id order.
        // `sort_timestamp` may be NULL, and in SQLite NULL joined with `||` makes the whole string
        // NULL, which `group_concat` then skips: without the COALESCE such a row would drop out of
        // the comparison unnoticed.
        return conn->query_text("SELECT group_concat(x, ';') FROM (SELECT id || '|' || entity_type || '|' || title || '|' || "
                                "keywords || '|' || COALESCE(sort_timestamp, '') || '|' || updated_at AS x "
                                "FROM global_search_index WHERE book_id = '" + book + "' ORDER BY id)")
            .value_or("");
    };
    EXPECT_EQ(count_of(*conn, "SELECT COUNT(*) FROM global_search_index WHERE book_id = '" + bulk_book + "'"),
              count_of(*conn, "SELECT COUNT(*) FROM global_search_index WHERE book_id = '" + new_book + "'"));
    const std::string bulk_search = search_rows(bulk_book);
    // Makes sure the text is not empty and that entries are among the rows, so that the comparison
    // after the rebuild has something to compare.
    EXPECT_NE(bulk_search.find("|journal_entry|"), std::string::npos);
    // Its full-text rows and token counts went in beside the index's trigger: the index holds
    // every row once and each packed count is its size row's.
    EXPECT_NO_THROW(conn->exec("INSERT INTO global_search_index_fts (global_search_index_fts, rank) "
                               "VALUES ('integrity-check', 1)"));
    // A token-count row covers 256 index rows at two bytes each. Row 515 belongs to block 515 >> 8
    // = 2 and slot 515 & 255 = 3, so its size is at bytes 7 and 8, since `substr` counts from 1. A
    // size record that is not two bytes long is expected as FFFF. The LEFT JOIN keeps rows whose
    // block is missing; their `sizes` is NULL and they count as wrong too.
    EXPECT_EQ(count_of(*conn, "SELECT COUNT(*) FROM global_search_index_fts_docsize AS d LEFT JOIN "
                              "global_search_token_counts AS c ON c.block = d.id >> 8 WHERE c.sizes IS NULL OR "
                              "substr(c.sizes, 2 * (d.id & 255) + 1, 2) <> CASE WHEN length(d.sz) = 2 THEN d.sz "
                              "ELSE x'FFFF' END"),
              0);
    // FTS5 keeps one size record per indexed row, so equal numbers rule out a search row that was
    // left out of the index, which the join above could not show.
    EXPECT_EQ(count_of(*conn, "SELECT COUNT(*) FROM global_search_index_fts_docsize"),
              count_of(*conn, "SELECT COUNT(*) FROM global_search_index"));
    {
        corvane::db::Transaction rebuilt(*conn);  // rolled back
        // The compared text includes `updated_at`, so a rebuild that stamped these rows with the
        // time passed here would change it and fail the next check. The transaction is not
        // committed, so it ends with the block and the rebuild leaves no trace for later tests.
        corvane::rebuild_global_search_index(*conn, "2024-01-01T00:00:00.000Z");
        EXPECT_EQ(search_rows(bulk_book), bulk_search);
        // With rank 1 the integrity check also compares the index with the table it takes its text
        // from, where it has one; without it FTS5 looks at the index's own structure. A mismatch
        // is raised as a database error, hence the check for an exception.
        EXPECT_NO_THROW(conn->exec("INSERT INTO global_search_index_fts (global_search_index_fts, rank) "
                                   "VALUES ('integrity-check', 1)"));
    }
}

// The kept transfer and deposit list counts, cash-flow and per-dimension totals of a
// bulk-imported book are filled from its own entries: they equal the source book's and what a
// whole check finds.
TEST(BookBundlesE2E, ABulkImportFillsTheListCountsAndCashFlowOfTheNewBook) {
    ApiBook book("LISTS", 2, "2026-01-01", {{"2026-01-01", "2026-12-31"}});
    const std::string bank = book.account("1010", "Operating Bank", "asset", "bank");
    const std::string card = book.account("2100", "Company Card", "liability", "credit_card");
    const std::string sales = book.account("4000", "Sales", "revenue", "revenue");
    const std::string region = book.dimension("Region");
    const std::string north = book.dimension_value(region, "North");
    // The sales line alone carries the dimension; the bank line of the same entry has none. The
    // expected line count for 2026-05-03 is therefore 1 and not 2.
    json tagged = line_payload(sales, "0", "75.00");
    tagged["dimensions"] = json::array({{{"dimension_id", region}, {"dimension_value_id", north}}});
    book.post({entry_payload("2026-05-03", "tagged sale", {line_payload(bank, "75.00", "0"), tagged})});
    // Two transfers between the same pair of accounts: the list counts below must show 2 for the
    // kind and 2 for each of the accounts 1010 and 2100.
    for (const char* amount : {"250.00", "12.50"})
        ASSERT_EQ(call_json("POST", book.base() + "/transfers", book.token(),
                            {{"transfer_date", "2026-03-02"}, {"from_account", bank}, {"to_account", card}, {"amount", amount}})
                      .status,
                  201);
    // One deposit that touches the bank and the sales account, so it counts once for its kind and
    // once for each of 1010 and 4000.
    ASSERT_EQ(call_json("POST", book.base() + "/bank-deposits", book.token(),
                        {{"deposit_date", "2026-04-01"},
                         {"bank_account", bank},
                         {"lines", json::array({{{"account_id", sales}, {"amount", "100"}}})}})
                  .status,
              201);
    // `ApiBook` gives the base path; what follows `/v1/books/` is the id that the admin routes and
    // the queries need.
    const std::string book_id = book.base().substr(std::string("/v1/books/").size());
    const TempDir temp_archive;
    const fs::path archive = temp_archive.path() / "lists.zip";
    const ClientResponse exported =
        call_json("POST", "/api/admin/export-book", owner(), {{"book_id", book_id}, {"path", archive.string()}});
    ASSERT_EQ(exported.status, 200) << exported.body;
    const json document = json::parse(run_command("unzip -p '" + archive.string() + "' bundle.json"));
    // `large_bundle_folder` copies the first audit row, so there has to be one.
    ASSERT_FALSE(document["data"]["audit_log"].empty());
    const fs::path folder = large_bundle_folder(document);
    const ClientResponse bulk = call_json("POST", "/api/admin/import-book", owner(),
                                          {{"bundle_path", folder.string()}, {"target_code", "LISTS-BULK"}});
    ASSERT_EQ(bulk.status, 201) << bulk.body;
    const std::string bulk_book = body_of(bulk)["book"]["id"];

    auto conn = open_shared_database();
    for (const corvane::DerivedTableCheck& check : corvane::derived_table_checks())
        EXPECT_TRUE(check.disagreements(*conn).empty()) << check.table;
    // Accounts are named by code, the same in both books.
    auto counts = [&](const std::string& of) {
        // Lists the count per kind together with the count per kind and account, as one sorted
        // text. Both halves of the UNION have to give a single text column for `ORDER BY 1` to
        // sort them together.
        return conn->query_text(
                       "SELECT group_concat(x, ';') FROM (SELECT kind || ' ' || entry_count AS x FROM "
                       "journal_resource_list_counts WHERE book_id = '" + of + "' UNION ALL SELECT c.kind || ' ' || "
                       "a.code || ' ' || c.entry_count FROM journal_resource_list_account_counts c JOIN accounts a "
                       "ON a.id = c.account_id WHERE c.book_id = '" + of + "' ORDER BY 1)")
            .value_or("");
    };
    // The order is that of the texts, not of the numbers: `transfer 1010 2` comes before `transfer
    // 2`, which comes before `transfer 2100 2`. The tagged sale is an ordinary entry and appears
    // in neither kind.
    EXPECT_EQ(counts(bulk_book), "bank_deposit 1;bank_deposit 1010 1;bank_deposit 4000 1;transfer 1010 2;transfer 2;"
                                 "transfer 2100 2");
    EXPECT_EQ(counts(bulk_book), counts(book_id));
    // This looks at the whole database, not just at the new book: after the import no entry may
    // still be listed here as waiting for its counts.
    EXPECT_EQ(count_of(*conn, "SELECT COUNT(*) FROM journal_resource_list_stale_entries"), 0);
    auto totals = [&](const std::string& of) {
        // Ids of dimensions and link sets differ between the two books, so the rows are compared
        // by date and figures alone. The three kinds of totals go into one sorted text.
        return conn->query_text(
                       "SELECT group_concat(x, ';') FROM (SELECT posting_date || ' ' || operating_in || ' ' || "
                       "operating_out || ' ' || investing_in || ' ' || financing_in AS x FROM cash_flow_day_totals "
                       "WHERE book_id = '" + of + "' UNION ALL SELECT posting_date || ' ' || line_count || ' ' || "
                       "cash_micros || ' ' || income_micros FROM dimension_day_totals WHERE book_id = '" + of +
                       "' AND dimension_id <> '' UNION ALL SELECT posting_date || ' ' || line_count || ' ' || "
                       "cash_micros || ' ' || operating_in || ' ' || operating_out FROM link_set_day_totals "
                       "WHERE book_id = '" + of + "' ORDER BY 1)")
            .value_or("");
    };
    // Looks for the tagged sale: the date followed by a line count of 1. It keeps the equality
    // below from passing on totals that miss the tagged line in both books.
    EXPECT_NE(totals(bulk_book).find("2026-05-03 1 "), std::string::npos) << totals(bulk_book);
    EXPECT_EQ(totals(bulk_book), totals(book_id));
}

// A book's settlements, its recognition schedule with pending lines, its preset
// application and its company's audit travel with it: the copy lists them under new ids,
// and posting the pending lines in both books makes the same entries.
TEST(BookBundlesE2E, SettlementsSchedulesAndPresetsComeAlongWithNewIds) {
    const AcmeBook acme("ACMESCH");
    const std::string bank = create_book_account(acme.base, "1010", "Operating Bank", "asset", "debit", "bank");
    const json settlement = post_created(acme.base + "/settlements", owner(),
                                         {{"transaction_date", "2026-05-04"}, {"bank_account", bank},
                                          {"gross_amount", "100.00"}, {"net_amount", "100.00"},
                                          {"gross_account_id", acme.sales}, {"party_name", "Acme Payments"}});
    // The schedule is created and nothing is posted from it before the export, so its lines travel
    // as pending ones. They are posted at the end of the test, in each book separately.
    const json schedule = post_created(acme.base + "/recognition-schedules", owner(),
                                       {{"name", "Deferred support"}, {"amount_total", "90.00"}, {"period_count", 3},
                                        {"start_date", "2026-01-31"}, {"debit_account_id", acme.cash},
                                        {"credit_account_id", acme.sales}});
    const ClientResponse applied = call_json("POST", acme.base + "/presets:apply", owner(), {{"preset_id", "restaurant"}});
    ASSERT_EQ(applied.status, 200) << applied.body;
    // Replaced, and its replacement replaced again: the middle one names both neighbours, so
    // no order of the rows has every one it names before it.
    std::string current = settlement["id"];
    // `current` moves along with the loop: the first round replaces the original settlement, the
    // second replaces the replacement. The result is a chain of three in which the last one is
    // posted.
    for (const char* day : {"2026-05-06", "2026-05-07"}) {
        const ClientResponse replaced = call_json("POST", acme.base + "/settlements/" + current + ":replace", owner(),
                                                  {{"posting_date", day}});
        ASSERT_EQ(replaced.status, 200) << replaced.body;
        current = body_of(replaced)["replacement_settlement"]["id"];
    }

    const TempDir temp_archive;
    const fs::path archive = temp_archive.path() / "acme.zip";
    const ClientResponse exported =
        call_json("POST", "/api/admin/export-book", owner(), {{"book_id", acme.book_id}, {"path", archive.string()}});
    ASSERT_EQ(exported.status, 200) << exported.body;
    // Without at least one row in each of these tables, the comparisons of source and copy below
    // would have nothing to compare.
    for (const char* table : {"settlements", "recognition_schedules", "book_preset_applications"})
        EXPECT_GE(body_of(exported)["counts"][table], 1) << table;
    const ClientResponse preview =
        call_json("POST", "/api/admin/import-book:preview", owner(), {{"bundle_path", archive.string()}});
    ASSERT_EQ(preview.status, 200) << preview.body;
    EXPECT_EQ(body_of(preview)["importable"], true) << preview.body;
    const ClientResponse imported = call_json("POST", "/api/admin/import-book", owner(), {{"bundle_path", archive.string()}});
    ASSERT_EQ(imported.status, 201) << imported.body;
    const std::string copy_base = "/v1/books/" + body_of(imported)["book"]["id"].get<std::string>();
    const std::string company = body_of(imported)["book"]["company_id"];

    // The chain of replacements holds between the new ids as it held between the old: the
    // statuses from the first settlement on, each naming the one before it.
    auto chain = [](const std::string& base) {
        // Settlements are looked up by id because the list's order says nothing about the chain.
        // The walk starts at the one that replaces no other and follows
        // `replacement_settlement_id` to the end.
        std::map<std::string, json> by_id;
        const json items = body_of(call_json("GET", base + "/settlements", owner()))["items"];
        for (const json& item : items) by_id[item["id"]] = item;
        std::string at;
        for (const auto& [id, item] : by_id)
            if (item["replaces_settlement_id"].is_null()) at = id;
        std::vector<std::string> statuses;
        // The size condition ends the walk if the links form a ring. With three settlements at
        // most four statuses are collected, which no longer equals the expected three, so a ring
        // fails the test and does not hang it.
        while (!at.empty() && by_id.count(at) && statuses.size() <= by_id.size()) {
            // `item` refers to the map's entry and not to `at`. It still means the present
            // settlement after `at` has moved on, which the check of the back link below relies
            // on.
            const json& item = by_id[at];
            statuses.push_back(item["status"]);
            at = item["replacement_settlement_id"].is_string() ? item["replacement_settlement_id"].get<std::string>() : "";
            if (!at.empty()) {
                EXPECT_EQ(by_id[at]["replaces_settlement_id"], item["id"]) << base;
            }
        }
        return statuses;
    };
    // The parentheses keep the preprocessor from splitting the braces' commas into further macro
    // arguments.
    EXPECT_EQ(chain(acme.base), (std::vector<std::string>{"replaced", "replaced", "posted"}));
    EXPECT_EQ(chain(copy_base), chain(acme.base));
    const json copied_settlements = body_of(call_json("GET", copy_base + "/settlements", owner()))["items"];
    // Each of the three copies must have an id other than the first settlement's. Their net
    // amounts equal it because a replacement with nothing but a new posting date keeps the amount.
    for (const json& copied : copied_settlements) {
        EXPECT_NE(copied["id"], settlement["id"]);
        EXPECT_EQ(copied["net_amount"], settlement["net_amount"]);
    }
    const json copied_schedules = body_of(call_json("GET", copy_base + "/recognition-schedules", owner()))["items"];
    ASSERT_EQ(copied_schedules.size(), 1u) << copied_schedules;
    const std::string copied_schedule = copied_schedules[0]["id"];
    EXPECT_NE(copied_schedule, schedule["id"]);
    const json presets = body_of(call_json("GET", copy_base, owner()))["applied_presets"];
    EXPECT_EQ(presets.size(), body_of(call_json("GET", acme.base, owner()))["applied_presets"].size());

    auto conn = open_shared_database();
    // No row of the copy keeps an id of the source's, its company's included.
    EXPECT_EQ(count_of(*conn, "SELECT COUNT(*) FROM audit_log WHERE book_id = '" + copy_base.substr(10) +
                                  "' AND entity_id IN (SELECT id FROM settlements WHERE book_id = '" + acme.book_id +
                                  "' UNION SELECT id FROM recognition_schedules WHERE book_id = '" + acme.book_id +
                                  "' UNION SELECT company_id FROM books WHERE id = '" + acme.book_id + "')"),
              0);
    // The opposite view of the same rule: an audit row about a company must name the copy's own
    // company, not merely something other than the source's.
    EXPECT_EQ(count_of(*conn, "SELECT COUNT(*) FROM audit_log WHERE book_id = '" + copy_base.substr(10) +
                                  "' AND entity_type = 'company' AND entity_id <> '" + company + "'"),
              0);
    const std::string source_company = *conn->query_text("SELECT company_id FROM books WHERE id = '" + acme.book_id + "'");
    // The company's id may also be inside the recorded JSON. Either column can be NULL, and NULL
    // joined to the other would hide it from `instr`, so both are turned into text first.
    EXPECT_EQ(count_of(*conn, "SELECT COUNT(*) FROM audit_log WHERE book_id = '" + copy_base.substr(10) +
                                  "' AND instr(coalesce(before_json, '') || coalesce(after_json, ''), '" +
                                  source_company + "') > 0"),
              0);

    // Posts what is due by the end of March and returns how many lines of the schedule now have a
    // journal entry. The count comes from the database, so the two books can be compared by the
    // outcome and not by what the answer claims.
    auto post_due = [&](const std::string& base, const std::string& id) {
        const ClientResponse posted =
            call_json("POST", base + "/recognition-schedules/" + id + ":postDue", owner(), {{"as_of", "2026-03-31"}});
        EXPECT_EQ(posted.status, 200) << posted.body;
        return count_of(*conn, "SELECT COUNT(*) FROM recognition_schedule_lines WHERE schedule_id = '" + id +
                                   "' AND journal_entry_id IS NOT NULL");
    };
    const int64_t posted = post_due(acme.base, schedule["id"]);
    EXPECT_GT(posted, 0);
    EXPECT_EQ(post_due(copy_base, copied_schedule), posted);
    // Sorted by the text of date, account and amounts, so neither entry numbers nor the order of
    // posting matter. Both books have had their due lines posted by now, so those entries are part
    // of the comparison.
    auto ledger = [&](const std::string& book) {
        return conn->query_text("SELECT group_concat(x, ';') FROM (SELECT e.posting_date || ' ' || a.code || ':' || "
                                "l.debit_functional || '/' || l.credit_functional AS x FROM journal_lines l JOIN "
                                "journal_entries e ON e.id = l.entry_id JOIN accounts a ON a.id = l.account_id WHERE "
                                "e.book_id = '" + book + "' ORDER BY 1)")
            .value_or("");
    };
    EXPECT_EQ(ledger(copy_base.substr(10)), ledger(acme.book_id));
}

// A bundle folder of a document and evidence files, for crafted cases.
fs::path bundle_folder(const json& data, const std::map<std::string, std::string>& evidence = {}) {
    const fs::path folder = scratch_folder();
    const json document = {{"bundle_version", 1},
                           {"source", {{"book", {{"id", "old-book"}, {"code", "CRAFT"}, {"name", "Craft"}}}}},
                           {"data", data}};
    write_file(folder / "bundle.json", document.dump());
    for (const auto& [name, bytes] : evidence) write_file(folder / "evidence" / name, bytes);
    return folder;
}

// Packs the entries in the given order and under the given names, without correcting them. That is
// what lets the tests build archives with `../`, absolute or clashing names, which an export would
// not produce.
fs::path zip_of(const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path path = scratch_folder() / "crafted.zip";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    corvane::ZipWriter writer(file);
    for (const auto& [name, bytes] : files) {
        writer.begin_file(name);
        writer.write(bytes.data(), bytes.size());
        writer.end_file();
    }
    // `finish` still writes to the file, so it has to come before `fclose`. The writer is handed
    // the open file, and closing it is left to this function.
    writer.finish();
    std::fclose(file);
    return path;
}

// Enough for a bundle that is refused before its rows are written. It has no `book_id` and no
// timestamps; the tests whose rows must get as far as the ledger's rules add them to a copy.
const json kAccount = {{"id", "acc-1"}, {"code", "1000"}, {"name", "Cash"}, {"type", "asset"},
                       {"normal_balance", "debit"}, {"report_category", "current_asset"}};

// Each case has a single flaw and must be refused with its own message. The counts taken once
// before the loop hold for all cases, since none of them may add a book, a company or an evidence
// file.
TEST(BookBundlesE2E, CraftedBundlesAreRefusedAndChangeNothing) {
    const fs::path evidence = fs::path(shared_server().runtime_dir()) / "evidence";
    json bad_key = kAccount;
    // SQLite matches column names without regard to case, so `BOOK_ID` would reach the `book_id`
    // column if it were put into a statement. Keys therefore have to match the column's exact
    // spelling.
    bad_key["BOOK_ID"] = "elsewhere";
    json no_id = kAccount;
    no_id.erase("id");
    // A readable document without rows. The archives built from it are refused for the name of
    // their other entry and not for what the document says.
    const std::string document = json{{"bundle_version", 1},
                                      {"source", {{"book", {{"id", "b"}, {"code", "Z"}}}}},
                                      {"data", json::object()}}
                                     .dump();
    // The folder is in order up to here. The link added below sits beside a regular file, so the
    // refusal has to come from looking at each entry and not just at the first.
    const fs::path linked = bundle_folder({{"accounts", json::array({kAccount})}}, {{"a.pdf", "x"}});
    // Past the bulk threshold, where the journal's kept tables are also worked out on the side.
    json padding = json::array();
    for (int i = 0; i < 6000; ++i) padding.push_back({{"id", "audit-" + std::to_string(i)}});
    ASSERT_EQ(::symlink("/etc/passwd", (linked / "evidence" / "b.pdf").c_str()), 0);
    // The bundle folder itself named through a link.
    const TempDir temp_linked_root;
    // The target is a sound bundle folder; the one thing wrong is that the request names it
    // through a link.
    const fs::path linked_root = temp_linked_root.path() / "bundle";
    ASSERT_EQ(::symlink(bundle_folder({{"accounts", json::array({kAccount})}}).c_str(), linked_root.c_str()), 0);
    // Only the 22-byte end record, counting no entries.
    const TempDir temp_empty_zip;
    const fs::path empty_zip = temp_empty_zip.path() / "empty.zip";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a request reads the file.
    std::ofstream(empty_zip, std::ios::binary) << std::string("PK\x05\x06", 4) << std::string(18, '\0');
    struct Case {
        const char* name;
        fs::path path;
        std::string message;
    } cases[] = {
        {"key that is no exact column", bundle_folder({{"accounts", json::array({bad_key})}}),
         "accounts rows hold a key that is not a column of the table: BOOK_ID"},
        {"key that is no exact column, in a large bundle",
         bundle_folder({{"accounts", json::array({bad_key})}, {"audit_log", padding}}),
         "accounts rows hold a key that is not a column of the table: BOOK_ID"},
        {"row without id", bundle_folder({{"accounts", json::array({no_id})}}), "accounts rows must have a string id"},
        {"attachment id with a parent step",
         bundle_folder({{"attachments", json::array({{{"id", "../../escape"}, {"uri", "/x/a.pdf"}}})}},
                       {{"a.pdf", "x"}}),
         "attachments row id cannot serve as a file name"},
        {"link in a bundle folder", linked, "bundle content contains symbolic links, which are not allowed"},
        {"bundle folder named through a link", linked_root, "bundle content contains symbolic links, which are not allowed"},
        {"zip-slip name", zip_of({{"bundle.json", document}, {"../escape.txt", "x"}}),
         "zip bundle contains unsafe paths, which are not allowed"},
        {"absolute name", zip_of({{"/tmp/escape.txt", "x"}, {"bundle.json", document}}),
         "zip bundle contains absolute paths, which are not allowed"},
        {"archive of no entries", empty_zip, "zip bundle is empty"},
    };
    auto conn = open_shared_database();
    // An import can create a company as well as a book, so both are counted: a leftover of either
    // kind shows as a changed sum.
    auto books = [&] { return count_of(*conn, "SELECT COUNT(*) FROM books") + count_of(*conn, "SELECT COUNT(*) FROM companies"); };
    // Counts files and folders at any depth, so an empty folder left by a refused import is
    // noticed too. The folder may not exist yet if no earlier test stored evidence, which counts
    // as 0.
    auto evidence_entries = [&] {
        std::error_code error;
        return fs::exists(evidence) ? std::distance(fs::recursive_directory_iterator(evidence), {}) : 0;
    };
    const int64_t books_before = books();
    const auto evidence_before = evidence_entries();
    for (const Case& c : cases) {
        expect_error(call_json("POST", "/api/admin/import-book", owner(), {{"bundle_path", c.path.string()}}), 400,
                     "INVALID_BUNDLE", c.message, "bundle_path");
        EXPECT_EQ(books(), books_before) << c.name;
        EXPECT_EQ(evidence_entries(), evidence_before) << c.name;
    }
    // This is where the archive's absolute entry would have landed had its name been used as it
    // stands.
    EXPECT_FALSE(fs::exists("/tmp/escape.txt"));
}

// A line against its table's CHECK constraints fails the import of a small bundle and of a
// large one (inserted past the triggers, its kept tables worked out on the side) alike, and
// leaves nothing behind.
TEST(BookBundlesE2E, ALineAgainstItsChecksFailsAnImportOfAnySize) {
    json account = kAccount;
    // The account has to be complete here: the failure expected is that of the journal line's
    // CHECK, and a missing column would fail first.
    account["book_id"] = "old-book";
    account["created_at"] = account["updated_at"] = "2026-01-02T00:00:00.000Z";
    // The entry is a draft. Its lines come to 10 in debit against 5 in credit, and the refusal
    // looked for is that of the line's own constraint, not the balance message that posted entries
    // get in the next test.
    const json entry = {{"id", "e-1"}, {"book_id", "old-book"}, {"entry_no", "JV-1"}, {"status", "draft"}, {"transaction_date", "2026-01-02"},
                        {"posting_date", "2026-01-02"}, {"source_ref", "manual:1"}, {"source_type", "manual"},
                        {"description", "checked"}, {"created_at", "2026-01-02T00:00:00.000Z"},
                        {"updated_at", "2026-01-02T00:00:00.000Z"}};
    // The line number is read from the id's third character, so `l-2` gives 2 and ids must have
    // the form `l-` and one digit. The rate is 1, so the same amounts serve as source and
    // functional figures.
    auto line = [](const char* id, const char* debit, const char* credit) {
        return json{{"id", id}, {"entry_id", "e-1"}, {"line_no", id[2] - '0'}, {"account_id", "acc-1"},
                    {"source_currency", "USD"}, {"exchange_rate", "1"}, {"debit_source", debit},
                    {"credit_source", credit}, {"debit_functional", debit}, {"credit_functional", credit}};
    };
    // Both sides above zero breaks the lines' amount checks.
    const json data = {{"accounts", json::array({account})},
                       {"journal_entries", json::array({entry})},
                       {"journal_lines", json::array({line("l-1", "5", "0"), line("l-2", "5", "5")})}};
    json large = data;
    // `audit_log` is not in the data yet: the first access creates it as null and `push_back`
    // turns it into an array. The other tables stay the same, so size is the one difference
    // between the two bundles.
    for (int i = 0; i < 6000; ++i) large["audit_log"].push_back({{"id", "audit-" + std::to_string(i)}});
    auto conn = open_shared_database();
    const int64_t books_before = count_of(*conn, "SELECT COUNT(*) FROM books");
    std::vector<ClientResponse> refusals;
    // The same target code serves both rounds, because a refused import must not leave a book that
    // occupies it.
    for (const json& bundle : {data, large}) {
        refusals.push_back(call_json("POST", "/api/admin/import-book", owner(),
                                     {{"bundle_path", bundle_folder(bundle).string()}, {"target_code", "CHECKED"}}));
        EXPECT_NE(refusals.back().body.find("CHECK constraint failed"), std::string::npos) << refusals.back().status << refusals.back().body;
        EXPECT_EQ(count_of(*conn, "SELECT COUNT(*) FROM books"), books_before);
    }
    // The small and the large bundle are inserted in different ways, and a client must not be able
    // to tell: status and error object have to be the same.
    EXPECT_EQ(refusals[0].status, refusals[1].status);
    EXPECT_EQ(body_of(refusals[0])["error"], body_of(refusals[1])["error"]);
}

// Bundles whose rows the ledger would never have written, each refused with its first
// problem named: the live file keeps every row and no staging folder is left.
TEST(BookBundlesE2E, UnsoundLedgersAreRefusedAndChangeNothing) {
    json account = kAccount;
    account["book_id"] = "old-book";
    account["created_at"] = account["updated_at"] = "2026-01-02T00:00:00.000Z";
    // The date is used for both the transaction and the posting, so a bad one is reported for
    // `transaction_date`, the column named in the expected message.
    auto entry = [](const char* status, const char* date = "2026-01-02") {
        return json{{"id", "e-1"}, {"book_id", "old-book"}, {"entry_no", "JV-1"}, {"status", status},
                    {"transaction_date", date}, {"posting_date", date}, {"source_ref", "manual:1"},
                    {"source_type", "manual"}, {"description", "sound?"}, {"created_at", "2026-01-02T00:00:00.000Z"},
                    {"updated_at", "2026-01-02T00:00:00.000Z"}};
    };
    // The amounts are JSON values and not C strings, so that a case can put a number such as 5 or
    // 1e308 where the ledger wants a decimal text.
    auto line = [](const char* id, const json& debit, const json& credit) {
        return json{{"id", id}, {"entry_id", "e-1"}, {"line_no", id[2] - '0'}, {"account_id", "acc-1"},
                    {"source_currency", "USD"}, {"exchange_rate", "1"}, {"debit_source", debit},
                    {"credit_source", credit}, {"debit_functional", debit}, {"credit_functional", credit}};
    };
    auto ledger = [&](const json& head, const json& lines) {
        return json{{"accounts", json::array({account})}, {"journal_entries", json::array({head})}, {"journal_lines", lines}};
    };
    auto posted = [&](const json& debit, const json& credit) {
        return ledger(entry("posted"), json::array({line("l-1", debit, "0"), line("l-2", "0", credit)}));
    };
    json large = ledger(entry("posted"), json::array({line("l-1", "5", "0"), line("l-2", "0", "4")}));
    // These audit rows are complete, unlike the padding in the tests above that has just an id:
    // the large bundle must be refused for its unbalanced entry, so the padding may not raise a
    // complaint of its own.
    for (int i = 0; i < 6000; ++i)
        large["audit_log"].push_back({{"id", "audit-" + std::to_string(i)}, {"book_id", "old-book"},
                                      {"entity_type", "book"}, {"entity_id", "old-book"}, {"action", "note"},
                                      {"performed_at", "2026-01-02T00:00:00.000Z"}});
    json no_name = account;
    no_name.erase("name");
    json deep_text = posted("5", "5");
    // Here the nesting is inside a string, so the document parses and the preview can give its
    // verdict. The case built below has the same nesting as real JSON, and there the document
    // itself is refused.
    deep_text["journal_lines"][0]["dimension_json"] = std::string(100000, '[') + std::string(100000, ']');
    // A nested value too deep for any recursive writer: the document's text is made by hand.
    json with_marker = posted("5", "5");
    // The null marks the place where the nested value goes. It is set on the first line alone, so
    // the text searched for occurs once.
    with_marker["journal_lines"][0]["dimension_json"] = nullptr;
    const fs::path deep_value = bundle_folder(with_marker);
    {
        std::string text = read_file(deep_value / "bundle.json");
        // `dump()` without arguments writes no blank after the colon, which this text depends on.
        // Were it not found, `replace` would throw because of the position past the end.
        const std::string key = "\"dimension_json\":null";
        text.replace(text.find(key), key.size(),
                     "\"dimension_json\":" + std::string(100000, '[') + std::string(100000, ']'));
        write_file(deep_value / "bundle.json", text);
    }
    const std::string document = json{{"bundle_version", 1},
                                      {"source", {{"book", {{"id", "b"}, {"code", "Z"}}}}},
                                      {"data", json::object()}}
                                     .dump();
    const std::string not_a_calendar_date = "journal_entries row e-1 transaction_date is not a calendar date";
    const std::string out_of_range =
        "journal_lines row l-1 debit_source is not a decimal amount of at most 6 places within the ledger's range";
    const std::string numeric = "journal_lines row l-1 debit_source must be a decimal text";
    // What the preview says: the import's verdict (200, not importable), or the same refusal
    // (400) where the document itself does not read.
    enum class Preview { verdict, refused };
    using enum Preview;
    struct Case {
        const char* name;
        fs::path path;
        std::string message;  // exact, or the start of it when `prefix`
        Preview preview;
        bool prefix = false;
    } cases[] = {
        {"unbalanced", bundle_folder(posted("5", "4")), "journal_entries row e-1 does not balance in source currency USD",
         verdict},
        {"unbalanced, in a large bundle", bundle_folder(large),
         "journal_entries row e-1 does not balance in source currency USD", verdict},
        {"posted without lines", bundle_folder(ledger(entry("posted"), json::array())),
         "journal_entries row e-1 is posted with 0 lines", verdict},
        {"30-digit amount", bundle_folder(posted("123456789012345678901234567890", "5")), out_of_range, verdict},
        {"numeric amount", bundle_folder(posted(5, "5")), numeric, verdict},
        {"1e308", bundle_folder(posted(1e308, "5")), numeric, verdict},
        {"1e999", [&] {
             // A JSON number in memory cannot hold 1e999, so it is written into the text. The
             // replaced piece, `"debit_source":"5"`, is 14 + 1 + 3 = 18 characters long, and its
             // first occurrence is in line l-1. Just the start of the message is compared, since
             // the rest is the parser's wording.
             const fs::path folder = bundle_folder(posted("5", "5"));
             std::string text = read_file(folder / "bundle.json");
             text.replace(text.find("\"debit_source\":\"5\""), 18, "\"debit_source\":1e999");
             write_file(folder / "bundle.json", text);
             return folder;
         }(),
         "book bundle is not valid JSON: number overflow", refused, true},
        {"NaN", bundle_folder(posted("NaN", "5")), out_of_range, verdict},
        {"negative", bundle_folder(posted("-5", "-5")), "journal_lines row l-1 debit_source is below zero", verdict},
        {"posted before its date",
         bundle_folder(ledger([&] {
             // The posting date lies one day before the transaction date of 2026-01-02. The lines
             // balance at 5, so the date rule is the one that is broken.
             json head = entry("posted");
             head["posting_date"] = "2026-01-01";
             return head;
         }(), json::array({line("l-1", "5", "0"), line("l-2", "0", "5")}))),
         "journal_entries row breaks the ledger's rules: CHECK constraint failed: posting_date >= transaction_date",
         verdict},
        {"yesterday", bundle_folder(ledger(entry("posted", "yesterday"), json::array({line("l-1", "5", "0"), line("l-2", "0", "5")}))),
         not_a_calendar_date, verdict},
        {"repeated id", bundle_folder({{"accounts", json::array({account, account})}}), "accounts rows repeat the id acc-1",
         verdict},
        {"missing required column", bundle_folder({{"accounts", json::array({no_name})}}),
         "accounts row breaks the ledger's rules: NOT NULL constraint failed: accounts.name", verdict},
        {"deeply nested value", deep_value, "journal_lines[0].dimension_json nests deeper than 256 levels", refused},
        {"deeply nested text", bundle_folder(deep_text), "journal_lines row l-1 dimension_json nests deeper than 256 levels",
         verdict},
        {"a file and a folder of one name",
         zip_of({{"bundle.json", document}, {"evidence/a.pdf", "x"}, {"evidence/a.pdf/b.pdf", "y"}}),
         "zip bundle holds more than one entry named evidence/a.pdf, which is not allowed", refused},
    };
    const std::string db_path = shared_server().runtime_dir() + "/data/corvane.db";
    const fs::path staging = corvane::bundle_staging_directory(db_path);
    // Counts the direct entries of the staging folder, which may not exist before the first bundle
    // is unpacked. The figure before the loop is the yardstick, not zero, so leftovers of other
    // tests do not matter.
    auto staged = [&] {
        std::error_code error;
        return fs::exists(staging) ? std::distance(fs::directory_iterator(staging), {}) : 0;
    };
    const auto staged_before = staged();
    owner();  // the owner's token is made at its first use
    auto expect_message = [](const Case& c, const std::string& message) {
        if (c.prefix) EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.name;
        else EXPECT_EQ(message, c.message) << c.name;
    };
    for (const Case& c : cases) {
        // The snapshot is taken per case and after the owner's token has been made; otherwise the
        // token's row would appear between the two snapshots and look like something the import
        // wrote.
        const std::string rows_before = stored_rows(db_path);
        const ClientResponse previewed =
            call_json("POST", "/api/admin/import-book:preview", owner(), {{"bundle_path", c.path.string()}});
        // A document that does not read gives the preview nothing to judge, so it answers 400 with
        // the message in the error. A document that reads but is unsound gets 200 with the same
        // kind of message in `validation_error`.
        if (c.preview == refused) {
            ASSERT_EQ(previewed.status, 400) << c.name << ": " << previewed.body;
            expect_message(c, body_of(previewed)["error"]["message"]);
        } else {
            ASSERT_EQ(previewed.status, 200) << c.name << ": " << previewed.body;
            const json preview = body_of(previewed);
            EXPECT_EQ(preview["importable"], false) << c.name;
            expect_message(c, preview["validation_error"]);
        }
        EXPECT_EQ(staged(), staged_before) << c.name;

        const ClientResponse r = call_json("POST", "/api/admin/import-book", owner(), {{"bundle_path", c.path.string()}});
        // Whichever way the preview put it, the import refuses with 400 and with the same message.
        ASSERT_EQ(r.status, 400) << c.name << ": " << r.body;
        const json error = body_of(r)["error"];
        EXPECT_EQ(error["code"], "INVALID_BUNDLE") << c.name;
        expect_message(c, error["message"]);
        // Compared inside EXPECT_TRUE, so that a failure does not print the whole database twice.
        EXPECT_TRUE(stored_rows(db_path) == rows_before) << c.name;
        EXPECT_EQ(staged(), staged_before) << c.name;
    }
}

// Rows beside the journal that the API would never have written, each column kind in
// documents, cash documents, settlements, schedules, assets and payroll: the preview and the
// import refuse each alike, naming the table, the row and the column, and nothing is written.
TEST(BookBundlesE2E, UnsoundColumnsOfEveryKindAreRefusedByPreviewAndImportAlike) {
    // Money of a book at scale 2 may have the four places of a foreign currency's minor units.
    const std::string four_places = "is not a decimal amount of at most 4 places within the ledger's range";
    struct Case {
        const char* table;
        const char* column;
        json value;
        std::string problem;
    } cases[] = {
        {"periods", "status", "locked", "is not one of open, soft_closed, closed"},
        {"accounts", "normal_balance", "both", "is not one of debit, credit"},
        {"invoices", "amount_total", 12.5, "must be a decimal text"},
        {"invoices", "issue_date", "yesterday", "is not a calendar date"},
        {"invoices", "due_date", "2025-02-30", "is not a calendar date"},
        {"invoices", "status", "bogus", "is not one of issued, open, overdue, partial, paid, credited, void"},
        {"bills", "amount_total", "123456789012345678901234567890", four_places},
        {"purchase_receipts", "exchange_rate", "0", "is not above zero"},
        {"customer_refunds", "amount_total", "1e3", four_places},
        {"customer_refunds", "refund_mode", "cash", "is not one of document, balance"},
        {"payments", "amount_total", "-50.00", "is below zero"},
        {"receipts", "unapplied_amount", "abc", four_places},
        {"expenses", "expense_date", "2025-13-01", "is not a calendar date"},
        {"settlements", "gross_amount", "NaN", four_places},
        {"settlements", "updated_at", "2026-01-02 10:00", "is not a timestamp"},
        {"recognition_schedules", "amount_total", "90.00005", four_places},
        {"recognition_schedule_lines", "recognition_date", "2026-02-29", "is not a calendar date"},
        {"fixed_assets", "cost", "-1.00", "is below zero"},
        {"fixed_asset_depreciation_runs", "run_type", "melt", "is not one of depreciation, sale, scrap, write_off"},
        {"payroll_runs", "gross_pay", "1,000.00", four_places},
        {"payroll_run_components", "quantity", "1.23456", four_places},
        {"tax_codes", "rate", true, "must be a decimal text"},
        {"journal_entries", "status", "bogus", "is not one of draft, posted, reversed"},
        {"audit_log", "performed_at", "noon", "is not a timestamp"},
    };
    const std::string db_path = shared_server().runtime_dir() + "/data/corvane.db";
    owner();  // the owner's token is made at its first use
    // Checks one bundle from both sides against a single message. An ASSERT in here leaves the
    // lambda and not the test, so the remaining cases still run.
    auto expect_refused = [&](const std::string& name, const json& data, const std::string& message) {
        const fs::path folder = bundle_folder(data);
        const std::string rows_before = stored_rows(db_path);
        const ClientResponse previewed =
            call_json("POST", "/api/admin/import-book:preview", owner(), {{"bundle_path", folder.string()}});
        ASSERT_EQ(previewed.status, 200) << name << ": " << previewed.body;
        EXPECT_EQ(body_of(previewed)["importable"], false) << name;
        EXPECT_EQ(body_of(previewed)["validation_error"], message) << name;
        expect_error(call_json("POST", "/api/admin/import-book", owner(), {{"bundle_path", folder.string()}}), 400,
                     "INVALID_BUNDLE", message, "bundle_path");
        EXPECT_TRUE(stored_rows(db_path) == rows_before) << name;
    };
    for (const Case& c : cases) {
        // The row has an id and the one bad column; its other columns are missing. The expected
        // message is still about the bad value, so values are judged before missing columns are.
        // For the first case it reads: periods row row-1 status is not one of open, soft_closed,
        // closed.
        const json row = {{"id", "row-1"}, {c.column, c.value}};
        expect_refused(std::string(c.table) + "." + c.column, {{c.table, json::array({row})}},
                       std::string(c.table) + " row row-1 " + c.column + " " + c.problem);
    }
    // A reference is read once every row has its new id: one that names no row of the table
    // it refers to is refused, a row of another table included.
    const json invoice = {{"id", "row-1"}, {"customer_id", "acc-1"}};
    json account = kAccount;
    account["book_id"] = "old-book";
    account["created_at"] = account["updated_at"] = "2026-01-02T00:00:00.000Z";
    expect_refused("invoices.customer_id", {{"invoices", json::array({invoice})}},
                   "invoices row row-1 customer_id names no customers row of the bundle");
    expect_refused("invoices.customer_id naming an account",
                   {{"accounts", json::array({account})}, {"invoices", json::array({invoice})}},
                   "invoices row row-1 customer_id names no customers row of the bundle");
}

// A bundle folder whose evidence folder another program keeps swapping for a link to a
// folder of its own while the imports run: each import takes the bundle's own file or
// refuses the link, and no byte of the other folder reaches the service's evidence.
TEST(BookBundlesE2E, AnEvidenceFolderSwappedForALinkDuringImportsLetsNoForeignFileIn) {
    const std::string own = "the bundle's own evidence";
    const std::string foreign = "FOREIGN bytes from elsewhere";
    // The hash is that of the bundle's own bytes. The uri points to a place outside the bundle,
    // while the file is supplied as `att-1.pdf`, named by the attachment's id and the extension.
    const json attachment = {{"id", "att-1"}, {"book_id", "old-book"}, {"name", "a.pdf"},
                             {"uri", "file:///elsewhere/a.pdf"}, {"sha256", corvane::crypto::sha256_hex(own)},
                             {"created_at", "2026-01-02T00:00:00.000Z"}};
    const TempDir temp;
    const fs::path& folder = temp.path();
    write_file(folder / "bundle.json", json{{"bundle_version", 1},
                                            {"source", {{"book", {{"id", "old-book"}, {"code", "FLIP"}, {"name", "Flip"}}}}},
                                            {"data", {{"attachments", json::array({attachment})}}}}
                                           .dump());
    write_file(folder / "evidence" / "att-1.pdf", own);
    const TempDir temp_elsewhere;
    const fs::path& elsewhere = temp_elsewhere.path();
    write_file(elsewhere / "att-1.pdf", foreign);

    std::atomic<bool> stop{false};
    // One turn moves the real folder aside, puts a link in its place, removes the link and moves
    // the folder back. An import can meet the folder, the link or, between the steps, neither.
    // `stop` is read at the start of a turn, so the thread ends with the real folder back in
    // place.
    std::thread flipper([&] {
        const fs::path evidence = folder / "evidence", kept = folder / "evidence.kept";
        while (!stop) {
            if (::rename(evidence.c_str(), kept.c_str()) != 0) continue;
            if (::symlink(elsewhere.c_str(), evidence.c_str()) == 0) {
                // Gives an import the chance to run while the link is in place; the second yield
                // does the same for the real folder, without which the successes expected below
                // would be less likely.
                std::this_thread::yield();
                ::unlink(evidence.c_str());
            }
            ::rename(kept.c_str(), evidence.c_str());
            std::this_thread::yield();
        }
    });
    // Between the thread's start and its join there are just EXPECTs: an ASSERT would return from
    // the test, and destroying a thread that has not been joined ends the whole process.
    int imported = 0;
    for (int i = 0; i < 60; ++i) {
        // No target code is sent, so each further success depends on the service finding another
        // free code for the copy of FLIP.
        const ClientResponse r = call_json("POST", "/api/admin/import-book", owner(), {{"bundle_path", folder.string()}});
        if (r.status == 201) ++imported;
        else EXPECT_EQ(r.status, 400) << r.body;
    }
    stop = true;
    flipper.join();
    EXPECT_GT(imported, 0);

    int own_copies = 0;
    // Goes through the evidence of the whole shared server, wherever an import may have put a
    // file. Finding the bundle's own bytes at least once shows that the search looks in the right
    // place and that some import really copied the file.
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(shared_server().runtime_dir()) / "evidence")) {
        if (!entry.is_regular_file()) continue;
        const std::string bytes = read_file(entry.path());
        EXPECT_NE(bytes, foreign) << entry.path();
        if (bytes == own) ++own_copies;
    }
    EXPECT_GT(own_copies, 0);
}

// The cap comes from the environment at start, so this needs a server of its own, and with it a
// token of its own made with the bootstrap token.
TEST(BookBundlesE2E, ExtractionStopsAtTheEntryCap) {
    TestServer capped(TestServer::Options{{{"CORVANE_BUNDLE_MAX_ENTRIES", "3"}}, true});
    const ClientResponse created = capped.request(
        "POST", "/api/settings/tokens",
        {{"Authorization", "Bearer " + capped.bootstrap_token()}, {"Content-Type", "application/json"}, {"Idempotency-Key", "t"}},
        json{{"label", "owner"}, {"principal_id", "cap-owner"}, {"preset", "owner"}}.dump());
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string token = body_of(created)["secret"];
    std::vector<std::pair<std::string, std::string>> files;
    // Five entries against a cap of 3. The archive has no `bundle.json`, and the message is still
    // about the number of entries, so the cap takes effect before the document is looked for.
    for (int i = 0; i < 5; ++i) files.emplace_back("evidence/f" + std::to_string(i), "x");
    const fs::path archive = zip_of(files);
    const ClientResponse refused = capped.request(
        "POST", "/api/admin/import-book:preview", {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
        json{{"bundle_path", archive.string()}}.dump());
    expect_error(refused, 400, "INVALID_BUNDLE", "zip bundle holds more than 3 entries", "bundle_path");
}

// Both export routes take a path from the client, so each target is tried on both. The database,
// its write-ahead log and the evidence folder stand for files whose replacement would destroy
// stored data.
TEST(BookBundlesE2E, ExportsNeverLandOnTheLiveStores) {
    const AcmeBook acme("GUARDED");
    const fs::path root = shared_server().runtime_dir();
    for (const fs::path& target : {root / "data" / "corvane.db", root / "data" / "corvane.db-wal",
                                   root / "evidence" / "out.zip"}) {
        expect_error(call_json("POST", "/api/admin/export-book", owner(), {{"book_id", acme.book_id}, {"path", target.string()}}),
                     400, "VALIDATION_FAILED",
                     "path must not name the live database or a folder the service keeps its own files in", "path");
        expect_error(call_json("POST", "/api/admin/export-view", owner(), {{"path", target.string()}}), 400,
                     "VALIDATION_FAILED", "path must not name the live database or a folder the service keeps its own files in",
                     "path");
    }
    EXPECT_FALSE(fs::exists(root / "evidence" / "out.zip"));
    // The book can still be read, so the refused exports did not touch the database file.
    EXPECT_EQ(call_json("GET", acme.base, owner()).status, 200);
    // A link at the target is neither followed nor replaced.
    const TempDir temp;
    const fs::path& folder = temp.path();
    write_file(folder / "kept.txt", "kept");
    fs::create_symlink(folder / "kept.txt", folder / "link.zip");
    expect_error(call_json("POST", "/api/admin/export-book", owner(), {{"book_id", acme.book_id}, {"path", (folder / "link.zip").string()}}),
                 400, "VALIDATION_FAILED", "path must not name a symbolic link", "path");
    EXPECT_EQ(read_file(folder / "kept.txt"), "kept");
    EXPECT_TRUE(fs::is_symlink(folder / "link.zip"));
}

// Closing a readable descriptor of the live database would drop the locks the service's
// connections hold on it: another program's last close would then remove the log under the
// running service, and the writes after it would be lost at the next kill. The file is
// refused, named as it is, through a link, or as a bundle folder's document.
TEST(BookBundlesE2E, TheLiveDatabaseIsRefusedAsABundleAndTheServiceKeepsItsLocks) {
    // The path is given as a function because it depends on the server, which is started anew for
    // each case and killed at its end.
    struct Case {
        const char* name;
        const char* route;
        std::function<fs::path(const BackupServer&)> bundle;
    };
    const std::vector<Case> cases = {
        {"the file itself", "/api/admin/import-book:preview", [](const BackupServer& s) { return fs::path(s.db_path()); }},
        {"a link named as an archive", "/api/admin/import-book",
         [](const BackupServer& s) {
             // The name ends in `.zip`, so it does not give away that the database is behind it.
             const fs::path link = fs::path(s.root()) / "live.zip";
             fs::create_symlink(s.db_path(), link);
             return link;
         }},
        {"a folder whose document is a hard link to its log", "/api/admin/import-book:preview",
         [](const BackupServer& s) {
             // A hard link is an ordinary file with a path of its own, so neither a comparison of
             // paths nor a test for symbolic links reveals it; the file's identity does. The log
             // to link to exists by now, since a company was written before this function is
             // called.
             const fs::path folder = fs::path(s.root()) / "bundle-folder";
             fs::create_directory(folder);
             fs::create_hard_link(s.db_path() + "-wal", folder / "bundle.json");
             return folder;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BackupServer server;
        server.create_company("Before");
        const fs::path bundle = c.bundle(server);
        const bool preview = std::string_view(c.route).ends_with(":preview");
        const ClientResponse refused = server.call("POST", c.route, {{"bundle_path", bundle.string()}}, preview ? "-" : "fresh");
        expect_error(refused, 400, "INVALID_BUNDLE", "the live database cannot be imported as a book bundle",
                     "bundle_path");
        {
            // Acts as the other program. The block closes this connection before the next check:
            // the last SQLite connection to leave a database writes the log back and deletes it,
            // and this one would take itself for the last if the service's locks were gone.
            corvane::db::Connection other(server.db_path(), corvane::db::Connection::Open::existing);
            EXPECT_EQ(other.query_int64("SELECT COUNT(*) FROM companies"), 1);
        }
        EXPECT_TRUE(fs::exists(server.db_path() + "-wal")) << "the service's locks on the file were dropped";
        // This write is acknowledged and may still be in the log alone. The kill gives the service
        // no chance to write it back, so the new connection must find it there: 2 companies,
        // Before and After.
        server.create_company("After");
        ::kill(server.server().pid(), SIGKILL);
        server.server().stop();
        corvane::db::Connection after(server.db_path(), corvane::db::Connection::Open::existing);
        EXPECT_EQ(after.query_int64("SELECT COUNT(*) FROM companies"), 2) << "an acknowledged write was lost";
    }
}

// The payload's keys are sent as b, a, d, c and written sorted on both levels. The file is the
// exact text without a final newline, 55 bytes, and `bytes` must agree with it.
TEST(BookBundlesE2E, ViewExportWritesTheSortedPayload) {
    const TempDir temp;
    const fs::path& folder = temp.path();
    const ClientResponse written = call_json("POST", "/api/admin/export-view", owner(),
                                             {{"payload", {{"b", 1}, {"a", {{"d", true}, {"c", nullptr}}}}},
                                              {"directory", folder.string()},
                                              {"file_stem", "Quarterly Review"}});
    ASSERT_EQ(written.status, 200) << written.body;
    const json answer = body_of(written);
    const std::string name = answer["file_name"];
    // The stem is put in lower case with a hyphen for the blank, and 32 hex digits are added. The
    // full name is therefore known from the answer alone, while the folder in the answer is
    // hidden.
    EXPECT_TRUE(std::regex_match(name, std::regex("quarterly-review-[0-9a-f]{32}\\.json"))) << name;
    EXPECT_EQ(answer["directory"], "[hidden]");
    const std::string text = read_file(folder / name);
    EXPECT_EQ(text, "{\n  \"a\": {\n    \"c\": null,\n    \"d\": true\n  },\n  \"b\": 1\n}");
    EXPECT_EQ(answer["bytes"], text.size());

    // Sent without any body: the payload falls back to `{}`, which makes the 2 bytes, and the stem
    // to `corvane-export`.
    const ClientResponse bare =
        shared_server().request("POST", "/api/admin/export-view",
                                {{"Authorization", "Bearer " + owner()}, {"Idempotency-Key", fresh_idempotency_key()}});
    ASSERT_EQ(bare.status, 200) << bare.body;
    EXPECT_EQ(body_of(bare)["bytes"], 2);
    const std::string bare_name = body_of(bare)["file_name"];
    EXPECT_TRUE(std::regex_match(bare_name, std::regex("corvane-export-[0-9a-f]{32}\\.json"))) << bare_name;
    // Named no folder, it lands in the service's temp folder.
    EXPECT_EQ(read_file(shared_server().temp_dir() / bare_name), "{}");

    // For the last two paths `fs::path::filename()` gives `..`, not an empty name, so a check for
    // emptiness alone would let them through.
    for (const char* path : {"/", "/tmp/..", "/tmp/x/.."})
        expect_error(call_json("POST", "/api/admin/export-view", owner(), {{"path", path}}), 400, "INVALID_EXPORT_PATH",
                     "path must include a target file name");
    // An export writes a file, so here the missing key is refused, unlike in the previews.
    expect_error(call_json("POST", "/api/admin/export-view", owner(), json::object(), "-"), 400, "VALIDATION_FAILED",
                 "Idempotency-Key header is required", "headers.Idempotency-Key");
}

// The service's staging folder fills up while a sound bundle unpacks: the preview and the
// import answer the server's error naming the step, never INVALID_BUNDLE, and once there is
// room the import with the same key succeeds (the failed attempt was not kept as its answer).
TEST(BookBundlesE2E, AFullStagingFolderIsTheServersFailureAndTheSameKeySucceedsOnceThereIsRoom) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs on the staging folder needs root";
    // Removed last, after the server and the mount, on every path out (a skip included).
    const TempDir temp_runtime;
    const fs::path& runtime = temp_runtime.path();
    const TempDir temp_bundles;
    const fs::path& bundles = temp_bundles.path();
    {
        // The runtime folder is set by the test so that the staging folder's path is known for the
        // mount. Within this block the mount is declared after the server and is therefore taken
        // down first; the two temporary folders outside the block follow last.
        BackupServer server(Env{{"CORVANE_RUNTIME_DIR", runtime.string()}});
        const std::string company = server.create_company("Full Disk Co");
        const ClientResponse book =
            server.call("POST", "/v1/books", {{"company_id", company}, {"code", "FULL"}, {"name", "Full"}});
        ASSERT_EQ(book.status, 201) << book.body;
        const std::string book_id = json::parse(book.body)["id"];
        // Random bytes, so that the archive does not shrink them below the room there is.
        std::string bytes(2 << 20, '\0');
        std::mt19937 random(7);
        for (char& c : bytes) c = static_cast<char>(random());
        const ClientResponse attached = server.call(
            "POST", "/v1/books/" + book_id + "/attachments",
            {{"content_base64", corvane::crypto::base64_encode(bytes)}, {"sha256", corvane::crypto::sha256_hex(bytes)},
             {"name", "scan.bin"}});
        ASSERT_EQ(attached.status, 201) << attached.body;
        const fs::path bundle = bundles / "full.zip";
        server.ok("POST", "/api/admin/export-book", {{"book_id", book_id}, {"path", bundle.string()}});

        // Mounted after the export, so that the attachment and the archive are made with ordinary
        // room and just the unpacking meets the full folder.
        TmpfsMount staging(runtime / "staging", "512k");
        if (!staging.error().empty()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << staging.error();
        const json request = {{"bundle_path", bundle.string()}};
        // The preview goes without a key. The import's key is the one used again after the mount
        // has grown, with the same request.
        for (const auto& [target, key] : {std::pair{"/api/admin/import-book:preview", "-"},
                                          std::pair{"/api/admin/import-book", "import-on-a-full-disk"}}) {
            SCOPED_TRACE(target);
            const ClientResponse r = server.call("POST", target, request, key);
            EXPECT_EQ(r.status, 500) << r.body;
            const json error = json::parse(r.body)["error"];
            EXPECT_EQ(error["code"], "INTERNAL_ERROR");
            // Two parts are looked for in the message: the step that failed and the system's
            // reason. The text between them is left open.
            EXPECT_NE(error["message"].get<std::string>().find("failed to extract zip bundle entry"), std::string::npos)
                << error;
            EXPECT_NE(error["message"].get<std::string>().find("No space left on device"), std::string::npos) << error;
        }

        // The mount grows in place while the server runs, so nothing but the room changes between
        // the failed attempt and the next.
        ASSERT_TRUE(staging.grow("64m")) << std::strerror(errno);
        const ClientResponse preview = server.call("POST", "/api/admin/import-book:preview", request, "-");
        EXPECT_EQ(preview.status, 200) << preview.body;
        // Were the earlier 500 stored under this key, it would come back here in place of the 201.
        const ClientResponse imported = server.call("POST", "/api/admin/import-book", request, "import-on-a-full-disk");
        ASSERT_EQ(imported.status, 201) << imported.body;
        EXPECT_EQ(json::parse(imported.body)["evidence"]["imported_attachment_files"], 1);
    }
}

}  // namespace
