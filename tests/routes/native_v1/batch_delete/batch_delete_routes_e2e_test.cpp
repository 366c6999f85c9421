// Batch delete seen from outside: all or nothing, a conflict report per blocked id, audit
// rows for what went, and evidence files that follow only a committed delete.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "crypto/crypto.h"
#include "support/api_client.h"
#include "support/book_ledger.h"
#include "support/book_setup.h"
#include "support/subledger_book.h"

namespace corvane::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Fills a copy of extra first and then writes resource and ids over it, so extra can add keys such
// as entry_id but cannot replace those two. The path hangs off base, which lets a caller name a
// book that does not exist.
ClientResponse batch_delete(const std::string& base, const std::string& resource, const json& ids,
                            const std::string& token = owner(), const json& extra = json::object()) {
    json body = extra;
    body["resource"] = resource;
    body["ids"] = ids;
    return call_json("POST", base + "/resources:batchDelete", token, body);
}

// Asks through the API as owner rather than reading the table. Anything but 200 counts as gone.
bool exists(const std::string& path) { return call_json("GET", path, owner()).status == 200; }

// Reads the audit table directly and adds up the rows over the ids. The entity type is the
// singular form, "customer", while the request names the resource "customers". An id without a row
// adds 0, so the sum for untouched ids is 0.
std::int64_t delete_audit_rows(const std::string& entity_type, const std::vector<std::string>& ids) {
    auto conn = open_shared_database();
    std::int64_t rows = 0;
    for (const std::string& id : ids) {
        auto count = conn->prepare(
            "SELECT COUNT(*) FROM audit_log WHERE entity_type = ?1 AND entity_id = ?2 AND action = 'delete'");
        count.bind_all(entity_type, id);
        count.step();
        rows += count.column_int64(0);
    }
    return rows;
}

// A book with a cash and an equity account and entries of 2024 between them.
struct EntryBook {
    // base is the path prefix "/v1/books/<id>" that requests build on; cash and equity hold
    // account ids, not the codes 1000 and 3000.
    std::string base, cash, equity;
    // The book has to exist first because the accounts are created under base. The year 2024
    // covers the February dates that draft() uses.
    explicit EntryBook(const std::string& code) {
        base = "/v1/books/" + create_posting_book(owner(), code, 2024);
        cash = create_book_account(base, "1000", "Cash", "asset", "debit", "current_asset");
        equity = create_book_account(base, "3000", "Capital", "equity", "credit", "equity");
    }
    // Creates a new entry on each call and returns its id. It debits 10 to cash and credits 10 to
    // equity at rate 1, so it balances and can be posted. These two lines are what the conflict
    // messages later count as "Journal Entry Lines (2)".
    std::string draft() const {
        const json lines = {
            {{"account_id", cash}, {"source_currency", "USD"}, {"exchange_rate", "1"}, {"debit_source", "10"}},
            {{"account_id", equity}, {"source_currency", "USD"}, {"exchange_rate", "1"}, {"credit_source", "10"}}};
        return created_id(call_json("POST", base + "/entries", owner(),
                                    {{"transaction_date", "2024-02-01"}, {"posting_date", "2024-02-01"},
                                     {"source_ref", "manual:capital"}, {"source_type", "manual"},
                                     {"description", "Capital"}, {"lines", lines}}));
    }
    // Uses EXPECT because the ASSERT macros return without a value and do not compile in a
    // function that returns a string. If posting fails, the test is marked failed but still runs
    // on with the id of a draft.
    std::string posted() const {
        const std::string entry = draft();
        EXPECT_EQ(call_json("POST", base + "/entries/" + entry + ":post", owner()).status, 200);
        return entry;
    }
    // The digest is taken over the raw bytes, not over their base64 form. Name is the same for
    // every attachment, so callers pass different bytes to tell them apart. The returned object
    // supplies the id and the uri of the stored file.
    json attach(const std::string& bytes) const {
        return post_created(base + "/attachments", owner(),
                            {{"content_base64", crypto::base64_encode(bytes)},
                             {"sha256", crypto::sha256_hex(bytes)},
                             {"name", "scan.pdf"}});
    }
};

// Sends two free customers together with one that has an invoice, sees all three survive, then
// sends the free ones alone and sees them go. The same two ids appear in both requests, so only
// the third can be the cause of the refusal.
TEST(BatchDeleteRoutesE2E, AReferencedCustomerBlocksTheWholeBatchAndUnreferencedOnesGoWithAuditRows) {
    const SubledgerBook book;
    const std::string referenced = book.customer;
    const std::string first = post_created(book.base + "/customers", owner(), {{"name", "Plover"}})["id"];
    const std::string second = post_created(book.base + "/customers", owner(), {{"name", "Dunlin"}})["id"];
    // One invoice, hence the count in "Referenced by Invoices (1)" below.
    book.invoice(json::array({{{"description", "Survey"}, {"amount_total", "80.00"}}}));

    // The blocked id comes last, after two that could go. A delete that worked row by row and
    // stopped at the conflict would already have removed those two.
    const ClientResponse refused = batch_delete(book.base, "customers", {first, second, referenced});
    ASSERT_EQ(refused.status, 409) << refused.body;
    const json error = body_of(refused)["error"];
    EXPECT_EQ(error["code"], "DELETE_CONFLICT");
    EXPECT_EQ(error["message"],
              "Some selected Customers rows cannot be deleted because they are referenced or immutable");
    // Only the blocked id gets a detail; the free ones are not reported. Its field_path is the
    // zero-based position in the request, so the third id is ids[2].
    ASSERT_EQ(error["details"].size(), 1u) << refused.body;
    EXPECT_EQ(error["details"][0]["field_path"], "ids[2]");
    EXPECT_EQ(error["details"][0]["code"], "DELETE_CONFLICT");
    const std::string message = error["details"][0]["message"];
    EXPECT_TRUE(message.starts_with("Customer (")) << message;
    EXPECT_TRUE(message.ends_with("Referenced by Invoices (1)")) << message;
    for (const std::string& id : {first, second, referenced}) EXPECT_TRUE(exists(book.base + "/customers/" + id));
    // The refusal must leave no audit trace either, not even for the two ids that had no conflict.
    EXPECT_EQ(delete_audit_rows("customer", {first, second}), 0);

    // Names are read loosely, ids trimmed; the answer names the canonical resource.
    const ClientResponse deleted = batch_delete(book.base, " Customers ", {" " + first, second});
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    // Object keys compare in any order but arrays do not, so deleted_ids must follow the request
    // order. The first id was sent with a leading space and must come back without it.
    EXPECT_EQ(body_of(deleted), json({{"deleted_count", 2}, {"deleted_ids", {first, second}}, {"resource", "customers"}}));
    EXPECT_FALSE(exists(book.base + "/customers/" + first));
    EXPECT_FALSE(exists(book.base + "/customers/" + second));
    EXPECT_TRUE(exists(book.base + "/customers/" + referenced));
    EXPECT_EQ(delete_audit_rows("customer", {first, second}), 2);

    auto conn = open_shared_database();
    auto audit = conn->prepare("SELECT book_id, before_json FROM audit_log WHERE entity_id = ?1 AND action = 'delete'");
    audit.bind(1, first);
    ASSERT_TRUE(audit.step());
    // "/v1/books/" is ten characters long, so substr(10) leaves the bare book id.
    EXPECT_EQ(audit.column_text(0), book.base.substr(10));
    // The stored text is parsed before comparing, so spacing and key order do not matter. Equality
    // is exact: before_json holds these three keys and no other column of the deleted customer.
    EXPECT_EQ(json::parse(audit.column_text(1)),
              json({{"book_id", book.base.substr(10)}, {"id", first}, {"resource", "customers"}}));
}

// Covers two kinds of block on the same resource. A draft is held only by its own lines, while a
// posted entry is also immutable, and both reasons must then appear in one message.
TEST(BatchDeleteRoutesE2E, JournalEntriesAreHeldByTheirLinesAndPostedOnesAreImmutable) {
    const EntryBook book("BATCH-ENTRIES");
    const std::string draft = book.draft();
    const std::string posted = book.posted();

    // The resource is written with a hyphen here, while other calls use underscores as in
    // tax_codes; both spellings have to be accepted.
    const ClientResponse refused = batch_delete(book.base, "journal-entries", {draft, posted});
    ASSERT_EQ(refused.status, 409) << refused.body;
    const json details = body_of(refused)["error"]["details"];
    // ASSERT guards the indexing below: reading a const json array past its end is undefined
    // behaviour, not a test failure.
    ASSERT_EQ(details.size(), 2u) << refused.body;
    EXPECT_EQ(details[0]["field_path"], "ids[0]");
    EXPECT_TRUE(details[0]["message"].get<std::string>().starts_with("Journal Entry (")) << details[0];
    EXPECT_TRUE(details[0]["message"].get<std::string>().ends_with(
        ") cannot be deleted: Referenced by Journal Entry Lines (2)"))
        << details[0];
    EXPECT_EQ(details[1]["field_path"], "ids[1]");
    // Reasons for one id are joined with "; ", and the immutable state comes before the reference
    // count.
    EXPECT_TRUE(details[1]["message"].get<std::string>().ends_with(
        ") cannot be deleted: Posted or reversed journal entries are immutable; Referenced by Journal Entry Lines (2)"))
        << details[1];
    EXPECT_TRUE(exists(book.base + "/entries/" + draft));

    // An ordinary entry is no opening balance: it counts as missing there.
    expect_error(batch_delete(book.base, "opening_balances", {draft}), 400, "VALIDATION_FAILED",
                 "some ids were not found for opening_balances: " + draft, "ids");
}

TEST(BatchDeleteRoutesE2E, RequestsAreCheckedBeforeAnyRowIsTouched) {
    const EntryBook book("BATCH-CHECKS");
    // A real customer, so that a case mixing it with a bad value can fail only because of the bad
    // value.
    const std::string customer = post_created(book.base + "/customers", owner(), {{"name", "Knot"}})["id"];
    // Holds the raw body because some cases leave out ids or resource, which batch_delete() would
    // always fill in.
    struct Case {
        json body;
        std::string message, field_path;
    };
    // Element errors point at the offending index, missing ids at the whole list. Trimming comes
    // before the checks: "  " counts as empty, and " a" and "a " both become "a", so the second is
    // a duplicate at ids[1]. In the last case the existing customer is left out of the message and
    // the two missing ids keep their request order.
    const std::vector<Case> cases = {
        {{{"resource", "customers"}}, "ids must be a non-empty array", "ids"},
        {{{"resource", "customers"}, {"ids", json::array()}}, "ids must be a non-empty array", "ids"},
        {{{"resource", "customers"}, {"ids", "abc"}}, "ids must be a non-empty array", "ids"},
        {{{"resource", "customers"}, {"ids", {customer, 5}}}, "ids must contain non-empty strings", "ids[1]"},
        {{{"resource", "customers"}, {"ids", {customer, "  "}}}, "ids must contain non-empty strings", "ids[1]"},
        {{{"resource", "customers"}, {"ids", {" a", "a "}}}, "ids cannot contain duplicates", "ids[1]"},
        {{{"ids", {customer}}}, "resource is required", "resource"},
        {{{"resource", "customer"}, {"ids", {customer}}}, "resource is not supported for batch delete", "resource"},
        {{{"resource", "bank_statement_lines"}, {"ids", {customer}}}, "resource is not supported for batch delete",
         "resource"},
        {{{"resource", "books"}, {"ids", {customer}}}, "resource is not supported for batch delete", "resource"},
        {{{"resource", "customers"}, {"ids", {"gone-1", customer, "gone-2"}}},
         "some ids were not found for customers: gone-1, gone-2", "ids"},
    };
    for (const Case& c : cases) {
        // Every case fails on the same line of the loop, so the trace adds the body that tells
        // them apart.
        SCOPED_TRACE(c.body.dump());
        expect_error(call_json("POST", book.base + "/resources:batchDelete", owner(), c.body), 400,
                     "VALIDATION_FAILED", c.message, c.field_path);
    }
    expect_error(batch_delete("/v1/books/no-such-book", "customers", {customer}), 404, "BOOK_NOT_FOUND",
                 "book not found");

    // A bookkeeper edits but does not hard-delete.
    const std::string bookkeeper = create_api_token("bookkeeper", "batch-delete-bookkeeper");
    // The customer exists and is unreferenced, so the role alone explains the refusal. In the next
    // call "x" is no company id, yet the answer is still FORBIDDEN and not a missing-id error: the
    // role is judged first.
    EXPECT_EQ(error_code_of(batch_delete(book.base, "customers", {customer}, bookkeeper)), "FORBIDDEN");
    EXPECT_EQ(error_code_of(call_json("POST", "/v1/companies:batchDelete", bookkeeper, {{"ids", {"x"}}})),
              "FORBIDDEN");
    // After all the refused requests that included this customer, it must still be readable.
    EXPECT_TRUE(exists(book.base + "/customers/" + customer));
}

// Follows two attachments, one linked to an entry and one not, through a conflict, a rollback, an
// unlink and a plain delete. The steps build on each other: the linked file has to outlive the
// first two for the third to mean anything.
TEST(BatchDeleteRoutesE2E, EvidenceFilesGoOnlyWithACommittedDelete) {
    const EntryBook book("BATCH-EVIDENCE");
    const std::string entry = book.draft();
    const json linked = book.attach("scan linked");
    const json loose = book.attach("scan loose");
    const std::string linked_id = linked["id"], loose_id = loose["id"];
    const fs::path linked_file = linked["uri"].get<std::string>().substr(7);
    const fs::path loose_file = loose["uri"].get<std::string>().substr(7);
    ASSERT_EQ(call_json("POST", book.base + "/entries/" + entry + ":add-attachments", owner(),
                        {{"attachment_ids", {linked_id}}})
                  .status,
              200);

    // A linked attachment is referenced by its link: nothing goes, no file either.
    const ClientResponse held = batch_delete(book.base, "attachments", {loose_id, linked_id});
    // The loose attachment has no conflict of its own, and its file must still stay because the
    // batch as a whole was refused.
    ASSERT_EQ(held.status, 409) << held.body;
    EXPECT_EQ(body_of(held)["error"]["details"][0]["field_path"], "ids[1]");
    EXPECT_TRUE(fs::exists(loose_file));

    // Unlinking deletes the first attachment inside the batch, then the second is not linked:
    // the rollback keeps the first row, so its file must still be there.
    const std::string bookkeeper = create_api_token("bookkeeper", "batch-delete-evidence");
    // The order matters. With the linked id first, one unlink succeeds before the second fails, so
    // there is something to roll back; the other way round the request would fail before changing
    // anything.
    expect_error(batch_delete(book.base, "attachments", {linked_id, loose_id}, bookkeeper, {{"entry_id", entry}}),
                 404, "ATTACHMENT_LINK_NOT_FOUND", "attachment is not linked to this entry");
    EXPECT_TRUE(fs::exists(linked_file));
    EXPECT_TRUE(exists(book.base + "/attachments/" + linked_id));

    // With entry_id the request works as an unlink, which a bookkeeper may do, though the same
    // role gets FORBIDDEN for a plain batch delete of customers. The padded entry_id must come
    // back trimmed.
    const ClientResponse unlinked =
        batch_delete(book.base, "attachments", {linked_id}, bookkeeper, {{"entry_id", " " + entry + " "}});
    ASSERT_EQ(unlinked.status, 200) << unlinked.body;
    EXPECT_EQ(body_of(unlinked),
              json({{"deleted_count", 1}, {"deleted_ids", {linked_id}}, {"entry_id", entry}, {"resource", "attachments"}}));
    EXPECT_FALSE(fs::exists(linked_file));
    EXPECT_FALSE(exists(book.base + "/attachments/" + linked_id));

    // Without entry_id, and as owner, the loose attachment goes by the plain delete, which writes
    // an audit row under "attachment".
    EXPECT_EQ(batch_delete(book.base, "attachments", {loose_id}).status, 200);
    EXPECT_FALSE(fs::exists(loose_file));
    EXPECT_EQ(delete_audit_rows("attachment", {loose_id}), 1);
}

// Posted lines, tax rules and recurring templates name rows without a foreign key: deleting
// what they name would empty tax summaries and break every invoice or run that uses them.
TEST(BatchDeleteRoutesE2E, RowsNamedByPostedLinesRulesAndTemplatesAreHeld) {
    const SubledgerBook book;
    // Each account is named in a different place: state and city by the tax code that gets
    // invoiced, county only by a tax code nobody uses, fees only by the recurring template. That
    // way each refusal below has a single source.
    const std::string state = create_book_account(book.base, "2200", "State Tax", "liability", "credit", "current_liability");
    const std::string city = create_book_account(book.base, "2210", "City Tax", "liability", "credit", "current_liability");
    const std::string county = create_book_account(book.base, "2220", "County Tax", "liability", "credit", "current_liability");
    const std::string fees = create_book_account(book.base, "4100", "Fees", "revenue", "credit", "revenue");
    const auto component = [](const std::string& code, const std::string& rate, const std::string& account) {
        return json{{"code", code},           {"name", code},        {"rate", rate},
                    {"account_id", account}, {"compound_on", "net"}, {"settlement_effect", "add"}};
    };
    // The STATE part always books 6% to the state account; only the account of the 4% LOCAL part
    // changes between codes.
    const auto tax_code = [&](const std::string& code, const std::string& second) {
        return post_created(book.base + "/tax-codes", owner(),
                            {{"code", code},
                             {"name", code},
                             {"direction", "sales"},
                             {"sales_rule",
                              {{"treatment", "standard"},
                               {"components", {component("STATE", "0.06", state), component("LOCAL", "0.04", second)}}}}})
            ["id"]
            .get<std::string>();
    };
    const std::string split = tax_code("SPLIT", city);
    // The id is not kept, because the code exists only to name the county account in its rule.
    tax_code("UNUSED", county);
    // Net 100.00 gives 6.00 state and 4.00 city tax, so the invoice totals 110.00.
    book.invoice(json::array({{{"description", "Survey"}, {"amount_total", "100.00"}, {"tax_code_id", split}}}));
    // Patron has no invoice while the deletes are tried; the template is the only thing that names
    // this customer.
    const std::string patron = post_created(book.base + "/customers", owner(), {{"name", "Patron"}})["id"];
    const std::string retainer =
        post_created(book.base + "/recurring-templates", owner(),
                     {{"name", "Retainer"},
                      {"template_kind", "invoice"},
                      {"cadence", "monthly"},
                      {"start_date", "2026-03-31"},
                      {"template",
                       {{"customer_id", patron},
                        {"currency", "USD"},
                        {"revenue_account_id", fees},
                        {"lines", json::array({{{"description", "Retainer"}, {"amount_total", "50.00"}}})}}}})["id"];

    struct Case {
        const char* resource;
        std::string id;
        // Fragments that must each occur in the message. "Journal Entry Lines (" stops before the
        // number, so the count of posted lines is left open.
        std::vector<std::string> reasons;
    };
    const Case cases[] = {
        {"tax_codes", split, {"Referenced by Document Source Lines (1)", "Referenced by Journal Entry Lines ("}},
        {"accounts", county, {"Referenced by Tax Codes (1)"}},
        {"accounts", fees, {"Referenced by Recurring Templates (1)"}},
        {"customers", patron, {"Referenced by Recurring Templates (1)"}},
    };
    for (const Case& c : cases) {
        const ClientResponse refused = batch_delete(book.base, c.resource, {c.id});
        ASSERT_EQ(refused.status, 409) << c.resource << ": " << refused.body;
        const json details = body_of(refused)["error"]["details"];
        ASSERT_EQ(details.size(), 1u) << refused.body;
        EXPECT_EQ(details[0]["code"], "DELETE_CONFLICT");
        for (const std::string& reason : c.reasons)
            EXPECT_NE(details[0]["message"].get<std::string>().find(reason), std::string::npos)
                << c.resource << " should say " << reason << ": " << details[0]["message"];
    }

    // Everything stays usable: the template runs and the tax stays on its accounts.
    const ClientResponse run =
        call_json("POST", book.base + "/recurring-templates/" + retainer + ":run", owner(), json::object());
    // Either success status will do; what matters is that the customer and account named by the
    // template are still there for the run.
    ASSERT_TRUE(run.status == 200 || run.status == 201) << run.body;
    const std::map<std::string, Decimal> balances = book_ledger(book.base);
    // Debits are positive and credits negative. Receivables on 1100 are 110.00 from the taxed
    // invoice plus 50.00 from the template run, which makes 160.00. The taxes stay split at 6.00
    // and 4.00, and 4100 carries only the 50.00 of the run.
    const std::pair<const char*, const char*> expected[] = {
        {"1100", "160.00"}, {"2200", "-6.00"}, {"2210", "-4.00"}, {"4100", "-50.00"}};
    for (const auto& [code, amount] : expected) {
        const auto found = balances.find(code);
        // A missing account reads as "none", so the check fails with its code instead of
        // dereferencing the end iterator.
        EXPECT_EQ(found == balances.end() ? "none" : found->second.to_fixed(2), amount) << code;
    }
    // No invoice used the UNUSED code, so its county account has no ledger balance at all.
    EXPECT_EQ(balances.count("2220"), 0u);
}

// Companies and books have their own batchDelete paths, which take ids without a resource. A
// company is held by its books, a book by the records inside it.
TEST(BatchDeleteRoutesE2E, CompaniesWithBooksAndBooksWithRecordsStay) {
    const std::string lone = create_company({{"name", "Lone Batch Co"}})["id"];
    const std::string parent = create_company({{"name", "Parent Batch Co"}})["id"];
    const std::string book =
        create_book({{"company_id", parent}, {"code", "BATCH-PARENT"}, {"name", "Batch parent"}})["id"];

    // The company without books is listed first and must survive the refusal; its later delete
    // succeeds only if it did.
    const ClientResponse refused = call_json("POST", "/v1/companies:batchDelete", owner(), {{"ids", {lone, parent}}});
    ASSERT_EQ(refused.status, 409) << refused.body;
    const json details = body_of(refused)["error"]["details"];
    ASSERT_EQ(details.size(), 1u) << refused.body;
    EXPECT_EQ(details[0]["field_path"], "ids[1]");
    EXPECT_EQ(details[0]["message"], "Company (Parent Batch Co) cannot be deleted: Referenced by Books (1)");

    post_created("/v1/books/" + book + "/customers", owner(), {{"name", "Holder"}});
    const ClientResponse books = call_json("POST", "/v1/books:batchDelete", owner(), {{"ids", {book}}});
    ASSERT_EQ(books.status, 409) << books.body;
    // Books get their own wording, which points to archiving, unlike the general message seen for
    // customers.
    EXPECT_EQ(body_of(books)["error"]["message"],
              "Some selected Books cannot be hard-deleted because they are referenced or immutable. Archive the book "
              "and create a replacement instead.");
    EXPECT_EQ(body_of(books)["error"]["details"][0]["message"],
              "Book (BATCH-PARENT) cannot be deleted: Referenced by Customers (1); Referenced by Document Sequences (1)");

    const ClientResponse deleted = call_json("POST", "/v1/companies:batchDelete", owner(), {{"ids", {lone}}});
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(body_of(deleted)["resource"], "companies");
    auto conn = open_shared_database();
    // A company belongs to no book, so the audit row has to carry a real NULL in the column, which
    // IS NULL turns into 1, and a JSON null under book_id in before_json.
    auto audit = conn->prepare("SELECT book_id IS NULL, before_json FROM audit_log WHERE entity_type = 'company' AND "
                               "entity_id = ?1 AND action = 'delete'");
    audit.bind(1, lone);
    ASSERT_TRUE(audit.step());
    EXPECT_EQ(audit.column_int64(0), 1);
    EXPECT_EQ(json::parse(audit.column_text(1)), json({{"book_id", nullptr}, {"id", lone}, {"resource", "companies"}}));
}

}  // namespace
}  // namespace corvane::testing
