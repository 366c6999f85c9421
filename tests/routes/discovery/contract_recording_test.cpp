// The end-to-end run of the contract's live check: it calls every built operation of the
// real binary at least once, some refusals and one pending operation per area, and saves
// each answer with the served contract and the operation table into the folder named by
// CORVANE_CONTRACT_RUN (else "contract-run" beside the exchange log of the test run, where
// ctest's contract checks read it), where tools/contract/live_check.mjs validates them. Run
// with neither set, it saves into a temporary folder that goes with the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "routes/operations.h"
#include "support/api_client.h"
#include "support/test_server.h"
#include "routes/discovery/catalog_lookup.h"

using corvane::testing::body_of;
using corvane::testing::call;
using corvane::testing::ClientResponse;
using corvane::testing::create_api_token;
using nlohmann::json;

namespace {

// save() indexes this table with the numeric value of an operation's contract tag, so a name's
// position is its meaning. Value 0 gives "Admin", 14 gives "Entries" and 19, the last, gives
// "Approvals". A tag added, removed or moved in the enumeration needs the same change at the same
// position here, or the later operations are saved under a neighbour's tag name.
constexpr const char* kTagNames[] = {"Admin",      "Companies", "Books",     "Policies", "Accounts", "Dimensions",
                                     "Customers",  "Vendors",   "Operations", "Inventory", "Payroll",  "FixedAssets",
                                     "Banking",    "Taxes",     "Entries",   "Periods",  "FX",       "Reports",
                                     "Audit",      "Approvals"};

// Sends requests and remembers each answer in memory, in the order of the calls. Nothing reaches
// the disk until save() runs, so a test that stops early leaves no partial set of files. The
// recorder judges no answer: a refusal is kept in the same form as a success, and the caller gets
// the response back to read ids from it.
class Recorder {
public:
    // One call of the catalog operation `operation`; the answer is kept for the check.
    ClientResponse operator()(const std::string& method, const std::string& operation, const std::string& target,
                              const std::string& token, const json& body = nullptr) {
        // A null JSON body, which is also the default argument, means that an empty string is
        // passed as the request body. json::object() is not null and goes out as "{}", so the two
        // are different requests. It follows that a literal JSON null cannot be sent through this
        // recorder.
        ClientResponse response = call(method, target, token, body.is_null() ? "" : body.dump());
        // "operation" holds the path template and "path" the concrete target with its query
        // string, for example "/v1/books/{book_id}" beside "/v1/books/b1". The template has to be
        // spelled as it is in the operation table for the two saved files to agree on it. The
        // response body is stored as raw text, not as parsed JSON, so answers such as YAML fit as
        // well.
        json exchange = {{"method", method},
                         {"operation", operation},
                         {"path", target},
                         {"status", response.status},
                         {"content_type", response.header("Content-Type")},
                         {"body", response.body}};
        // The request is kept as the same text that was sent, a JSON string holding JSON:
        // {"vacuum", true} becomes the string {"vacuum":true}. The key is left out when no body
        // was given, which keeps "sent nothing" apart from "sent an empty object".
        if (!body.is_null()) exchange["request"] = body.dump();
        // The exchange has its own copies of the status and the body, so moving it into the list
        // leaves the response intact for the return below.
        exchanges_.push_back(std::move(exchange));
        return response;
    }

    // Writes three files into `dir`: the operation table, the recorded exchanges and the contract
    // text. It is const and does not clear the list, so a second save would write the same
    // exchanges again plus those added since. The contract is passed in because the recorder does
    // not know which of its answers holds it.
    void save(const std::string& dir, const std::string& contract) const {
        // Starting from an explicit array makes an empty table come out as [] instead of null.
        json operations = json::array();
        // The schema set in an operation's contract part wins over the operation's own
        // response_schema, which is used only when the contract part has none. A missing
        // description is written as JSON null, so the key is present for each operation. The
        // entries keep the order of the table.
        for (const auto& op : corvane::operation_table())
            operations.push_back({{"method", op.method},
                                  {"path", op.path},
                                  {"tag", kTagNames[static_cast<size_t>(op.contract.tag)]},
                                  {"summary", op.contract.summary},
                                  {"response_schema",
                                   op.contract.response_schema ? op.contract.response_schema : op.response_schema},
                                  {"description", op.contract.description ? json(op.contract.description) : json()}});
        // Creates missing parent folders too and accepts a folder that already exists. It has to
        // come before the streams below, because an ofstream creates a file but not its folder.
        std::filesystem::create_directories(dir);
        // Each stream is a temporary that is flushed and closed at the end of its statement.
        // Opening truncates, so a rerun into the same folder replaces the previous files and does
        // not append to them. The argument of dump is the indent width, which puts the values on
        // lines of their own.
        std::ofstream(dir + "/operations.json") << operations.dump(1);
        // dump throws on a string that is not valid UTF-8, so the recorded response bodies have to
        // be text. An operation that answers with raw bytes could not be recorded in this form.
        std::ofstream(dir + "/exchanges.json") << exchanges_.dump(1);
        // Binary mode keeps the line ends as the server sent them; in text mode Windows would turn
        // each \n into \r\n, and the saved contract would no longer be the served one byte for
        // byte.
        std::ofstream(dir + "/openapi.yaml", std::ios::binary) << contract;
    }

private:
    // Starts as an array and not as the default null, so a recorder without calls saves [].
    json exchanges_ = json::array();
};

// Gives the "id" at the top level of an answer, or "missing" when the body is no object or has no
// such key. The fallback lets the run go on after a create that was refused: later paths then hold
// the word "missing", and their answers are recorded all the same. An id that is not a string
// makes get throw. Answers that wrap the record, as those for tokens, stock adjustments and asset
// disposals do, need their own lookup.
std::string id_of(const ClientResponse& response) {
    json body = body_of(response);
    return body.is_object() && body.contains("id") ? body["id"].get<std::string>() : "missing";
}

}  // namespace

// One long scenario against one server, in which later steps use the ids, balances and states left
// by earlier ones; moving a block can change what the blocks after it record. The body has no
// expectations of its own. It fails when something throws, while wrong statuses and shapes are
// left to the validation of the saved files. A new operation needs a call here, placed where the
// data it needs already exists.
TEST(ContractRecording, EveryBuiltOperationAnswersAsTheContractSays) {
    std::string dir;
    // Declared out here, and not in the last branch below, so that the temporary folder lives
    // until the end of the test. Inside the branch it would be gone before rec.save writes into
    // it. It stays empty when one of the two variables names the place.
    std::optional<corvane::testing::TempDir> unread;
    // The explicit folder is looked up first and wins when both variables are set. Otherwise the
    // folder sits beside the exchange log: a log at /tmp/run/log.jsonl gives
    // /tmp/run/contract-run.
    if (const char* named = std::getenv("CORVANE_CONTRACT_RUN"))
        dir = named;
    else if (const char* exchanges = std::getenv("CORVANE_EXCHANGE_LOG"))
        dir = (std::filesystem::path(exchanges).parent_path() / "contract-run").string();
    else
        dir = unread.emplace().string();
    Recorder rec;
    // The owner token makes nearly all the calls below. The approver token serves a single one,
    // the approval of a request that the owner made, so that the requester and the approver are
    // different principals.
    const std::string owner = create_api_token("owner", "contract-owner");
    const std::string approver = create_api_token("approver", "contract-approver");

    // Service and self-description.
    for (const char* path : {"/health", "/api/health", "/api/discovery", "/v1", "/v1/schemas", "/v1/openapi",
                             "/v1/openapi.yaml"})
        rec("GET", path, path, "");
    // Asked a second time, after the loop above, because the loop drops its responses. This one is
    // kept until the end of the test, where its body is written out as openapi.yaml.
    ClientResponse contract = rec("GET", "/v1/openapi", "/v1/openapi", "");
    // The listing is fetched with plain call, since the loop above has already recorded it.
    // value() returns a copy, whose lifetime the range-for extends. Indexing with ["items"] would
    // give a reference into the parsed body, a temporary that may be gone before the first turn.
    // Without "items" the loop runs zero times.
    for (const auto& item : body_of(call("GET", "/v1/schemas", "")).value("items", json::array()))
        rec("GET", "/v1/schemas/{schema_name}", "/v1/schemas/" + item.value("name", ""), "");
    rec("GET", "/v1/schemas/{schema_name}", "/v1/schemas/ErrorResponse", "");
    // The query string belongs to the target only; the operation stays the bare path. The three
    // calls cover a concrete route with its method, a route that matches nothing, and a method
    // without a route.
    rec("GET", "/v1/describe", "/v1/describe?route=/v1/books/b1/entries&method=POST", "");
    rec("GET", "/v1/describe", "/v1/describe?route=/nowhere", "");
    rec("GET", "/v1/describe", "/v1/describe?method=GET", "");
    rec("GET", "/api/settings/tokens", "/api/settings/tokens", owner);
    ClientResponse token = rec("POST", "/api/settings/tokens", "/api/settings/tokens", owner,
                               {{"label", "contract spare"}, {"principal_id", "contract-spare"}, {"preset", "bookkeeper"}});
    json token_body = body_of(token);
    // The new token's record sits under "token" and not at the top level, so id_of would give
    // "missing" here. contains() is false for a body that is no object, which makes the lookup
    // work for a refusal as well.
    std::string token_id = token_body.contains("token") ? token_body["token"].value("id", "missing") : "missing";
    // Revokes the spare token created just above. The owner token has to stay valid, because the
    // rest of the run depends on it.
    rec("POST", "/api/settings/tokens/{token_id}/revoke", "/api/settings/tokens/" + token_id + "/revoke", owner);

    // Backups.
    json backup = body_of(rec("POST", "/api/admin/backup", "/api/admin/backup", owner));
    rec("GET", "/api/admin/backups", "/api/admin/backups", owner);
    rec("GET", "/api/admin/backup-settings", "/api/admin/backup-settings", owner);
    rec("POST", "/api/admin/backup-settings", "/api/admin/backup-settings", owner, {{"automatic_backups", "weekly"}});
    rec("POST", "/api/admin/backup-settings", "/api/admin/backup-settings", owner, {{"automatic_backups", "off"}});
    // Pairs the id of the backup taken above with one that does not exist, so a single answer has
    // to report on both. A braced list of two plain strings becomes a JSON array; it would turn
    // into an object only if its elements were themselves pairs that start with a string.
    rec("POST", "/api/admin/backups:delete", "/api/admin/backups:delete", owner,
        {{"confirm_delete", true}, {"backup_ids", {backup.value("backup_id", "missing"), "bkp_missing"}}});

    // The administration console: a fresh snapshot is listed at a day limit of 0.
    rec("GET", "/api/settings", "/api/settings", owner);
    rec("GET", "/api/admin/storage", "/api/admin/storage", owner);
    rec("GET", "/api/retention", "/api/retention", owner);
    rec("POST", "/api/admin/database:maintain", "/api/admin/database:maintain", owner, {{"vacuum", true}});
    // A switch that is not a boolean takes its default.
    rec("POST", "/api/admin/database:maintain", "/api/admin/database:maintain", owner,
        {{"checkpoint_truncate", 0}, {"vacuum", "yes"}, {"optimize", "no"}});
    // The fresh snapshot that the two calls below are about. The preview goes before the cleanup
    // with the same body, while the snapshot is still there to be listed.
    rec("POST", "/api/admin/backup", "/api/admin/backup", owner);
    rec("POST", "/api/admin/cleanup:preview", "/api/admin/cleanup:preview", owner, {{"backup_retention_days", 0}});
    rec("POST", "/api/admin/cleanup", "/api/admin/cleanup", owner, {{"backup_retention_days", 0}});
    rec("POST", "/api/admin/cleanup-files", "/api/admin/cleanup-files", owner,
        {{"confirm_delete", true}, {"backup_files", {"[hidden]"}}, {"backup_retention_days", 0}});

    // Companies and books.
    ClientResponse company = rec("POST", "/v1/companies", "/v1/companies", owner, {{"name", "Contract Co"}});
    const std::string company_id = id_of(company);
    // Sends "{}", a body without the required name, which is not the same as sending no body.
    rec("POST", "/v1/companies", "/v1/companies", owner, json::object());
    rec("GET", "/v1/companies", "/v1/companies", owner);
    rec("GET", "/v1/companies/{company_id}", "/v1/companies/" + company_id, owner);
    // The template is the same as in the call above; only the concrete id differs. This is how the
    // run records a success and an unknown id for one operation.
    rec("GET", "/v1/companies/{company_id}", "/v1/companies/no-such-company", owner);
    rec("PATCH", "/v1/companies/{company_id}", "/v1/companies/" + company_id, owner, {{"legal_name", "Contract Co Ltd"}});
    ClientResponse book = rec("POST", "/v1/books", "/v1/books", owner,
                              {{"company_id", company_id}, {"code", "CONTRACT"}, {"name", "Contract"}, {"approval_level", "light"}});
    const std::string book_id = id_of(book);
    // `base` is the concrete prefix and `B` below is its template. The book calls add the same
    // suffix to both, once for the target and once for the operation, so the two arguments have to
    // be edited together. For a book b1, "/periods" gives the target /v1/books/b1/periods and the
    // operation /v1/books/{book_id}/periods.
    const std::string base = "/v1/books/" + book_id;
    const std::string B = "/v1/books/{book_id}";
    // Repeats the company and the code CONTRACT of the book above under another name, so the
    // answer to a code already in use is recorded. The response is not kept: book_id goes on
    // naming the first book.
    rec("POST", "/v1/books", "/v1/books", owner, {{"company_id", company_id}, {"code", "CONTRACT"}, {"name", "Again"}});
    rec("GET", "/v1/books", "/v1/books", owner);
    rec("GET", "/v1/book-presets", "/v1/book-presets", owner);
    rec("GET", B, base, owner);
    rec("PATCH", B + "/settings", base + "/settings", owner, {{"approval_level", "light"}});
    rec("POST", B + "/presets:apply", base + "/presets:apply", owner, {{"preset_id", "smb"}});

    // Policies.
    // The create answer holds the numbering policy as given; reads hold its stored text.
    ClientResponse policy = rec("POST", B + "/policies", base + "/policies", owner,
                                {{"effective_from", "2024-01-01"}, {"functional_currency", "USD"},
                                 {"presentation_currency", "USD"}, {"document_sequence_policy", {{"prefix", "INV"}}}});
    rec("GET", B + "/policies", base + "/policies", owner);
    rec("GET", B + "/policies/{policy_id}", base + "/policies/" + id_of(policy), owner);
    // as_of lies after the policy's effective_from of 2024-01-01, so the policy created above is
    // in force on that date. The PATCH below asks for the same date.
    rec("GET", B + "/policies:effective", base + "/policies:effective?as_of=2024-06-30", owner);
    rec("PATCH", B + "/policies:effective", base + "/policies:effective?as_of=2024-06-30", owner,
        {{"presentation_currency", "USD"}, {"change_reason", "contract check"}});

    // Accounts and dimensions.
    auto account = [&](const char* name, const char* type, const char* balance, const char* category) {
        // Records a create call and returns the new account's id. Each use adds an exchange to the
        // run, so the helper is not a silent setup step. It is called again further down for the
        // bank, card, tax and recognition accounts, and a refused create would show up there as
        // the id "missing".
        return id_of(rec("POST", B + "/accounts", base + "/accounts", owner,
                         {{"name", name}, {"type", type}, {"normal_balance", balance}, {"report_category", category}}));
    };
    const std::string cash = account("Contract cash", "asset", "debit", "current_asset");
    const std::string equity = account("Contract equity", "equity", "credit", "equity");
    const std::string spare = account("Contract spare", "expense", "debit", "operating_expense");
    rec("POST", B + "/accounts", base + "/accounts", owner, {{"name", ""}});
    rec("GET", B + "/accounts", base + "/accounts?limit=5", owner);
    rec("GET", B + "/accounts/{account_id}", base + "/accounts/" + cash, owner);
    rec("PATCH", B + "/accounts/{account_id}", base + "/accounts/" + cash, owner, {{"description", "Main cash"}});
    // The account is switched off and on again at once, because it is needed later: the processor
    // payout names it as the account for its fee.
    rec("POST", B + "/accounts/{account_id}:deactivate", base + "/accounts/" + spare + ":deactivate", owner);
    rec("POST", B + "/accounts/{account_id}:reactivate", base + "/accounts/" + spare + ":reactivate", owner);
    ClientResponse dimension = rec("POST", B + "/dimensions", base + "/dimensions", owner, {{"name", "Channel"}});
    const std::string dimension_id = id_of(dimension);
    rec("GET", B + "/dimensions", base + "/dimensions", owner);
    rec("GET", B + "/dimensions/{dimension_id}", base + "/dimensions/" + dimension_id, owner);
    rec("PATCH", B + "/dimensions/{dimension_id}", base + "/dimensions/" + dimension_id, owner, {{"name", "Channels"}});
    // The value is created under its dimension, but the reads and the patch below address it by
    // its own id, without the dimension in the path.
    ClientResponse value = rec("POST", B + "/dimensions/{dimension_id}/values",
                               base + "/dimensions/" + dimension_id + "/values", owner, {{"name", "Web"}});
    rec("GET", B + "/dimensions/{dimension_id}/values", base + "/dimensions/" + dimension_id + "/values", owner);
    rec("GET", B + "/dimension-values", base + "/dimension-values", owner);
    rec("GET", B + "/dimension-values/{value_id}", base + "/dimension-values/" + id_of(value), owner);
    rec("PATCH", B + "/dimension-values/{value_id}", base + "/dimension-values/" + id_of(value), owner,
        {{"name", "Webshop"}});

    // Customers, vendors, tax codes and attachments.
    for (const std::string kind : {"customers", "vendors"}) {
        // Builds the item template from the plural by dropping its last letter: "customers" gives
        // /customers/{customer_id} and "vendors" gives /vendors/{vendor_id}. It would not work for
        // a collection whose plural is formed in another way.
        const std::string item = B + "/" + kind + "/{" + kind.substr(0, kind.size() - 1) + "_id}";
        const std::string collection = base + "/" + kind;
        const std::string first = id_of(rec("POST", B + "/" + kind, collection, owner, {{"name", kind + " one"}}));
        const std::string second = id_of(rec("POST", B + "/" + kind, collection, owner, {{"name", kind + " two"}}));
        // Uses the name of the first party again, after both creates, to record the answer to a
        // repeated name.
        rec("POST", B + "/" + kind, base + "/" + kind, owner, {{"name", kind + " one"}});
        rec("GET", B + "/" + kind, base + "/" + kind, owner);
        rec("GET", item, base + "/" + kind + "/" + first, owner);
        rec("PATCH", item, base + "/" + kind + "/" + first, owner, {{"email", "books@example.com"}});
        // The party in the path is the one that stays and the body names the one merged into it,
        // under a key that depends on the kind. The merge comes last in the loop, after the reads
        // and the patch.
        const std::string source_key = kind == "customers" ? "source_customer_id" : "source_vendor_id";
        rec("POST", item + ":merge", base + "/" + kind + "/" + first + ":merge", owner, {{source_key, second}});
    }
    const std::string tax_code =
        id_of(rec("POST", B + "/tax-codes", base + "/tax-codes", owner, {{"name", "No tax"}, {"rate", "0"}}));
    rec("GET", B + "/tax-codes", base + "/tax-codes", owner);
    rec("GET", B + "/tax-codes/{tax_code_id}", base + "/tax-codes/" + tax_code, owner);
    rec("PATCH", B + "/tax-codes/{tax_code_id}", base + "/tax-codes/" + tax_code, owner, {{"name", "Zero tax"}});
    // This attachment goes to the journal entry further down. The other attachment posts of the
    // run send the same content and digest under different file names, so a change to one of the
    // two fields has to be made in both.
    const std::string attachment =
        id_of(rec("POST", B + "/attachments", base + "/attachments", owner,
                  {{"name", "receipt.txt"}, {"mime", "text/plain"}, {"content_base64", "aGVsbG8="},
                   {"sha256", "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"}}));
    rec("GET", B + "/attachments", base + "/attachments", owner);
    rec("GET", B + "/attachments/{attachment_id}", base + "/attachments/" + attachment, owner);
    // A fixed word stands where an attachment id could stand, so this target also has the shape of
    // /attachments/{attachment_id}. It is recorded under its own template.
    rec("GET", B + "/attachments/evidence-coverage", base + "/attachments/evidence-coverage", owner);

    // Fiscal years, periods and close runs.
    ClientResponse year = rec("POST", B + "/fiscal-years", base + "/fiscal-years", owner,
                              {{"start_date", "2024-01-01"}, {"end_date", "2024-12-31"}});
    // Runs from June 2024 to May 2025 and so overlaps the year above from June to December 2024.
    // Its response is dropped; the steps below go on with the first year.
    rec("POST", B + "/fiscal-years", base + "/fiscal-years", owner,
        {{"start_date", "2024-06-01"}, {"end_date", "2025-05-31"}});
    rec("GET", B + "/fiscal-years/{fiscal_year_id}", base + "/fiscal-years/" + id_of(year), owner);
    ClientResponse periods = rec("GET", B + "/periods", base + "/periods", owner);
    json period_items = body_of(periods).value("items", json::array());
    // Index 11 is the twelfth period, which is December only if the list is in date order and
    // holds just the monthly periods of 2024. Any other count gives "missing" instead of an
    // arbitrary period, and also keeps the index within the list.
    const std::string december = period_items.size() == 12 ? period_items[11]["id"].get<std::string>() : "missing";
    rec("GET", B + "/periods/{period_id}", base + "/periods/" + december, owner);
    rec("POST", B + "/periods/{period_id}:softClose", base + "/periods/" + december + ":softClose", owner,
        {{"checklist", {{"bank", "done"}}}});
    rec("POST", B + "/periods/{period_id}:close", base + "/periods/" + december + ":close", owner,
        {{"checklist", {{"bank", "done"}}}});
    // Read after the close above, so that there is a close run to list and to fetch by id.
    ClientResponse runs = rec("GET", B + "/close-runs", base + "/close-runs", owner);
    json run_items = body_of(runs).value("items", json::array());
    // The empty check has to come first. Indexing element 0 of an empty non-const JSON array adds
    // a null there, and value() on a null throws, which would end the run before anything is
    // saved.
    rec("GET", B + "/close-runs/{run_id}", base + "/close-runs/" + (run_items.empty() ? "missing" : run_items[0].value("id", "missing")),
        owner);
    // Opens December again, because the loop below starts each turn by closing it.
    rec("POST", B + "/periods/{period_id}:reopen", base + "/periods/" + december + ":reopen", owner,
        {{"reason", "late invoice"}});
    // A checklist holds whatever the closer sent: objects at any depth, or a list.
    for (const json& checklist : {json{{"bank", {{"z", 1}, {"a", "statement 12"}}}, {"reviewed", true}},
                                  json::array({"bank reconciled", {{"b", 2}, {"a", nullptr}}})}) {
        // The checklist goes out with sorted keys, since nlohmann::json keeps objects in key
        // order: the first one is sent with "a" before "z" although it is written the other way
        // round here.
        rec("POST", B + "/periods/{period_id}:close", base + "/periods/" + december + ":close", owner,
            {{"checklist", checklist}});
        rec("GET", B + "/close-runs", base + "/close-runs", owner);
        // Each turn undoes its own close. The next turn can then close December again, and after
        // the loop the period is open for the approval request that asks to close it.
        rec("POST", B + "/periods/{period_id}:reopen", base + "/periods/" + december + ":reopen", owner,
            {{"reason", "late invoice"}});
    }

    // Approvals.
    ClientResponse approval = rec("POST", B + "/approvals", base + "/approvals", owner,
                                  {{"action", "period.close"}, {"target_id", december},
                                   {"request_payload", {{"checklist", {{"bank", "done"}}}}}});
    rec("GET", B + "/approvals", base + "/approvals", owner);
    rec("GET", B + "/approvals/{approval_id}", base + "/approvals/" + id_of(approval), owner);
    // The one call with the approver token. It comes after the owner's list and single read, which
    // therefore show the request before a decision.
    rec("POST", B + "/approvals/{approval_id}:approve", base + "/approvals/" + id_of(approval) + ":approve", approver);

    // Entries.
    auto entry = [&](const char* amount) {
        // A two-line entry with the same amount on both sides, cash in debit and equity in credit,
        // so it balances for any text passed in. At an exchange rate of 1 the USD amounts stand as
        // given. Only the amount varies: "250" is the ordinary draft, while "-1" and "-5" are
        // well-formed requests with a negative amount.
        return json{{"transaction_date", "2024-02-01"}, {"posting_date", "2024-02-01"}, {"source_type", "manual"},
                    {"source_ref", "manual:contract"}, {"description", "Capital"},
                    {"lines",
                     {{{"account_id", cash}, {"source_currency", "USD"}, {"exchange_rate", "1"}, {"debit_source", amount}},
                      {{"account_id", equity}, {"source_currency", "USD"}, {"exchange_rate", "1"},
                       {"credit_source", amount}}}}};
    };
    ClientResponse draft = rec("POST", B + "/entries", base + "/entries", owner, entry("250"));
    const std::string entry_id = id_of(draft);
    rec("POST", B + "/entries", base + "/entries", owner, entry("-1"));
    rec("GET", B + "/entries", base + "/entries", owner);
    rec("GET", B + "/entries/{entry_id}", base + "/entries/" + entry_id, owner);
    // Replaces the draft's amount of 250 with 300 on both lines. The validation and the posting
    // below therefore work on 300.
    rec("PATCH", B + "/entries/{entry_id}", base + "/entries/" + entry_id, owner, entry("300"));
    rec("POST", B + "/entries:validate", base + "/entries:validate", owner, {{"entry_id", entry_id}});
    // One ordinary and one negative entry in the same batch, so that a single answer has to carry
    // both outcomes.
    rec("POST", B + "/entries:batchValidate", base + "/entries:batchValidate", owner, {{"items", {entry("5"), entry("-5")}}});
    ClientResponse batch = rec("POST", B + "/entries:batchCreate", base + "/entries:batchCreate", owner,
                               {{"items", {entry("10"), entry("20")}}});
    json batch_items = body_of(batch).value("items", json::array());
    // Built up from the ids of the batch answer. If the batch create returned no items, this
    // remains an array and the next call sends an empty list, not null.
    json batch_ids = json::array();
    for (const auto& item : batch_items) batch_ids.push_back(item.value("id", "missing"));
    rec("POST", B + "/entries:batchPost", base + "/entries:batchPost", owner, {{"entry_ids", batch_ids}});
    ClientResponse posted = rec("POST", B + "/entries/{entry_id}:post", base + "/entries/" + entry_id + ":post", owner);
    // The same posting once more, now on an entry that has already been through it. The first
    // answer is kept in `posted`, because the document number is read from it.
    rec("POST", B + "/entries/{entry_id}:post", base + "/entries/" + entry_id + ":post", owner);
    rec("POST", B + "/entries/{entry_id}:add-attachments", base + "/entries/" + entry_id + ":add-attachments", owner,
        {{"attachment_ids", json::array({attachment})}});
    // Takes off the attachment that the call above has just put on, so the order of the two
    // matters. The removal carries a reason and the adding does not.
    rec("POST", B + "/entries/{entry_id}:remove-attachments", base + "/entries/" + entry_id + ":remove-attachments",
        owner, {{"attachment_ids", json::array({attachment})}, {"reason", "attached to the wrong entry"}});
    const json posted_body = body_of(posted);
    // The type is checked as well as the key: a document number that is present but null would
    // make get<std::string> throw. In that case the lookup below runs with "missing".
    const std::string number = posted_body.contains("document_number") && posted_body["document_number"].is_string()
                                   ? posted_body["document_number"].get<std::string>()
                                   : "missing";
    rec("GET", B + "/documents/{document_number}", base + "/documents/" + number, owner);
    // The reversal comes after the attachment calls and the lookup by document number, so those
    // are recorded against the entry as it was posted.
    rec("POST", B + "/entries/{entry_id}:reverse", base + "/entries/" + entry_id + ":reverse", owner,
        {{"reversal_date", "2024-02-15"}, {"reason", "contract check"}});
    // Balanced like the entries above, 1000 in debit on cash and 1000 in credit on equity, and
    // dated on the first day of the fiscal year.
    ClientResponse opening = rec("POST", B + "/opening-balances", base + "/opening-balances", owner,
                                 {{"opening_date", "2024-01-01"},
                                  {"lines",
                                   {{{"account_id", cash}, {"source_currency", "USD"}, {"exchange_rate", "1"},
                                     {"debit_source", "1000"}},
                                    {{"account_id", equity}, {"source_currency", "USD"}, {"exchange_rate", "1"},
                                     {"credit_source", "1000"}}}}});
    rec("GET", B + "/opening-balances", base + "/opening-balances", owner);
    rec("GET", B + "/opening-balances/{opening_balance_id}", base + "/opening-balances/" + id_of(opening), owner);
    rec("GET", B + "/audit-log", base + "/audit-log?limit=20", owner);

    // Statement lines, their actions, reconciliation runs and the statement accounts' activity.
    const std::string bank = account("Contract bank", "asset", "debit", "bank");
    const std::string line_id = id_of(rec("POST", B + "/bank-lines", base + "/bank-lines", owner,
                                          {{"account_id", bank}, {"statement_date", "2024-02-01"}, {"amount", "250.00"},
                                           {"currency", "USD"}, {"description", "Deposit"}, {"source", "csv"}}));
    rec("GET", B + "/bank-lines", base + "/bank-lines?limit=5", owner);
    rec("GET", B + "/bank-lines/{line_id}", base + "/bank-lines/" + line_id, owner);
    // Both strings end in the colon, so an action is recorded by adding its bare name to each.
    // "match" gives the operation .../bank-lines/{line_id}:match and the same action on the real
    // line.
    const std::string BL = B + "/bank-lines/{line_id}:", line = base + "/bank-lines/" + line_id + ":";
    // Names an entry that does not exist, so there is nothing to match the line with. The actions
    // below go on with the same line.
    rec("POST", BL + "match", line + "match", owner, {{"entry_id", "no-such-entry"}});
    // The actions come in pairs that undo each other, review-exception with unreview and ignore
    // with unignore. Without the undoing step the next action would start from a line that is
    // still marked.
    rec("POST", BL + "review-exception", line + "review-exception", owner, {{"note", "timing"}});
    rec("POST", BL + "unreview", line + "unreview", owner, json::object());
    // A kind that is not a text is the default kind.
    rec("POST", BL + "review-exception", line + "review-exception", owner, {{"note", "timing"}, {"exception_kind", 7}});
    rec("POST", BL + "unreview", line + "unreview", owner, json::object());
    rec("POST", BL + "ignore", line + "ignore", owner, {{"note", "duplicate"}});
    rec("POST", BL + "unignore", line + "unignore", owner, json::object());
    rec("POST", BL + "unmatch", line + "unmatch", owner, json::object());
    for (const char* action : {"create-entry", "create-receipt", "create-payment", "create-processor-settlement"})
        rec("POST", BL + action, line + action, owner, json::object());
    // A reconciliation run for the bank account used by the statement line above. Its id is needed
    // for the single read that follows.
    const std::string run_id = id_of(rec("POST", B + "/reconciliations", base + "/reconciliations", owner,
                                         {{"account_id", bank}, {"statement_date", "2024-12-31"}}));
    rec("GET", B + "/reconciliations", base + "/reconciliations", owner);
    rec("GET", B + "/reconciliations/{run_id}", base + "/reconciliations/" + run_id, owner);
    rec("GET", B + "/bank-account-activity", base + "/bank-account-activity?limit=5", owner);
    // The figures have to agree: 100.00 gross less the 2.50 fee is 97.50 net. The fee goes to the
    // spare account that was reactivated earlier. A change to one amount needs the matching change
    // to another.
    const json payout = {{"transaction_date", "2024-02-01"}, {"bank_account", bank}, {"gross_amount", "100.00"},
                         {"fee_amount", "2.50"}, {"fee_account_id", spare}, {"net_amount", "97.50"},
                         {"gross_account_id", equity}};
    const std::string settlement_id =
        id_of(rec("POST", B + "/settlements", base + "/settlements", owner, payout));
    rec("POST", B + "/settlements", base + "/settlements", owner, json{{"gross_amount", "1"}});
    rec("GET", B + "/settlements", base + "/settlements?limit=5", owner);
    rec("GET", B + "/settlements/{settlement_id}", base + "/settlements/" + settlement_id, owner);
    // Ends in a colon as the bank line prefixes do, so the action name is added directly. The
    // reads above come first, as both actions below change the settlement.
    const std::string S = B + "/settlements/{settlement_id}:", payout_target = base + "/settlements/" + settlement_id + ":";
    rec("POST", S + "replace", payout_target + "replace", owner, {{"party_name", "Contract processor"}});
    rec("POST", S + "reverse", payout_target + "reverse", owner, {{"reversal_date", "2024-02-02"}});
    // The transfer needs two accounts, and this one is its destination: 10.00 goes from the bank
    // account to the card.
    const std::string card = account("Contract card", "liability", "credit", "credit_card");
    const std::string transfer_id = id_of(rec("POST", B + "/transfers", base + "/transfers", owner,
                                              {{"transfer_date", "2024-02-01"}, {"from_account", bank},
                                               {"to_account", card}, {"amount", "10.00"}}));
    rec("POST", B + "/transfers", base + "/transfers", owner, json{{"transfer_date", "2024-02-01"}});
    rec("GET", B + "/transfers/{transfer_id}", base + "/transfers/" + transfer_id, owner);
    rec("GET", B + "/transfers", base + "/transfers?limit=5", owner);
    // No reversal date is given here, unlike in the settlement reversal above, so the answer to a
    // reversal without a date is on record too. Both reads of the transfer come before it.
    rec("POST", B + "/transfers/{transfer_id}:reverse", base + "/transfers/" + transfer_id + ":reverse", owner,
        json::object());
    const std::string deposit_id =
        id_of(rec("POST", B + "/bank-deposits", base + "/bank-deposits", owner,
                  {{"deposit_date", "2024-02-01"}, {"bank_account", bank},
                   {"lines", json::array({{{"account_id", equity}, {"amount", "40"}, {"description", "capital"}}})}}));
    rec("POST", B + "/bank-deposits", base + "/bank-deposits", owner, json{{"deposit_date", "2024-02-01"}});
    rec("GET", B + "/bank-deposits/{bank_deposit_id}", base + "/bank-deposits/" + deposit_id, owner);
    rec("GET", B + "/bank-deposits", base + "/bank-deposits?limit=5", owner);
    rec("POST", B + "/bank-deposits/{bank_deposit_id}:reverse", base + "/bank-deposits/" + deposit_id + ":reverse",
        owner, {{"reversal_date", "2024-02-02"}});

    // Employees and payroll runs in both models, reversed and replaced, before the reports read them.
    const std::string EMP = B + "/employees/{employee_id}";
    const std::string employee = id_of(rec("POST", B + "/employees", base + "/employees", owner,
                                           {{"display_name", "Contract worker"}, {"notes", "day shift"}}));
    // The name is a single blank, which is present and not empty as a string but holds no visible
    // text.
    rec("POST", B + "/employees", base + "/employees", owner, {{"display_name", " "}});
    rec("GET", B + "/employees", base + "/employees?limit=5", owner);
    rec("GET", EMP, base + "/employees/" + employee, owner);
    rec("GET", EMP, base + "/employees/no-such-employee", owner);
    rec("PATCH", EMP, base + "/employees/" + employee, owner, {{"notes", nullptr}, {"status", "inactive"}});
    // A default liability account of another type than text clears it.
    rec("PATCH", EMP, base + "/employees/" + employee, owner, {{"default_liability_account_id", 42}});
    const std::string RUN = B + "/payroll-runs/{payroll_run_id}";
    const json pay_dates = {{"pay_period_start", "2024-03-01"}, {"pay_period_end", "2024-03-31"}, {"pay_date", "2024-03-31"}};
    // A copy, because update() below changes its target. pay_dates has to stay as it is: the
    // detailed run starts from it as well, and it is later sent on its own as a run without an
    // employee or any amounts.
    json legacy_run = pay_dates;
    legacy_run.update({{"employee_id", employee}, {"gross_pay", "1000"}, {"withholding_tax", "150"}, {"employer_tax", "80"}});
    const std::string legacy_id = id_of(rec("POST", B + "/payroll-runs", base + "/payroll-runs", owner, legacy_run));
    json detailed_run = pay_dates;
    // This run names a person as free text instead of an employee id, and lists its amounts:
    // earnings of 500, a deduction of 50 and an employer contribution of 20. The optional fields
    // differ from row to row (code, quantity, label, tags, metadata), so the answer has to carry
    // each of them.
    detailed_run.update({{"employee_name", "Contract temp"},
                         {"earnings", json::array({{{"code", "BASE"}, {"amount", "500"}, {"quantity", "2"}}})},
                         {"deductions", json::array({{{"label", "Tax"}, {"amount", "50"}, {"tags", {"tax"}}}})},
                         {"employer_contributions", json::array({{{"amount", "20"}, {"metadata", {{"plan", "a"}}}}})}});
    const std::string detailed_id = id_of(rec("POST", B + "/payroll-runs", base + "/payroll-runs", owner, detailed_run));
    rec("POST", B + "/payroll-runs", base + "/payroll-runs", owner, pay_dates);
    rec("GET", B + "/payroll-runs", base + "/payroll-runs?limit=5", owner);
    rec("GET", RUN, base + "/payroll-runs/" + detailed_id, owner);
    rec("GET", RUN, base + "/payroll-runs/no-such-run", owner);
    // The detailed run is replaced and the legacy run reversed, so each action has a run that no
    // other action has changed before.
    rec("POST", RUN + ":replace", base + "/payroll-runs/" + detailed_id + ":replace", owner, {{"pay_date", "2024-04-01"}});
    rec("POST", RUN + ":reverse", base + "/payroll-runs/" + legacy_id + ":reverse", owner, {{"reversal_date", "2024-04-02"}});
    // Repeats the reversal of a run that has just been reversed. The call below then asks to
    // replace that same run, so both answers for a run already undone are recorded.
    rec("POST", RUN + ":reverse", base + "/payroll-runs/" + legacy_id + ":reverse", owner, {{"reversal_date", "2024-04-02"}});
    rec("POST", RUN + ":replace", base + "/payroll-runs/" + legacy_id + ":replace", owner, json::object());

    // Reports over the posted entries and payroll runs.
    const std::string R = B + "/reports/", reports = base + "/reports/";
    rec("GET", R + "trial-balance", reports + "trial-balance?as_of=2024-06-30", owner);
    // Without as_of, so the server has to choose the date itself or refuse.
    rec("GET", R + "trial-balance", reports + "trial-balance", owner);
    rec("GET", R + "balance-sheet", reports + "balance-sheet?as_of=2024-06-30", owner);
    rec("GET", R + "balance-sheet", reports + "balance-sheet?as_of=2024-06-30&basis=cash", owner);
    rec("GET", R + "income-statement", reports + "income-statement?date_from=2024-01-01&date_to=2024-06-30", owner);
    rec("GET", R + "cash-flow", reports + "cash-flow?date_from=2024-01-01&date_to=2024-06-30", owner);
    rec("GET", R + "equity-rollforward", reports + "equity-rollforward?date_from=2024-01-01&date_to=2024-06-30", owner);
    rec("GET", R + "general-ledger", reports + "general-ledger?date_from=2024-01-01&date_to=2024-06-30&limit=2", owner);
    rec("GET", R + "ar-ap-aging", reports + "ar-ap-aging?as_of=2024-06-30", owner);
    // Each of the four payroll reports is an operation of its own with the same date range, so the
    // name goes into both the operation and the target.
    for (const char* name : {"payroll-detail", "employee-payroll-ledger", "payroll-liability-summary",
                             "employer-burden-summary"})
        rec("GET", R + name, reports + name + "?date_from=2024-01-01&date_to=2024-06-30", owner);
    // Here the operation keeps the literal {report_name}, unlike the named reports above, because
    // the target names a report that does not exist.
    rec("GET", R + "{report_name}", reports + "no-such-report", owner);

    // Items and their stock.
    const std::string item_path = B + "/items/{item_id}";
    const std::string gear = id_of(rec("POST", B + "/items", base + "/items", owner,
                                       {{"item_type", "inventory"}, {"code", "gear"}, {"name", "Gear"}}));
    // The code differs from the first item's only in case, GEAR against gear, which records how
    // the two are compared. The stock calls below address the item by the upper-case code instead
    // of its id.
    rec("POST", B + "/items", base + "/items", owner, {{"item_type", "inventory"}, {"code", "GEAR"}, {"name", "Twin"}});
    rec("GET", B + "/items", base + "/items", owner);
    rec("GET", item_path, base + "/items/" + gear, owner);
    rec("PATCH", item_path, base + "/items/" + gear, owner, {{"description", "Spur gear"}});
    // The stock calls form a chain. By the quantities sent, 4 received at 2.50 are worth 10.00, 1
    // issued leaves 3, the revaluation to 3 each makes them worth 9, and the adjustment by -1
    // leaves 2. The answer is kept because the receipt's id is needed at the end of the block.
    json received = body_of(rec("POST", item_path + ":receive", base + "/items/GEAR:receive", owner,
                                {{"adjustment_date", "2024-02-01"}, {"quantity", 4}, {"unit_cost", "2.50"}}));
    rec("POST", item_path + ":issue", base + "/items/GEAR:issue", owner,
        {{"adjustment_date", "2024-02-01"}, {"quantity", 1}});
    rec("POST", item_path + ":revalue", base + "/items/GEAR:revalue", owner,
        {{"adjustment_date", "2024-02-01"}, {"new_unit_cost", "3"}});
    json adjusted = body_of(rec("POST", item_path + ":adjust", base + "/items/GEAR:adjust", owner,
                                {{"adjustment_date", "2024-02-01"}, {"quantity_delta", -1}}));
    // The adjustment record is nested under "adjustment" in the answer, so the id is read here and
    // not with id_of.
    const std::string adjustment_id = adjusted.contains("adjustment") ? adjusted["adjustment"].value("id", "missing")
                                                                      : "missing";
    rec("GET", B + "/inventory-adjustments", base + "/inventory-adjustments?item_id=GEAR", owner);
    rec("GET", B + "/inventory-adjustments/{adjustment_id}", base + "/inventory-adjustments/" + adjustment_id, owner);
    // Reverses the latest movement first. By the quantities sent, this brings the stock from 2
    // back to 3.
    rec("POST", B + "/inventory-adjustments/{adjustment_id}:reverse",
        base + "/inventory-adjustments/" + adjustment_id + ":reverse", owner, {{"reversal_date", "2024-02-02"}});
    const std::string first_receipt =
        received.contains("adjustment") ? received["adjustment"].value("id", "missing") : "missing";
    // Then the oldest movement, the receipt of 4, which the issue and the revaluation were built
    // on. By the quantities sent only 3 are left at this point, fewer than the receipt brought in.
    rec("POST", B + "/inventory-adjustments/{adjustment_id}:reverse",
        base + "/inventory-adjustments/" + first_receipt + ":reverse", owner, {{"reversal_date", "2024-02-02"}});

    // Fixed assets: one depreciated, sold and unwound, the event list and its refusals.
    const std::string FA = B + "/fixed-assets/{asset_id}";
    const std::string asset = id_of(rec("POST", B + "/fixed-assets", base + "/fixed-assets", owner,
                                        {{"name", "Contract press"}, {"acquisition_date", "2024-01-02"},
                                         {"cost", "1000.00"}, {"useful_life_months", 10}}));
    rec("POST", B + "/fixed-assets", base + "/fixed-assets", owner, {{"name", "No cost"}});
    rec("GET", B + "/fixed-assets", base + "/fixed-assets?limit=5", owner);
    rec("GET", FA, base + "/fixed-assets/" + asset, owner);
    rec("GET", FA, base + "/fixed-assets/no-such-asset", owner);
    rec("PATCH", FA, base + "/fixed-assets/" + asset, owner, {{"name", "Contract press 2"}});
    // Two of the ten months of useful life, up to the end of February. The sale follows on 1
    // March, so it meets an asset that is already partly written down.
    rec("POST", FA + ":depreciate", base + "/fixed-assets/" + asset + ":depreciate", owner,
        {{"months", 2}, {"as_of", "2024-02-29"}});
    json sold = body_of(rec("POST", FA + ":dispose", base + "/fixed-assets/" + asset + ":dispose", owner,
                            {{"disposal_type", "sale"}, {"proceeds_amount", "900"}, {"as_of", "2024-03-01"}}));
    // A second disposal of the same asset, with an empty body.
    rec("POST", FA + ":dispose", base + "/fixed-assets/" + asset + ":dispose", owner, json::object());
    // Taken from the "run" object of the first disposal. The single read and both reversals below
    // use this id, and the read comes first so that it shows the sale before it is undone.
    const std::string sale = sold.contains("run") ? sold["run"].value("id", "missing") : "missing";
    rec("GET", B + "/fixed-asset-runs", base + "/fixed-asset-runs?asset_id=" + asset, owner);
    rec("GET", B + "/fixed-asset-runs", base + "/fixed-asset-runs?sort_by=run_type", owner);
    rec("GET", B + "/fixed-asset-runs/{run_id}", base + "/fixed-asset-runs/" + sale, owner);
    rec("POST", B + "/fixed-asset-runs/{run_id}:reverse", base + "/fixed-asset-runs/" + sale + ":reverse", owner,
        {{"reversal_date", "2024-03-02"}});
    // The same reversal again, on a run that has just been reversed.
    rec("POST", B + "/fixed-asset-runs/{run_id}:reverse", base + "/fixed-asset-runs/" + sale + ":reverse", owner,
        {{"reversal_date", "2024-03-02"}});

    // Invoices and their actions.
    const std::string buyer = id_of(rec("POST", B + "/customers", base + "/customers", owner, {{"name", "Invoice buyer"}}));
    const std::string sales_tax = account("Contract sales tax", "liability", "credit", "current_liability");
    auto sales_code = [&](const char* name) {
        // The two sales codes differ only in their names. With the same rate of 0.10 and the same
        // payable account, replacing one with the other on an invoice changes the code and not the
        // tax. Different rates would change the amounts that the later credit note works against.
        return id_of(rec("POST", B + "/tax-codes", base + "/tax-codes", owner,
                         {{"name", name}, {"rate", "0.10"}, {"direction", "sales"}, {"tax_payable_account_id", sales_tax}}));
    };
    const std::string tax_a = sales_code("Sales tax A");
    const std::string tax_b = sales_code("Sales tax B");
    auto invoice_body = [&](const char* issue) {
        // Two lines, 100 with tax code A and 20 without any tax code, so an invoice mixes taxed
        // and untaxed amounts. Only the issue date varies. The due date is fixed at 2024-03-31, so
        // a date passed in should not lie after it.
        return json{{"customer_id", buyer},
                    {"issue_date", issue},
                    {"due_date", "2024-03-31"},
                    {"currency", "USD"},
                    {"lines", json::array({{{"description", "Consulting"}, {"amount_total", "100"}, {"tax_code_id", tax_a}},
                                           {{"description", "Travel"}, {"amount_total", "20"}}})}};
    };
    const std::string I = B + "/invoices/{invoice_id}";
    const std::string invoice = id_of(rec("POST", B + "/invoices", base + "/invoices", owner, invoice_body("2024-02-01")));
    // A copy of the ordinary body with a number chosen by the caller. The first invoice was sent
    // without one, so both ways of numbering are recorded.
    json numbered = invoice_body("2024-02-01");
    numbered["invoice_number"] = "INV-9";
    rec("POST", B + "/invoices", base + "/invoices", owner, numbered);
    rec("GET", B + "/invoices", base + "/invoices?limit=1", owner);
    rec("GET", I, base + "/invoices/" + invoice, owner);
    // A GET on a target with an action suffix, recorded under the plain item template, since the
    // path has the shape of an item whose id is "<invoice>:void". The later blocks make the same
    // kind of call for their own documents.
    rec("GET", I, base + "/invoices/" + invoice + ":void", owner);
    // Kept under this name because the bills, expenses and sales receipts further down attach the
    // same file.
    const std::string evidence =
        id_of(rec("POST", B + "/attachments", base + "/attachments", owner,
                  {{"name", "invoice.txt"}, {"mime", "text/plain"}, {"content_base64", "aGVsbG8="},
                   {"sha256", "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"}}));
    rec("POST", I + ":add-attachments", base + "/invoices/" + invoice + ":add-attachments", owner,
        {{"attachment_ids", json::array({evidence})}});
    rec("POST", I + ":remove-attachments", base + "/invoices/" + invoice + ":remove-attachments", owner,
        {{"attachment_ids", json::array({evidence})}, {"reason", "wrong invoice"}});
    // Names tax_a as the code to be replaced, which is the one on the first line of the invoice.
    // It has to run before the credit note and the void, while the invoice is still as it was
    // created, apart from its attachments.
    rec("POST", I + ":replace-tax-code", base + "/invoices/" + invoice + ":replace-tax-code", owner,
        {{"source_tax_code_id", tax_a}, {"replacement_tax_code_id", tax_b}});
    rec("POST", I + ":credit-note", base + "/invoices/" + invoice + ":credit-note", owner,
        {{"credit_amount", "11.00"}, {"posting_date", "2024-02-05"}});
    // The void follows a credit note on the same invoice, and the replace follows the void, so the
    // two answers show how these actions meet earlier ones.
    rec("POST", I + ":void", base + "/invoices/" + invoice + ":void", owner, {{"action_date", "2024-02-06"}});
    rec("POST", I + ":replace", base + "/invoices/" + invoice + ":replace", owner, {{"posting_date", "2024-02-06"}});
    // A new invoice that has seen no credit note or replacement. It goes through void and reopen
    // alone, which the first invoice can no longer show.
    const std::string second =
        id_of(rec("POST", B + "/invoices", base + "/invoices", owner, invoice_body("2024-02-10")));
    rec("POST", I + ":void", base + "/invoices/" + second + ":void", owner, {{"action_date", "2024-02-11"}});
    rec("POST", I + ":reopen", base + "/invoices/" + second + ":reopen", owner, {{"posting_date", "2024-02-12"}});

    // Bills, their actions and purchase receipts.
    const std::string supplier = id_of(rec("POST", B + "/vendors", base + "/vendors", owner, {{"name", "Bill supplier"}}));
    // Tax on purchases is collected on an asset account, where the sales side used a liability.
    // The purchase codes refer to it through tax_receivable_account_id instead of the payable key.
    const std::string input_tax = account("Contract input tax", "asset", "debit", "current_asset");
    auto purchase_code = [&](const char* name) {
        return id_of(rec("POST", B + "/tax-codes", base + "/tax-codes", owner,
                         {{"name", name}, {"rate", "0.10"}, {"direction", "purchase"}, {"tax_receivable_account_id", input_tax}}));
    };
    const std::string input_a = purchase_code("Input tax A");
    const std::string input_b = purchase_code("Input tax B");
    auto bill_body = [&](const char* issue) {
        // The counterpart of the invoice body: 100 with an input tax code and 20 without one, owed
        // to the supplier. The blocks for bills and invoices run the same actions in the same
        // order.
        return json{{"vendor_id", supplier},
                    {"issue_date", issue},
                    {"due_date", "2024-03-31"},
                    {"currency", "USD"},
                    {"lines", json::array({{{"description", "Hosting"}, {"amount_total", "100"}, {"tax_code_id", input_a}},
                                           {{"description", "Couriers"}, {"amount_total", "20"}}})}};
    };
    const std::string L = B + "/bills/{bill_id}";
    const std::string bill = id_of(rec("POST", B + "/bills", base + "/bills", owner, bill_body("2024-02-01")));
    json billed_number = bill_body("2024-02-01");
    billed_number["bill_number"] = "BILL-9";
    rec("POST", B + "/bills", base + "/bills", owner, billed_number);
    rec("GET", B + "/bills", base + "/bills?limit=1", owner);
    rec("GET", L, base + "/bills/" + bill, owner);
    rec("GET", L, base + "/bills/" + bill + ":void", owner);
    rec("POST", L + ":add-attachments", base + "/bills/" + bill + ":add-attachments", owner,
        {{"attachment_ids", json::array({evidence})}});
    rec("POST", L + ":remove-attachments", base + "/bills/" + bill + ":remove-attachments", owner,
        {{"attachment_ids", json::array({evidence})}, {"reason", "wrong bill"}});
    rec("POST", L + ":replace-tax-code", base + "/bills/" + bill + ":replace-tax-code", owner,
        {{"source_tax_code_id", input_a}, {"replacement_tax_code_id", input_b}});
    rec("POST", L + ":credit-note", base + "/bills/" + bill + ":credit-note", owner,
        {{"credit_amount", "11.00"}, {"posting_date", "2024-02-05"}});
    rec("POST", L + ":void", base + "/bills/" + bill + ":void", owner, {{"action_date", "2024-02-06"}});
    rec("POST", L + ":replace", base + "/bills/" + bill + ":replace", owner, {{"posting_date", "2024-02-06"}});
    // This bill is used again after this block: the vendor payment is applied to it. The void
    // therefore has to be followed by the reopen, or the payment would meet a voided bill.
    const std::string second_bill = id_of(rec("POST", B + "/bills", base + "/bills", owner, bill_body("2024-02-10")));
    rec("POST", L + ":void", base + "/bills/" + second_bill + ":void", owner, {{"action_date", "2024-02-11"}});
    rec("POST", L + ":reopen", base + "/bills/" + second_bill + ":reopen", owner, {{"posting_date", "2024-02-12"}});
    // Takes the whole line as JSON, so that the caller can add a tax code to it. The first receipt
    // buys 2 GEAR at 3 each, 6 in total; the second sends the same line with an input tax code.
    auto goods_receipt = [&](const json& line) {
        return json{{"vendor_id", supplier}, {"receipt_date", "2024-02-13"}, {"currency", "USD"},
                    {"lines", json::array({line})}};
    };
    const std::string goods = id_of(rec("POST", B + "/purchase-receipts", base + "/purchase-receipts", owner,
                                        goods_receipt({{"item_id", "GEAR"}, {"quantity", 2}, {"unit_price", "3"}})));
    rec("POST", B + "/purchase-receipts", base + "/purchase-receipts", owner,
        goods_receipt({{"item_id", "GEAR"}, {"quantity", 2}, {"unit_price", "3"}, {"tax_code_id", input_a}}));
    rec("GET", B + "/purchase-receipts", base + "/purchase-receipts?limit=1", owner);
    rec("GET", B + "/purchase-receipts/{purchase_receipt_id}", base + "/purchase-receipts/" + goods, owner);
    const std::string PR = B + "/purchase-receipts/{purchase_receipt_id}";
    // Asked while the receipt has not been voided yet, so there is nothing to reopen. The void and
    // the second reopen then go through the proper order with their own dates.
    rec("POST", PR + ":reopen", base + "/purchase-receipts/" + goods + ":reopen", owner, json::object());
    rec("POST", PR + ":void", base + "/purchase-receipts/" + goods + ":void", owner, {{"action_date", "2024-02-14"}});
    rec("POST", PR + ":reopen", base + "/purchase-receipts/" + goods + ":reopen", owner,
        {{"posting_date", "2024-02-15"}});

    // Tax: the summary, a posting run with its preview, and a return drafted and filed.
    rec("GET", B + "/tax-summary", base + "/tax-summary?as_of=2024-02-29", owner);
    rec("GET", B + "/tax-summary", base + "/tax-summary", owner);
    const std::string settlement = account("Contract tax settlement", "liability", "credit", "current_liability");
    // One body for the preview, the run and its repetition. The preview goes first, as the run may
    // leave nothing to preview for that date, and the third call asks for the same date again
    // after the run.
    const json run_body = {{"as_of", "2024-02-15"}, {"offset_account_id", settlement}};
    rec("POST", B + "/tax-postings:preview", base + "/tax-postings:preview", owner, run_body);
    const std::string tax_run = id_of(rec("POST", B + "/tax-postings", base + "/tax-postings", owner, run_body));
    rec("POST", B + "/tax-postings", base + "/tax-postings", owner, run_body);
    rec("GET", B + "/tax-postings", base + "/tax-postings", owner);
    rec("GET", B + "/tax-postings/{run_id}", base + "/tax-postings/" + tax_run, owner);
    rec("GET", B + "/tax-postings/{run_id}", base + "/tax-postings/no-such-run", owner);
    const std::string TR = B + "/tax-returns/{tax_return_id}";
    // Covers February 2024, the month in which the invoices and bills above are issued. 2024 is a
    // leap year, so the month ends on the 29th.
    const std::string tax_return = id_of(rec("POST", B + "/tax-returns", base + "/tax-returns", owner,
                                             {{"period_start", "2024-02-01"}, {"period_end", "2024-02-29"},
                                              {"offset_account_id", settlement}}));
    rec("GET", B + "/tax-returns", base + "/tax-returns", owner);
    rec("GET", TR, base + "/tax-returns/" + tax_return, owner);
    // The filing's route refuses any other action of the item path.
    rec("POST", TR + ":file", base + "/tax-returns/" + tax_return + ":submit", owner, json::object());
    rec("POST", TR + ":file", base + "/tax-returns/" + tax_return + ":file", owner, json::object());
    // Files the return once more, right after the filing above.
    rec("POST", TR + ":file", base + "/tax-returns/" + tax_return + ":file", owner, json::object());

    // FX: euros on the cash account, remeasured.
    json euros = entry("40");
    // The assignment runs from right to left, so both dates become 2024-02-16. That is also the
    // as_of date of the remeasurement below.
    euros["posting_date"] = euros["transaction_date"] = "2024-02-16";
    // Taken by reference, as the currency and the rate are changed in place. With a copy the entry
    // would still go out in USD at a rate of 1.
    for (json& line : euros["lines"]) {
        line["source_currency"] = "EUR";
        line["exchange_rate"] = "1.1";
    }
    // Plain call is used for the create and the posting, since both operations are already
    // recorded and this entry is only preparation for the remeasurement.
    const std::string euro_entry = id_of(call("POST", base + "/entries", owner, euros.dump()));
    call("POST", base + "/entries/" + euro_entry + ":post", owner, "{}");
    // Worked through for the cash line: 40 EUR booked at 1.1 are 44 USD, and at the new rate of
    // 1.2 they are 48, a difference of 4. The new rate has to differ from the booked one for there
    // to be anything to remeasure.
    const json fx_body = {{"as_of", "2024-02-16"}, {"rates", {{"EUR", "1.2"}}}, {"rate_source", "contract"}};
    rec("POST", B + "/fx-remeasurements:preview", base + "/fx-remeasurements:preview", owner, fx_body);
    const std::string fx_run = id_of(rec("POST", B + "/fx-remeasurements", base + "/fx-remeasurements", owner, fx_body));
    // An empty rates object for a date on which a euro balance exists, so the rate it needs is
    // absent.
    rec("POST", B + "/fx-remeasurements", base + "/fx-remeasurements", owner,
        {{"as_of", "2024-02-16"}, {"rates", json::object()}});
    rec("GET", B + "/fx-remeasurements/{run_id}", base + "/fx-remeasurements/" + fx_run, owner);
    rec("GET", B + "/fx-remeasurements/{run_id}", base + "/fx-remeasurements/no-such-run", owner);

    // Customer and vendor refunds: a balance refund through every action, a document one.
    for (const auto& [collection, item_param, party_key, party, line] :
         {std::tuple{std::string("customer-refunds"), "{customer_refund_id}", "customer_id", buyer,
                     json{{"description", "Returned service"}, {"amount_total", "30"}, {"tax_code_id", tax_b}}},
          std::tuple{std::string("vendor-refunds"), "{vendor_refund_id}", "vendor_id", supplier,
                     json{{"description", "Returned hosting"}, {"amount_total", "30"}, {"tax_code_id", input_b}}}}) {
        // The upper-case names hold templates and the lower-case one the real path, as with B and
        // base. For the first turn they are /customer-refunds and
        // /customer-refunds/{customer_refund_id} below the book.
        const std::string RC = B + "/" + collection, rc = base + "/" + collection;
        const std::string RI = RC + "/" + item_param;
        // Captures the loop's structured bindings by reference, which the language permits from
        // C++20 on. The party key is the part that differs between the two kinds: customer_id with
        // the buyer, vendor_id with the supplier.
        auto refund_body = [&](const char* date) {
            return json{{party_key, party}, {"refund_date", date}, {"currency", "USD"}, {"refund_amount", "25"}};
        };
        const std::string refund = id_of(rec("POST", RC, rc, owner, refund_body("2024-02-20")));
        json numbered_refund = refund_body("2024-02-20");
        // The number's field name depends on the collection, so it is chosen here and not carried
        // in the tuple.
        numbered_refund[collection == "customer-refunds" ? "customer_refund_number" : "vendor_refund_number"] = "R-9";
        rec("POST", RC, rc, owner, numbered_refund);
        json document_refund = refund_body("2024-02-20");
        // Lines turn the balance refund into a document refund. The line comes from the tuple with
        // a tax code that fits its side, a sales code for customers and a purchase code for
        // vendors.
        document_refund["lines"] = json::array({line});
        rec("POST", RC, rc, owner, document_refund);
        rec("GET", RC, rc + "?limit=1", owner);
        rec("GET", RI, rc + "/" + refund, owner);
        rec("GET", RI, rc + "/" + refund + ":cancel", owner);
        const std::string refund_evidence =
            id_of(rec("POST", B + "/attachments", base + "/attachments", owner,
                      {{"name", "refund.txt"}, {"mime", "text/plain"}, {"content_base64", "aGVsbG8="},
                       {"sha256", "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"}}));
        rec("POST", RI + ":add-attachments", rc + "/" + refund + ":add-attachments", owner,
            {{"attachment_ids", json::array({refund_evidence})}});
        rec("POST", RI + ":remove-attachments", rc + "/" + refund + ":remove-attachments", owner,
            {{"attachment_ids", json::array({refund_evidence})}, {"reason", "wrong refund"}});
        // Lowers the refund from 25 to 20 while it is still active. The same action is sent again
        // after the cancel with an empty body, to record how a cancelled refund answers. The
        // reopen closes the sequence.
        rec("POST", RI + ":replace", rc + "/" + refund + ":replace", owner, {{"refund_amount", "20"}});
        rec("POST", RI + ":cancel", rc + "/" + refund + ":cancel", owner, {{"action_date", "2024-02-21"}});
        rec("POST", RI + ":replace", rc + "/" + refund + ":replace", owner, json::object());
        rec("POST", RI + ":reopen", rc + "/" + refund + ":reopen", owner, {{"posting_date", "2024-02-22"}});
    }

    // Expenses and sales receipts, each through its actions.
    struct CashKind {
        // What differs between the two kinds of document: the path segment, the braced id
        // parameter of the template, and the create body. The loop below does the rest in the same
        // way for both, so a further kind needs only a row in the table, if it has the same
        // actions.
        std::string collection, id_param;
        json body;
    };
    const std::vector<CashKind> cash_kinds = {
        {"expenses", "{expense_id}",
         {{"vendor_id", supplier}, {"expense_date", "2024-02-14"}, {"currency", "USD"},
          {"lines", json::array({{{"description", "Taxi"}, {"amount_total", "40"}, {"tax_code_id", input_a}}})}}},
        {"sales-receipts", "{sales_receipt_id}",
         {{"customer_id", buyer}, {"sale_date", "2024-02-14"}, {"currency", "USD"},
          {"lines", json::array({{{"description", "Counter sale"}, {"amount_total", "25"}, {"tax_code_id", tax_a}}})}}}};
    for (const CashKind& kind : cash_kinds) {
        // For expenses this gives C as the collection template, T as C plus /{expense_id}, and
        // `at` as the real collection path. An action is added to T and to the document's path
        // alike.
        const std::string C = B + "/" + kind.collection, T = C + "/" + kind.id_param, at = base + "/" + kind.collection;
        const std::string document = id_of(rec("POST", C, at, owner, kind.body));
        rec("GET", C, at + "?limit=1", owner);
        rec("GET", T, at + "/" + document, owner);
        rec("GET", T, at + "/" + document + ":cancel", owner);
        rec("POST", T + ":add-attachments", at + "/" + document + ":add-attachments", owner,
            {{"attachment_ids", json::array({evidence})}});
        rec("POST", T + ":remove-attachments", at + "/" + document + ":remove-attachments", owner,
            {{"attachment_ids", json::array({evidence})}, {"reason", "wrong document"}});
        rec("POST", T + ":replace", at + "/" + document + ":replace", owner, {{"description", "Corrected"}});
        rec("POST", T + ":cancel", at + "/" + document + ":cancel", owner, {{"action_date", "2024-02-15"}});
        // The same cancel a second time, on a document already cancelled. It sits before the
        // reopen, which would make it an ordinary cancel again.
        rec("POST", T + ":cancel", at + "/" + document + ":cancel", owner, {{"action_date", "2024-02-15"}});
        rec("POST", T + ":reopen", at + "/" + document + ":reopen", owner, {{"posting_date", "2024-02-16"}});
    }
    // Vendor payments, their actions and the payables workspace.
    const std::string P = B + "/payments/{payment_id}";
    auto payment_body = [&](const char* date) {
        // 50.00 is the amount that the applications below draw on, so a change here also shifts
        // which of them fit.
        return json{{"vendor_id", supplier}, {"payment_date", date}, {"currency", "USD"}, {"amount_total", "50.00"}};
    };
    const std::string payment = id_of(rec("POST", B + "/payments", base + "/payments", owner, payment_body("2024-02-16")));
    json numbered_payment = payment_body("2024-02-16");
    numbered_payment["payment_number"] = "PMT-9";
    rec("POST", B + "/payments", base + "/payments", owner, numbered_payment);
    rec("GET", B + "/payments", base + "/payments?limit=1", owner);
    rec("GET", P, base + "/payments/" + payment, owner);
    rec("GET", P, base + "/payments/" + payment + ":cancel", owner);
    // Asked before the payment is applied, so the workspace is recorded with the full amount still
    // open.
    rec("GET", B + "/workspaces/apply-ap", base + "/workspaces/apply-ap?payment_id=" + payment, owner);
    const std::string advice =
        id_of(rec("POST", B + "/attachments", base + "/attachments", owner,
                  {{"name", "advice.txt"}, {"mime", "text/plain"}, {"content_base64", "aGVsbG8="},
                   {"sha256", "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"}}));
    rec("POST", P + ":add-attachments", base + "/payments/" + payment + ":add-attachments", owner,
        {{"attachment_ids", json::array({advice})}});
    rec("POST", P + ":remove-attachments", base + "/payments/" + payment + ":remove-attachments", owner,
        {{"attachment_ids", json::array({advice})}, {"reason", "wrong file"}});
    // Uses 10 of the 50.00 on the second bill and leaves 40.
    rec("POST", P + ":apply", base + "/payments/" + payment + ":apply", owner,
        {{"application_date", "2024-02-17"}, {"applications", json::array({{{"bill_id", second_bill}, {"amount", "10"}}})}});
    // Asks for 99 when only 40 of the payment is left, so the amount exceeds what can be applied.
    rec("POST", P + ":apply", base + "/payments/" + payment + ":apply", owner,
        {{"application_date", "2024-02-17"}, {"applications", json::array({{{"bill_id", second_bill}, {"amount", "99"}}})}});
    // Gives the 10 back, so that the replacement with 45.00 and the cancel below act on a payment
    // with nothing applied.
    rec("POST", P + ":unapply", base + "/payments/" + payment + ":unapply", owner, {{"unapply_date", "2024-02-18"}});
    rec("POST", P + ":replace", base + "/payments/" + payment + ":replace", owner,
        {{"payment_date", "2024-02-18"}, {"amount_total", "45.00"}});
    rec("POST", P + ":cancel", base + "/payments/" + payment + ":cancel", owner, {{"action_date", "2024-02-19"}});
    rec("POST", P + ":cancel", base + "/payments/" + payment + ":cancel", owner, {{"action_date", "2024-02-19"}});
    rec("POST", P + ":reopen", base + "/payments/" + payment + ":reopen", owner, {{"posting_date", "2024-02-20"}});
    rec("POST", P + ":create-recognition-schedule", base + "/payments/" + payment + ":create-recognition-schedule",
        owner, json::object());

    // Receipts, their application and actions, and the receivables workspace.
    const std::string RC = B + "/receipts/{receipt_id}";
    // The amount is taken as JSON and not as text, so that it can be sent as the string "50.00"
    // and also as the number 50.
    auto receipt_body = [&](const json& amount) {
        return json{{"customer_id", buyer}, {"receipt_date", "2024-02-16"}, {"currency", "USD"}, {"amount_total", amount}};
    };
    // A new invoice for the receipt to settle. The earlier ones have been credited, voided,
    // replaced or reopened, while this one has its whole amount open.
    const std::string settled =
        id_of(rec("POST", B + "/invoices", base + "/invoices", owner, invoice_body("2024-02-16")));
    const std::string receipt = id_of(rec("POST", B + "/receipts", base + "/receipts", owner, receipt_body("50.00")));
    rec("POST", B + "/receipts", base + "/receipts", owner, receipt_body(50));
    rec("GET", B + "/receipts", base + "/receipts?limit=1", owner);
    rec("GET", RC, base + "/receipts/" + receipt, owner);
    rec("GET", RC, base + "/receipts/" + receipt + ":apply", owner);
    rec("GET", B + "/workspaces/apply-ar", base + "/workspaces/apply-ar?receipt_id=" + receipt, owner);
    // Puts 30.00 of the receipt's 50.00 on the new invoice and leaves 20.00. The unapply that
    // follows frees it again before the receipt is replaced and cancelled.
    rec("POST", RC + ":apply", base + "/receipts/" + receipt + ":apply", owner,
        {{"application_date", "2024-02-17"}, {"applications", {{{"invoice_id", settled}, {"amount", "30.00"}}}}});
    rec("POST", RC + ":unapply", base + "/receipts/" + receipt + ":unapply", owner, {{"unapply_date", "2024-02-18"}});
    const std::string remittance =
        id_of(rec("POST", B + "/attachments", base + "/attachments", owner,
                  {{"name", "remittance.txt"}, {"mime", "text/plain"}, {"content_base64", "aGVsbG8="},
                   {"sha256", "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"}}));
    rec("POST", RC + ":add-attachments", base + "/receipts/" + receipt + ":add-attachments", owner,
        {{"attachment_ids", json::array({remittance})}});
    rec("POST", RC + ":remove-attachments", base + "/receipts/" + receipt + ":remove-attachments", owner,
        {{"attachment_ids", json::array({remittance})}, {"reason", "wrong receipt"}});
    rec("POST", RC + ":replace", base + "/receipts/" + receipt + ":replace", owner,
        {{"receipt_date", "2024-02-19"}, {"amount_total", "45.00"}});
    rec("POST", RC + ":cancel", base + "/receipts/" + receipt + ":cancel", owner, {{"action_date", "2024-02-20"}});
    rec("POST", RC + ":reopen", base + "/receipts/" + receipt + ":reopen", owner, {{"posting_date", "2024-02-21"}});
    // Names the recognition account by "4000", where the other bodies of the run pass account ids
    // they got from a create.
    rec("POST", RC + ":create-recognition-schedule", base + "/receipts/" + receipt + ":create-recognition-schedule",
        owner, {{"recognition_account_id", "4000"}});

    // Recognition schedules, their reads and their actions.
    const std::string RS = B + "/recognition-schedules/{schedule_id}";
    // This account and the one below serve both the recognition schedule and the lines of the
    // recurring template.
    const std::string deferred = account("Contract deferred", "liability", "credit", "current_liability");
    const std::string earned = account("Contract earned", "revenue", "credit", "revenue");
    // 10.00 over two periods is 5.00 for each. The start on the last day of February makes the
    // second period depend on how a month's end is carried forward.
    const std::string schedule = id_of(rec("POST", B + "/recognition-schedules", base + "/recognition-schedules", owner,
                                           {{"name", "Support"}, {"amount_total", "10.00"}, {"period_count", 2},
                                            {"start_date", "2024-02-29"}, {"debit_account_id", deferred},
                                            {"credit_account_id", earned}}));
    rec("POST", B + "/recognition-schedules", base + "/recognition-schedules", owner, {{"name", "Support"}});
    rec("GET", B + "/recognition-schedules", base + "/recognition-schedules?limit=1", owner);
    rec("GET", RS, base + "/recognition-schedules/" + schedule, owner);
    rec("GET", RS, base + "/recognition-schedules/" + schedule + ":pause", owner);
    rec("PATCH", RS, base + "/recognition-schedules/" + schedule, owner, {{"description", "Annual support"}});
    // Pause, resume and cancel take any JSON body and read none of it.
    rec("POST", RS + ":pause", base + "/recognition-schedules/" + schedule + ":pause", owner,
        {{"reason", "customer on hold"}});
    // An array as the body, where the pause sent an object and the first cancel sends a bare
    // string, so three shapes of JSON are covered. The next call resumes again without a body,
    // when the schedule is no longer paused.
    rec("POST", RS + ":resume", base + "/recognition-schedules/" + schedule + ":resume", owner, json::array({1}));
    rec("POST", RS + ":resume", base + "/recognition-schedules/" + schedule + ":resume", owner);
    // as_of equals the start date, so the first period has been reached and the second has not.
    // The posting also gives reverseLatest something to reverse further down.
    rec("POST", RS + ":postDue", base + "/recognition-schedules/" + schedule + ":postDue", owner,
        {{"as_of", "2024-02-29"}});
    rec("POST", RS + ":cancel", base + "/recognition-schedules/" + schedule + ":cancel", owner, json("no longer due"));
    rec("POST", RS + ":reverseLatest", base + "/recognition-schedules/" + schedule + ":reverseLatest", owner,
        {{"reversal_date", "2024-02-29"}});
    rec("POST", RS + ":cancel", base + "/recognition-schedules/" + schedule + ":cancel", owner);

    // Recurring templates, their reads, their actions and the due run.
    const std::string RT = B + "/recurring-templates/{template_id}";
    // Balanced like the manual entries, 5.00 on each side. The template is of the kind "entry", so
    // these lines are what each run books.
    const json rent_lines = json::array(
        {{{"account_id", deferred}, {"debit_source", "5.00"}, {"source_currency", "USD"}, {"exchange_rate", "1"}},
         {{"account_id", earned}, {"credit_source", "5.00"}, {"source_currency", "USD"}, {"exchange_rate", "1"}}});
    const std::string recurring =
        id_of(rec("POST", B + "/recurring-templates", base + "/recurring-templates", owner,
                  {{"name", "Rent"}, {"template_kind", "entry"}, {"cadence", "monthly"}, {"start_date", "2024-02-29"},
                   {"template", {{"lines", rent_lines}}}}));
    rec("POST", B + "/recurring-templates", base + "/recurring-templates", owner, {{"name", "Rent"}});
    rec("GET", B + "/recurring-templates", base + "/recurring-templates?limit=1", owner);
    rec("GET", RT, base + "/recurring-templates/" + recurring, owner);
    rec("GET", RT, base + "/recurring-templates/" + recurring + ":run", owner);
    rec("PATCH", RT, base + "/recurring-templates/" + recurring, owner, {{"description", "Office rent"}});
    rec("POST", RT + ":run", base + "/recurring-templates/" + recurring + ":run", owner);
    rec("POST", RT + ":pause", base + "/recurring-templates/" + recurring + ":pause", owner);
    // The same run as above, this time while the template is paused. The second resume below
    // likewise meets a template that is already active.
    rec("POST", RT + ":run", base + "/recurring-templates/" + recurring + ":run", owner);
    rec("POST", RT + ":resume", base + "/recurring-templates/" + recurring + ":resume", owner);
    rec("POST", RT + ":resume", base + "/recurring-templates/" + recurring + ":resume", owner);
    // Two months after the start date of a monthly template, so more than one occurrence has
    // fallen due by then. It has to come after the resume, as a paused template would be left in
    // that state.
    rec("POST", B + "/recurring-templates:runDue", base + "/recurring-templates:runDue", owner,
        {{"as_of", "2024-04-30"}});
    // The home screen over the book as it now stands, and over no book.
    rec("GET", B + "/tasks", base + "/tasks", owner);
    rec("GET", B + "/tasks/{task_id}", base + "/tasks/period-close-recommended", owner);
    rec("GET", B + "/tasks/{task_id}", base + "/tasks/no-such-task", owner);
    // Cuts the prefix off again to get the bare book id: "/v1/books/b1" becomes "b1". The
    // dashboard takes the book as a query parameter and not in its path, so its operation has no
    // template part.
    const std::string book_query = "/api/dashboard?book_id=" + base.substr(std::string("/v1/books/").size());
    rec("GET", "/api/dashboard", book_query, owner);
    rec("GET", "/api/dashboard", book_query + "&window=quarter&compare=same_period_last_year", owner);
    rec("GET", "/api/dashboard", "/api/dashboard?book_id=no-such-book", owner);
    // Book bundles: an export, its preview and import under a new code, a refused import, and
    // a view export.
    const corvane::testing::TempDir temp_bundle_dir;
    const std::string bundle_dir = temp_bundle_dir.string();
    // The export writes this file, and the preview and both imports read it, so the export has to
    // come first. The folder is a local of the test and lasts until its end.
    const std::string bundle_file = bundle_dir + "/contract-book.zip";
    rec("POST", "/api/admin/export-book", "/api/admin/export-book", owner, {{"book_id", book_id}, {"path", bundle_file}});
    rec("POST", "/api/admin/export-book", "/api/admin/export-book", owner, json::object());
    rec("POST", "/api/admin/import-book:preview", "/api/admin/import-book:preview", owner, {{"bundle_path", bundle_file}});
    // Imports under a new code, because the exported book with the code CONTRACT is still in the
    // system. The same request is sent twice: the second time the new code is taken as well.
    rec("POST", "/api/admin/import-book", "/api/admin/import-book", owner,
        {{"bundle_path", bundle_file}, {"target_code", "CONTRACT-IMPORTED"}});
    rec("POST", "/api/admin/import-book", "/api/admin/import-book", owner,
        {{"bundle_path", bundle_file}, {"target_code", "CONTRACT-IMPORTED"}});
    rec("POST", "/api/admin/export-view", "/api/admin/export-view", owner,
        {{"payload", {{"rows", json::array({1, 2})}}}, {"directory", bundle_dir}, {"file_stem", "Contract View"}});
    // Search, its rebuild and batch delete: found rows of every kind the book has, a
    // refusal, a deletion and a conflict report.
    for (const std::string& query : std::vector<std::string>{"q=Contract&book_id=" + book_id, "q=INV&book_id=" + book_id + "&limit=20",
                                    "q=buyer&book_id=" + book_id, "q=Contract", "q=!%3F", "q="})
        rec("GET", "/api/search", "/api/search?" + query, owner);
    rec("POST", "/api/admin/search-index:rebuild", "/api/admin/search-index:rebuild", owner, json::object());
    // A customer that no document refers to, made for the deletion below.
    const std::string loose = id_of(rec("POST", B + "/customers", base + "/customers", owner, {{"name", "Loose end"}}));
    // Mixes the unused customer with the buyer, who appears on invoices, receipts and refunds, so
    // the answer has to deal with both cases at once. The call after it names the unused one
    // alone.
    rec("POST", B + "/resources:batchDelete", base + "/resources:batchDelete", owner,
        {{"resource", "customers"}, {"ids", {loose, buyer}}});
    rec("POST", B + "/resources:batchDelete", base + "/resources:batchDelete", owner,
        {{"resource", "customers"}, {"ids", {loose}}});
    // A company without books, for the batch delete two calls below. The call between them names
    // the book that holds all the records of this run.
    const std::string spare_company = id_of(rec("POST", "/v1/companies", "/v1/companies", owner, {{"name", "Spare Co"}}));
    rec("POST", "/v1/books:batchDelete", "/v1/books:batchDelete", owner, {{"ids", {book_id}}});
    rec("POST", "/v1/companies:batchDelete", "/v1/companies:batchDelete", owner, {{"ids", {spare_company}}});

    // The book's lifecycle last: a replacement archives it.
    rec("PATCH", B + "/status", base + "/status", owner, {{"status", "active"}});
    // The 2024 year has closed periods, postings and documents behind it. The 2026 year created
    // next has none from this run, so the two deletions record both cases.
    rec("POST", B + "/fiscal-years/{fiscal_year_id}:delete", base + "/fiscal-years/" + id_of(year) + ":delete", owner,
        json::object());
    ClientResponse empty_year = rec("POST", B + "/fiscal-years", base + "/fiscal-years", owner,
                                    {{"start_date", "2026-01-01"}, {"end_date", "2026-12-31"}});
    rec("POST", B + "/fiscal-years/{fiscal_year_id}:delete", base + "/fiscal-years/" + id_of(empty_year) + ":delete",
        owner, json::object());
    rec("POST", B + ":replace", base + ":replace", owner, {{"code", "CONTRACT-2"}, {"name", "Contract successor"}});
    rec("GET", B, "/v1/books/no-such-book", owner);

    // Cloud sync and restore last: the restore puts the books back as the snapshot had them.
    json snapshot = body_of(call("POST", "/api/admin/backup", owner, ""));
    // A local folder takes the place of the remote directory. It is declared before the settings
    // that name it and has to outlive the sync runs below.
    const corvane::testing::TempDir remote;
    rec("POST", "/api/admin/cloud-sync", "/api/admin/cloud-sync", owner,
        {{"provider", "dropbox"}, {"enabled", true}, {"remote_directory", remote.string()}});
    // One run without a backup id and one with it, so both forms of the request are recorded. The
    // settings call above has to come first, since it enables the sync.
    rec("POST", "/api/admin/cloud-sync:run", "/api/admin/cloud-sync:run", owner, json::object());
    rec("POST", "/api/admin/cloud-sync:run", "/api/admin/cloud-sync:run", owner,
        {{"backup_id", snapshot.value("backup_id", "missing")}});
    rec("POST", "/api/admin/restore:preview", "/api/admin/restore:preview", owner,
        {{"backup_id", snapshot.value("backup_id", "missing")}});
    // The preview goes before it with the same id. The last restore names a backup that does not
    // exist, so it has no snapshot to go back to.
    rec("POST", "/api/admin/restore", "/api/admin/restore", owner, {{"backup_id", snapshot.value("backup_id", "missing")}});
    rec("POST", "/api/admin/restore", "/api/admin/restore", owner, {{"backup_id", "bkp_missing"}});

    // Runs only when the whole scenario got through without an exception, so the files hold a
    // complete run or are not written at all. The contract text is the one fetched near the start
    // of the test.
    rec.save(dir, contract.body);
}
