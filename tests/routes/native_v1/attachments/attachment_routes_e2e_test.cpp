// Evidence files seen from outside: the real binary, its runtime folder, an owner token.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "support/api_client.h"
#include "support/test_server.h"

using corvane::testing::body_of;
using corvane::testing::call_json;
using corvane::testing::ClientResponse;
using corvane::testing::expect_error;
using nlohmann::json;
using corvane::testing::owner;
using corvane::testing::created_id;
namespace fs = std::filesystem;

namespace {

// Opens in binary mode so the bytes come back unchanged. A file that cannot be opened is not
// reported: the result is then an empty string, so a comparison with real content fails instead of
// throwing.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// The tests here reach one server through shared_server(), so they keep their records apart by
// each creating a Book with its own code.
fs::path runtime() { return corvane::testing::shared_server().runtime_dir(); }

// A book with a policy, the periods of 2024 and two accounts; its id and entry poster.
struct Book {
    std::string id;
    std::string base;
    std::string cash, equity;

    // The requests run in dependency order: the company id goes into the book, the book id into
    // base, and base into the policy, fiscal year and account paths.
    explicit Book(const std::string& code) {
        const std::string company = created_id(call_json("POST", "/v1/companies", owner(), {{"name", code}}));
        id = created_id(call_json("POST", "/v1/books", owner(),
                                  {{"company_id", company}, {"code", code}, {"name", code}, {"approval_level", "light"}}));
        base = "/v1/books/" + id;
        created_id(call_json("POST", base + "/policies", owner(),
                             {{"effective_from", "2024-01-01"}, {"functional_currency", "USD"},
                              {"presentation_currency", "USD"}}));
        // EXPECT is needed because gtest's ASSERT macros return from the function and cannot be
        // used in a constructor. A failure is recorded and the setup goes on.
        EXPECT_EQ(call_json("POST", base + "/fiscal-years", owner(),
                            {{"start_date", "2024-01-01"}, {"end_date", "2024-12-31"}})
                      .status,
                  201);
        cash = created_id(call_json("POST", base + "/accounts", owner(),
                                    {{"name", "Cash"}, {"type", "asset"}, {"normal_balance", "debit"},
                                     {"report_category", "cash"}}));
        equity = created_id(call_json("POST", base + "/accounts", owner(),
                                      {{"name", "Equity"}, {"type", "equity"}, {"normal_balance", "credit"},
                                       {"report_category", "equity"}}));
    }

    // The two lines balance: lines("500") debits cash 500 and credits equity 500, both in USD at
    // rate 1. The outer list holds objects rather than key and value pairs, so nlohmann builds an
    // array from it.
    json lines(const std::string& amount) const {
        return {{{"account_id", cash}, {"source_currency", "USD"}, {"exchange_rate", "1"}, {"debit_source", amount}},
                {{"account_id", equity}, {"source_currency", "USD"}, {"exchange_rate", "1"}, {"credit_source", amount}}};
    }
    // Both dates lie inside the one fiscal year the constructor creates and after the policy takes
    // effect. Dates outside 2024 would have no period set up for them.
    json entry_payload(const std::string& amount) const {
        return {{"transaction_date", "2024-02-01"}, {"posting_date", "2024-02-01"}, {"source_ref", "manual:e2e"},
                {"source_type", "manual"}, {"description", "Capital"}, {"lines", lines(amount)}};
    }
    std::string draft(const std::string& amount = "10") const {
        return created_id(call_json("POST", base + "/entries", owner(), entry_payload(amount)));
    }
    // Takes two requests: draft() creates the entry, then the :post action posts it. If posting
    // fails the test is marked failed, but the id is still returned.
    std::string posted(const std::string& amount = "10") const {
        const std::string entry = draft(amount);
        EXPECT_EQ(call_json("POST", base + "/entries/" + entry + ":post", owner()).status, 200);
        return entry;
    }
    // Registers `bytes` under `name`; the new attachment.
    json attach(const std::string& bytes, const std::string& name = "scan.pdf") const {
        // The digest is computed from the same bytes that are sent, so this helper never runs into
        // the mismatch refusal.
        ClientResponse created = call_json("POST", base + "/attachments", owner(),
                                           {{"content_base64", corvane::crypto::base64_encode(bytes)},
                                            {"sha256", corvane::crypto::sha256_hex(bytes)},
                                            {"name", name}});
        EXPECT_EQ(created.status, 201) << created.body;
        return body_of(created);
    }
    // Returns the response unchecked, so a caller can expect a refusal as well as a success. The
    // action is appended to the entry id after a colon, as in /entries/ID:add-attachments.
    ClientResponse act(const std::string& entry, const std::string& action, const json& body) const {
        return call_json("POST", base + "/entries/" + entry + ":" + action, owner(), body);
    }
    fs::path folder() const { return runtime() / "evidence" / id; }
    // Counts whatever lies in the folder, so a leftover from a refused registration would show up
    // too. With the error_code a folder that does not exist gives 0 instead of an exception.
    size_t files() const {
        std::error_code error;
        size_t count = 0;
        for (auto it = fs::directory_iterator(folder(), error); !error && it != fs::directory_iterator(); ++it) ++count;
        return count;
    }
};

TEST(AttachmentRoutesE2E, RegistrationCopiesCheckedBytesIntoTheBooksFolder) {
    const Book book("EVID-REG");
    // Each field arrives in a form that must be normalised: the digest in upper case, the name as
    // a full Windows path, the mime type with blanks around it. The record checked below holds the
    // lower-case digest, the last path component and the trimmed type.
    const json payload = {{"content_base64", "aW52b2ljZSBzY2FuIDc="},
                          {"sha256", "6DD97034164E1E75E1DA77B4FC2A944C97976A22DE3FB006951FE93C8CA1AD20"},
                          {"name", "C:\\Users\\ann\\Scan 7.PDF"},
                          {"mime", " image/jpeg "}};
    ClientResponse created = call_json("POST", book.base + "/attachments", owner(), payload, "reg-1");
    ASSERT_EQ(created.status, 201) << created.body;
    const json record = body_of(created);
    const std::string id = record["id"];
    EXPECT_EQ(record["name"], "Scan 7.PDF");
    EXPECT_EQ(record["sha256"], "6dd97034164e1e75e1da77b4fc2a944c97976a22de3fb006951fe93c8ca1ad20");
    EXPECT_EQ(record["size"], 14);
    // The type sent by the client is kept even though the name ends in .PDF; it is not derived
    // from the extension.
    EXPECT_EQ(record["mime"], "image/jpeg");
    EXPECT_EQ(record["source_uri"], nullptr);
    EXPECT_EQ(record["retention_status"], "active");
    // The creation response leaves the count out, while the single read at the end of this test
    // carries it as 0.
    EXPECT_FALSE(record.contains("linked_document_count"));
    const std::string uri = record["uri"];
    // The stored file is named after the attachment id, not the client's name. Only the extension
    // survives, in lower case: "Scan 7.PDF" becomes id + ".pdf".
    EXPECT_TRUE(uri.ends_with("/" + id + ".pdf")) << uri;
    EXPECT_EQ(read_file(fs::path(uri.substr(7))), "invoice scan 7");
    // fs::canonical resolves symbolic links and throws if the file is absent, so the uri must hold
    // the fully resolved path of a file that exists.
    EXPECT_EQ(uri.substr(7), fs::canonical(book.folder() / (id + ".pdf")).string());

    // The same key with the same payload gets the first response back, status and body text alike.
    // The single record and single file counted below show that nothing was registered twice.
    ClientResponse replayed = call_json("POST", book.base + "/attachments", owner(), payload, "reg-1");
    EXPECT_EQ(replayed.status, 201);
    EXPECT_EQ(replayed.body, created.body);
    json other = payload;
    // One changed field is enough to make the reused key a conflict.
    other["name"] = "other.pdf";
    expect_error(call_json("POST", book.base + "/attachments", owner(), other, "reg-1"), 409, "IDEMPOTENCY_CONFLICT",
                 "idempotency key already used with a different payload");
    EXPECT_EQ(body_of(call_json("GET", book.base + "/attachments", owner()))["page"]["total_count"], 1);
    EXPECT_EQ(book.files(), 1u);

    // This digest is well formed but belongs to other bytes, so the refusal comes from comparing
    // it with the content and not from its format.
    json changed = payload;
    changed["sha256"] = corvane::crypto::sha256_hex("something else");
    expect_error(call_json("POST", book.base + "/attachments", owner(), changed), 400, "ATTACHMENT_SHA256_MISMATCH",
                 "provided sha256 does not match attachment file content");
    json unpadded = payload;
    // The same text without its final "=" has 19 characters instead of 20. Padding is therefore
    // required, and the fault is reported against content_base64 rather than as a digest mismatch.
    unpadded["content_base64"] = "aW52b2ljZSBzY2FuIDc";
    expect_error(call_json("POST", book.base + "/attachments", owner(), unpadded), 400, "VALIDATION_FAILED",
                 "content_base64 must be valid base64", "content_base64");
    EXPECT_EQ(book.files(), 1u) << "a refused registration leaves no file";
    EXPECT_EQ(body_of(call_json("GET", book.base + "/attachments", owner()))["page"]["total_count"], 1);

    const json read = body_of(call_json("GET", book.base + "/attachments/" + id, owner()));
    EXPECT_EQ(read["linked_document_count"], 0);
    EXPECT_EQ(read["uri"], uri);
}

TEST(AttachmentRoutesE2E, ImportFilesComeOnlyFromTheImportsFolder) {
    const Book book("EVID-IMP");
    const fs::path imports = runtime() / "imports";
    // ASSERT stops the test here, because the streams below would fail silently if the folder were
    // missing.
    ASSERT_TRUE(fs::is_directory(imports)) << "created at start-up";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the server is asked to read it.
    std::ofstream(imports / "statement.csv") << "date,amount\n";
    std::ofstream(runtime() / "outside.csv") << "secret";
    // The link points at a file that is itself accepted, so its later refusal is about being a
    // link and not about its target. create_symlink throws if the name already exists.
    fs::create_symlink(imports / "statement.csv", imports / "link.csv");
    // No name is sent, so the record's name has to come from the last part of the uri.
    auto register_uri = [&](const std::string& uri, const std::string& bytes) {
        return call_json("POST", book.base + "/attachments", owner(),
                         {{"uri", uri}, {"sha256", corvane::crypto::sha256_hex(bytes)}});
    };

    ClientResponse imported = register_uri("file://" + (imports / "statement.csv").string(), "date,amount\n");
    ASSERT_EQ(imported.status, 201) << imported.body;
    EXPECT_EQ(body_of(imported)["name"], "statement.csv");
    EXPECT_EQ(read_file(fs::path(body_of(imported)["uri"].get<std::string>().substr(7))), "date,amount\n");

    // The digest passed is that of "secret", the real content of outside.csv, so a mismatch cannot
    // be what refuses it. An existing file outside the folder and a missing one inside it get the
    // same 404.
    for (const std::string& uri : {"file://" + (runtime() / "outside.csv").string(),
                                   (imports / "missing.csv").string(), std::string("/etc/passwd")})
        expect_error(register_uri(uri, "secret"), 404, "ATTACHMENT_SOURCE_NOT_FOUND",
                     "attachment source file not found: " + uri);
    expect_error(register_uri((imports / "link.csv").string(), "date,amount\n"), 400, "VALIDATION_FAILED",
                 "uri must reference a file", "uri");
    // Content always wins; the uri beside it only names the file.
    ClientResponse named = call_json("POST", book.base + "/attachments", owner(),
                                     {{"uri", "/nowhere/receipt.png"},
                                      {"content_base64", corvane::crypto::base64_encode("png")},
                                      {"sha256", corvane::crypto::sha256_hex("png")}});
    ASSERT_EQ(named.status, 201) << named.body;
    EXPECT_EQ(body_of(named)["name"], "receipt.png");
}

TEST(AttachmentRoutesE2E, LinksCountUnlinkAndDeleteWithTheFile) {
    const Book book("EVID-LINK");
    // Two entries are needed to tell removing one link from removing the last one.
    const std::string e1 = book.posted("10"), e2 = book.posted("20");
    const json a = book.attach("receipt A");
    const json b = book.attach("receipt B");
    const std::string a_id = a["id"], b_id = b["id"];
    // The path is taken now because the record can no longer be read once the last link is gone.
    const fs::path a_file = fs::path(a["uri"].get<std::string>().substr(7));

    ASSERT_EQ(book.act(e1, "add-attachments", {{"attachment_ids", {a_id}}}).status, 200);
    ClientResponse linked = book.act(e2, "add-attachments", {{"attachment_ids", {a_id}}});
    ASSERT_EQ(linked.status, 200) << linked.body;
    EXPECT_EQ(body_of(linked)["attachment_ids"], json::array({a_id}));
    EXPECT_EQ(body_of(call_json("GET", book.base + "/attachments/" + a_id, owner()))["linked_document_count"], 2);
    // Linking again succeeds without adding a second link: the list below still reports 2 for this
    // attachment.
    EXPECT_EQ(book.act(e2, "add-attachments", {{"attachment_ids", {a_id}}}).status, 200);

    // The list pages in SQL: sorted by link count, searched by name.
    ClientResponse listed = call_json("GET", book.base + "/attachments?sort_by=linked_document_count&sort_dir=desc", owner());
    ASSERT_EQ(listed.status, 200) << listed.body;
    json by_links = body_of(listed);
    ASSERT_EQ(by_links["items"].size(), 2u) << listed.body;
    EXPECT_EQ(by_links["items"][0]["id"], a_id);
    EXPECT_EQ(by_links["items"][0]["linked_document_count"], 2);
    EXPECT_EQ(by_links["items"][1]["linked_document_count"], 0);
    // A record does have a uri, but sorting accepts just the six names in the message.
    expect_error(call_json("GET", book.base + "/attachments?sort_by=uri", owner()), 400, "VALIDATION_FAILED",
                 "sort_by must be one of created_at, name, mime, size, retention_status, linked_document_count",
                 "sort_by");

    expect_error(book.act(e1, "remove-attachments", {{"attachment_ids", {a_id}}}), 400, "VALIDATION_FAILED",
                 "reason is required", "reason");
    ASSERT_EQ(book.act(e1, "remove-attachments", {{"attachment_ids", {a_id}}, {"reason", "wrong entry"}}).status, 200);
    // The second entry still links the attachment, so both record and file stay and the count
    // drops from 2 to 1.
    EXPECT_TRUE(fs::exists(a_file));
    EXPECT_EQ(body_of(call_json("GET", book.base + "/attachments/" + a_id, owner()))["linked_document_count"], 1);

    // One id is linked to e2 and the other is not, and the whole request must fail. Removing a_id
    // alone would have dropped its last link and deleted the file, so the checks below show that
    // neither happened.
    expect_error(book.act(e2, "remove-attachments", {{"attachment_ids", json::array({a_id, b_id})}, {"reason", "x"}}), 404,
                 "ATTACHMENT_LINK_NOT_FOUND", "attachment is not linked to this entry");
    EXPECT_TRUE(fs::exists(a_file)) << "the rolled-back unlink keeps the file";
    EXPECT_EQ(body_of(call_json("GET", book.base + "/entries/" + e2, owner()))["attachment_ids"], json::array({a_id}));

    // This removes the last link, and with it go the attachment record and its file.
    ASSERT_EQ(book.act(e2, "remove-attachments", {{"attachment_ids", {a_id}}, {"reason", "x"}}).status, 200);
    expect_error(call_json("GET", book.base + "/attachments/" + a_id, owner()), 404, "ATTACHMENT_NOT_FOUND",
                 "attachment not found");
    EXPECT_FALSE(fs::exists(a_file));
}

TEST(AttachmentRoutesE2E, CoverageOfAManualEntryAndAnOpeningBalance) {
    const Book book("EVID-COV");
    const std::string manual = book.posted("30");
    const json receipt = book.attach("manual receipt");
    ASSERT_EQ(book.act(manual, "add-attachments", {{"attachment_ids", {receipt["id"]}}}).status, 200);
    // The opening balance is posted with no attachment and becomes the report's second item, which
    // makes the rate 1 attached of 2, or 0.5.
    ASSERT_EQ(call_json("POST", book.base + "/opening-balances", owner(),
                        {{"opening_date", "2024-01-01"}, {"lines", book.lines("500")}})
                  .status,
              201);

    ClientResponse response = call_json("GET", book.base + "/attachments/evidence-coverage", owner());
    ASSERT_EQ(response.status, 200) << response.body;
    const json report = body_of(response);
    EXPECT_EQ(report["total"], 2);
    EXPECT_EQ(report["coverageRate"], 0.5);
    // The newer date comes first: the manual entry of 2024-02-01 precedes the opening balance of
    // 2024-01-01.
    EXPECT_EQ(report["items"][0]["pageId"], "journal_entries");
    EXPECT_EQ(report["items"][0]["status"], "attached");
    EXPECT_EQ(report["items"][1]["pageId"], "opening_balances");
    EXPECT_EQ(report["missingItems"][0]["pageId"], "opening_balances");
    // The raw text is searched because parsing would hide how the number was written; it must
    // appear as 0.5, unquoted and without further digits.
    EXPECT_NE(response.body.find("\"coverageRate\":0.5,"), std::string::npos);
}

}  // namespace
