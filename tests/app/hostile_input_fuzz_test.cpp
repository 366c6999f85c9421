// Hostile and careless input against one running service: every write route gets
// mutated bodies, every read route mutated query strings. Whatever comes in, each
// request gets an answer that is not a server error, and the process is still serving at the end.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "routes/operations.h"
#include "support/test_server.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing::ClientResponse;
using testing::TestServer;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr unsigned kSeed = 20261214;
constexpr int kRequests = 3000;
// Keeps the test well under a minute on a slow machine; normally all requests fit.
constexpr auto kTimeBudget = std::chrono::seconds(25);

std::string nested(std::size_t depth, char open, char close, const std::string& inside = "") {
    return std::string(depth, open) + inside + std::string(depth, close);
}

std::string nested_objects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
    return text + "1" + std::string(depth, '}');
}

std::string long_array(std::size_t length) {
    std::string text = "[";
    for (std::size_t i = 0; i < length; ++i) text += i ? ",0" : "0";
    return text + "]";
}

// A request whose answer breaks the rules, with enough of it to reproduce.
std::string describe(const std::string& method, const std::string& target, const std::string& content_type,
                     const std::string& body, const ClientResponse& response) {
    auto cut = [](const std::string& s) { return s.size() > 300 ? s.substr(0, 300) + "..." : s; };
    return method + " " + cut(target) + " [" + content_type + "] body(" + std::to_string(body.size()) +
           ")=" + cut(body) + " -> " + std::to_string(response.status) + " " + cut(response.body);
}

bool server_error(const ClientResponse& response) {
    if (response.status == 0) return true;  // no answer at all
    return response.status >= 500;
}

// Values a careless or hostile client puts where a well-formed one would not: raw JSON text,
// since several of them (1e400, deep nesting, bad UTF-8) cannot be built as a json value.
std::vector<std::string> hostile_values() {
    return {
        "null", "true", "false", "0", "-1", "1.5", "-0.0", "1e400", "-1e400", "1E+999999999",
        "1.7976931348623157e309", "1e308", "4.9e-324", "18446744073709551616", "9223372036854775808",
        "-9223372036854775809", std::string(500, '9'), "\"\"", "\"   \"", "\"\\u0000\"", "\"a\\u0000b\"",
        "\"\\ud800\"", "\"" + std::string(100'000, 'x') + "\"", "\"9999999999999999999999999999.99\"",
        "\"-0.00\"", "\"1e5\"", "\"NaN\"", "\"Infinity\"", "\"2024-02-30\"", "\"0000-00-00\"",
        "\"9999-12-31T23:59:59Z\"", "\"../../etc/passwd\"", "\"'; DROP TABLE books; --\"", "[]", "{}",
        "[null]", "[{}]", "{\"\":null}", nested(300, '[', ']'), nested_objects(300), nested(50'000, '[', ']'),
        long_array(20'000),
        "\"\xff\xfe\"", "\"\xc3\"", "\"\xed\xa0\x80\"",
    };
}

// A payload that names most members the handlers read, with plausible values, so mutations
// reach past the first missing-field check.
json plausible_payload(const std::string& company_id, const std::string& account_id) {
    json line = {{"account_id", account_id}, {"debit", "10.00"}, {"credit", "0"}, {"description", "line"},
                 {"source_currency", "USD"}, {"exchange_rate", "1"}, {"dimensions", json::array()},
                 {"tax_code_id", nullptr}, {"line_no", 1}};
    return {{"name", "Fuzz"}, {"code", "FZ-1"}, {"company_id", company_id}, {"label", "fuzz"},
            {"principal_id", "fuzz-principal"}, {"preset", "owner"}, {"preset_id", "generic_smb"},
            {"type", "asset"}, {"normal_balance", "debit"}, {"report_category", "cash"}, {"status", "active"},
            {"kind", "segment"}, {"description", "fuzzed"}, {"transaction_date", "2024-01-15"},
            {"posting_date", "2024-01-15"}, {"start_date", "2024-01-01"}, {"end_date", "2024-12-31"},
            {"effective_from", "2024-01-01"}, {"functional_currency", "USD"}, {"presentation_currency", "USD"},
            {"fiscal_year_start_date", "2024-01-01"}, {"reason", "fuzz"}, {"entry_ids", json::array()},
            {"attachment_ids", json::array()}, {"applies_to", {"accounts"}}, {"approval_level", "none"},
            {"lines", {line, line}}, {"items", {json::object()}}, {"checklist", json::object()},
            {"dimension_json", "[]"}, {"account_id", account_id}};
}

class RequestFuzzer {
public:
    RequestFuzzer(const std::string& company_id, const std::string& account_id)
        : values_(hostile_values()), company_id_(company_id), account_id_(account_id) {}

    std::mt19937& random() { return random_; }

    // The plausible payload with a few members (or line members) replaced by hostile text,
    // or a whole text that is not an object at all.
    std::string body() {
        switch (pick(12)) {
            case 0: return value();                                             // a non-object top
            case 1: return "";                                                  // nothing
            case 2: return R"({"name":"a","name":"b","code":1,"code":{"x":1}})";  // repeated keys
            case 3: return std::string("{\"name\":\"a\0b\"}", 14);            // raw NUL in a string
            case 4: {                                                           // cut short
                std::string text = plausible_payload(company_id_, account_id_).dump();
                return text.substr(0, pick(text.size()));
            }
            default: break;
        }
        json payload = plausible_payload(company_id_, account_id_);
        std::vector<std::string> raws;
        const int mutations = 1 + static_cast<int>(pick(4));
        for (int m = 0; m < mutations; ++m) {
            const std::string marker = "@@raw" + std::to_string(raws.size()) + "@@";
            raws.push_back(value());
            auto keys = member_names(payload);
            const std::string& key = keys[pick(keys.size())];
            if (key == "lines" && pick(2) == 0) {
                auto line_keys = member_names(payload["lines"][0]);
                payload["lines"][pick(2)][line_keys[pick(line_keys.size())]] = marker;
            } else if (pick(6) == 0) {
                payload.erase(key);
                --m;
                raws.pop_back();
            } else {
                payload[key] = marker;
            }
        }
        std::string text = payload.dump();
        for (std::size_t i = 0; i < raws.size(); ++i) {
            const std::string quoted = "\"@@raw" + std::to_string(i) + "@@\"";
            for (auto at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at + raws[i].size()))
                text.replace(at, quoted.size(), raws[i]);
        }
        return text;
    }

    std::string content_type() {
        static const std::vector<std::string> others = {
            "", "text/plain", "application/x-www-form-urlencoded", "application/json; charset=latin1",
            "application/vnd.fuzz+json", "multipart/form-data; boundary=x", "application/jsonx"};
        return pick(5) != 0 ? "application/json" : others[pick(others.size())];
    }

    // Query strings of the list and report routes, with hostile values and broken encoding.
    std::string query() {
        static const std::vector<std::string> names = {
            "limit", "cursor", "page_mode", "search", "filters", "sort_by", "sort_dir", "from", "to", "as_of",
            "basis", "status", "account_id", "period_id", "include_zero", "compare_from", "compare_to",
            "dimension_id", "route", "method", "book_id", "entry_id", "q"};
        static const std::vector<std::string> texts = {
            "", "-1", "0", "1", "501", "99999999999999999999", "1e400", "abc", "%00", "%FF%FE", "%E2%82",
            "%", "%zz", "+", "%2B", "a%20b", "2024-02-30", "asc", "DESC", "name", "created_at", "__proto__",
            "%5B%5B%5B%5B", "%7B%22a%22%3A", std::string(10'000, 'x'),
            // filters and cursors as JSON text: wrong shapes, overflow, deep nesting, repeats
            "%5B%7B%22field%22%3A%22name%22%2C%22op%22%3A%22eq%22%2C%22value%22%3A1e400%7D%5D",
            "%5B%7B%22field%22%3A%22name%22%2C%22op%22%3A%22between%22%2C%22value%22%3A%5Bnull%2C%7B%7D%5D%7D%5D",
            "%7B%22field%22%3A%22name%22%2C%22field%22%3A%22code%22%7D", std::string(5'000, '[') + "1",
            std::string(3'000, '[') + std::string(3'000, ']'), "eyJrIjoxZTQwMH0", "eyJhIjpbW1tbW1tbW1tbW1s"};
        std::string query;
        const int count = 1 + static_cast<int>(pick(4));
        for (int i = 0; i < count; ++i) {
            if (!query.empty()) query += "&";
            query += names[pick(names.size())] + "=" + texts[pick(texts.size())];
        }
        if (pick(8) == 0) query += "&&=&limit";  // empty and bare pairs
        return query;
    }

    std::string value() { return values_[pick(values_.size())]; }
    std::size_t pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

private:
    static std::vector<std::string> member_names(const json& object) {
        std::vector<std::string> names;
        for (auto it = object.begin(); it != object.end(); ++it) names.push_back(it.key());
        return names;
    }

    std::mt19937 random_{kSeed};
    std::vector<std::string> values_;
    std::string company_id_;
    std::string account_id_;
};

class HostileInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        const ClientResponse token = send("POST", "/api/settings/tokens", server_.bootstrap_token(),
                                          R"({"label":"fuzz","principal_id":"fuzz-owner","preset":"owner"})");
        ASSERT_EQ(token.status, 201) << token.body;
        token_ = json::parse(token.body)["secret"].get<std::string>();
        const ClientResponse company = send("POST", "/v1/companies", token_, R"({"name":"Fuzz Co"})");
        ASSERT_EQ(company.status, 201) << company.body;
        company_id_ = json::parse(company.body)["id"].get<std::string>();
        const ClientResponse book =
            send("POST", "/v1/books", token_,
                 json{{"company_id", company_id_}, {"name", "Fuzz Book"}, {"code", "FUZZ"},
                      {"preset_id", "generic_smb"}}.dump());
        ASSERT_EQ(book.status, 201) << book.body;
        book_id_ = json::parse(book.body)["id"].get<std::string>();
        const ClientResponse accounts = send("GET", "/v1/books/" + book_id_ + "/accounts?limit=1", token_);
        ASSERT_EQ(accounts.status, 200) << accounts.body;
        account_id_ = json::parse(accounts.body)["items"].at(0)["id"].get<std::string>();
    }

    ClientResponse send(const std::string& method, const std::string& target, const std::string& token,
                        const std::string& body = "", const std::string& content_type = "application/json",
                        const std::string& key = "") {  // "-": no Idempotency-Key
        Headers headers;
        if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
        if (!content_type.empty() && (method != "GET" || !body.empty())) headers.emplace_back("Content-Type", content_type);
        if (method != "GET" && key != "-")
            headers.emplace_back("Idempotency-Key", key.empty() ? "fuzz-" + std::to_string(++keys_) : key);
        return server_.request(method, target, headers, body);
    }

    // The operation's catalog path with the fixture's records in place of its parameters,
    // an unknown identifier elsewhere; the action suffix stays.
    std::string concrete_path(const Operation& op) const {
        std::string path = op.path;
        for (auto open = path.find('{'); open != std::string::npos; open = path.find('{')) {
            const auto close = path.find('}', open);
            const std::string name = path.substr(open + 1, close - open - 1);
            std::string value = "7f3c1d2e-0000-4000-8000-00000000f022";
            if (name == "book_id") value = book_id_;
            if (name == "company_id") value = company_id_;
            if (name == "account_id") value = account_id_;
            path.replace(open, close - open + 1, value);
        }
        return path;
    }

    std::vector<const Operation*> fuzzed_operations(bool writes) {
        std::vector<const Operation*> fuzzed;
        for (const Operation& op : operation_table()) {
            const std::string method = op.method;
            if (writes != (method == "POST" || method == "PATCH")) continue;
            if (!writes && method != "GET") continue;
            if (std::string(op.handler_name) == "openapi") continue;  // large and fixed: nothing to fuzz
            fuzzed.push_back(&op);
        }
        return fuzzed;
    }

    TestServer server_;
    std::string token_, company_id_, book_id_, account_id_;
    int keys_ = 0;
};

TEST_F(HostileInputTest, EveryBuiltRouteAnswersMutatedInputWithoutAServerError) {
    const auto writes = fuzzed_operations(true);
    const auto reads = fuzzed_operations(false);
    ASSERT_GT(writes.size(), 20u) << "the probe should find the built write routes";
    ASSERT_GT(reads.size(), 20u);

    RequestFuzzer fuzzer(company_id_, account_id_);
    std::vector<std::string> failures;
    const auto deadline = std::chrono::steady_clock::now() + kTimeBudget;
    int sent = 0;
    for (; sent < kRequests && std::chrono::steady_clock::now() < deadline; ++sent) {
        const bool write = fuzzer.pick(3) != 0;
        const Operation& op = write ? *writes[fuzzer.pick(writes.size())] : *reads[fuzzer.pick(reads.size())];
        std::string target = concrete_path(op);
        std::string body, content_type;
        if (write) {
            body = fuzzer.body();
            content_type = fuzzer.content_type();
            if (fuzzer.pick(10) == 0) target += "?" + fuzzer.query();
        } else {
            target += "?" + fuzzer.query();
        }
        // A token that cannot pass now and then, so refusals before the body is read are fuzzed too.
        const std::string token = fuzzer.pick(15) == 0 ? "" : token_;
        const ClientResponse response = send(op.method, target, token, body, content_type);
        if (server_error(response) && failures.size() < 20)
            failures.push_back(describe(op.method, target, content_type, body, response));
    }
    RecordProperty("requests", sent);
    for (const auto& failure : failures) ADD_FAILURE() << failure;

    const ClientResponse health = server_.request("GET", "/health");
    EXPECT_EQ(health.status, 200) << "the process must still be serving";
}

// Amounts past the decimal's range, alone or through a product or a sum of lines, are the
// request's fault: every document, item, entry, opening balance, statement line and
// reconciliation route refuses them with 400 at the field that caused them, and the reports
// still sum the largest amounts the ledger takes.
TEST_F(HostileInputTest, OverflowingDecimalsAreRefusedAtTheirFieldOnEveryRoute) {
    const std::string max = "79228162514264337593543950335";  // the largest mantissa
    const std::string huge = "99999999999999999999999999.99";
    const std::string half = "9999999999999999.99";  // its square leaves the range
    const std::string near_limit = "9000000000000";  // under the ledger's limit; two are not
    const std::string base = "/v1/books/" + book_id_;
    auto created = [&](const std::string& path, const json& payload) {
        const ClientResponse response = send("POST", base + path, token_, payload.dump());
        EXPECT_TRUE(response.status == 201 || response.status == 200) << path << ": " << response.body;
        return response.status < 300 ? json::parse(response.body) : json::object();
    };
    created("/policies", {{"effective_from", "2026-01-01"}, {"functional_currency", "USD"}, {"presentation_currency", "USD"}});
    created("/fiscal-years", {{"start_date", "2026-01-01"}, {"end_date", "2026-12-31"}});
    auto account = [&](const char* code, const char* type, const char* balance, const char* category) {
        return created("/accounts", {{"code", code}, {"name", code}, {"type", type}, {"normal_balance", balance},
                                     {"report_category", category}})["id"].get<std::string>();
    };
    const std::string input_vat = account("1401", "asset", "debit", "tax_receivable");
    const std::string output_vat = account("2201", "liability", "credit", "current_liability");
    const std::string sales_tax = created("/tax-codes", {{"name", "Out"}, {"rate", "0.10"}, {"direction", "sales"},
                                                         {"tax_payable_account_id", output_vat}})["id"];
    const std::string customer = created("/customers", {{"name", "Buyer"}})["id"];
    const std::string vendor = created("/vendors", {{"name", "Seller"}})["id"];
    created("/items", {{"item_type", "inventory"}, {"code", "BOLT"}, {"name", "Bolt"}});
    created("/items/BOLT:receive", {{"adjustment_date", "2026-02-01"}, {"quantity", "4"}, {"unit_cost", "2.50"}});
    auto line = [](const std::string& amount) { return json{{"description", "Work"}, {"amount_total", amount}}; };
    auto units = [](const std::string& quantity, const std::string& price) {
        return json{{"item_id", "BOLT"}, {"quantity", quantity}, {"unit_price", price}};
    };
    auto invoice = [&](const std::vector<json>& lines) {
        return json{{"customer_id", customer}, {"issue_date", "2026-02-01"}, {"due_date", "2026-03-01"},
                    {"currency", "USD"}, {"lines", lines}};
    };
    auto bill = [&](const std::vector<json>& lines) {
        return json{{"vendor_id", vendor}, {"issue_date", "2026-02-01"}, {"due_date", "2026-03-01"},
                    {"currency", "USD"}, {"lines", lines}};
    };
    auto goods = [&](const std::vector<json>& lines) {
        return json{{"vendor_id", vendor}, {"receipt_date", "2026-02-01"}, {"currency", "USD"}, {"lines", lines}};
    };
    auto sale = [&](const std::vector<json>& lines) {
        return json{{"customer_id", customer}, {"sale_date", "2026-02-01"}, {"currency", "USD"}, {"lines", lines}};
    };
    auto expense = [&](const std::vector<json>& lines) {
        return json{{"vendor_id", vendor}, {"expense_date", "2026-02-01"}, {"currency", "USD"}, {"lines", lines}};
    };
    auto refund = [&](const char* party_key, const std::string& party, const std::string& amount) {
        return json{{party_key, party}, {"refund_date", "2026-02-01"}, {"currency", "USD"}, {"refund_amount", amount}};
    };
    auto entry = [&](const std::string& debit, const std::string& rate) {
        return json{{"transaction_date", "2026-02-01"}, {"posting_date", "2026-02-01"}, {"source_type", "manual"},
                    {"source_ref", "manual:overflow"}, {"description", "Overflow"},
                    {"lines", {{{"account_id", input_vat}, {"source_currency", "EUR"}, {"exchange_rate", rate},
                                {"debit_source", debit}},
                               {{"account_id", output_vat}, {"source_currency", "EUR"}, {"exchange_rate", rate},
                                {"credit_source", debit}}}}};
    };
    const std::string checking = account("1010", "asset", "debit", "cash");
    auto bank_line = [&](const std::string& amount) {
        return json{{"account_id", checking}, {"statement_date", "2026-02-01"}, {"amount", amount},
                    {"currency", "USD"}, {"description", "Statement"}, {"source", "csv"}};
    };
    const std::string invoice_id = created("/invoices", invoice({line("100")}))["id"];
    const std::string bill_id = created("/bills", bill({line("100")}))["id"];
    const std::string receipt_id = created("/receipts", {{"customer_id", customer}, {"receipt_date", "2026-02-02"},
                                                         {"currency", "USD"}, {"amount_total", "50"}})["id"];
    const std::string payment_id = created("/payments", {{"vendor_id", vendor}, {"payment_date", "2026-02-02"},
                                                         {"currency", "USD"}, {"amount_total", "50"}})["id"];
    auto applications = [](const char* key, const std::string& id) {
        json list = json::array();
        for (int i = 0; i < 8; ++i) list.push_back({{key, id}, {"amount", "99999999999999999999999999.99"}});
        return json{{"application_date", "2026-02-17"}, {"applications", list}};
    };
    json taxed = line(huge);
    taxed["tax_code_id"] = sales_tax;
    json with_lines = refund("customer_id", customer, "1");
    with_lines["lines"] = json::array({line(near_limit), line(near_limit)});

    struct Case {
        std::string method, path;
        json body;
        std::string field;  // where the refusal must point
    };
    const std::vector<Case> cases = {
        {"POST", "/invoices", invoice({line(max)}), "lines[0].amount_total"},
        {"POST", "/invoices", invoice({line("1"), line(near_limit), line(near_limit)}), "lines[2].amount_total"},
        {"POST", "/invoices", invoice({units(half, half)}), "lines[0].amount_total"},
        {"POST", "/invoices", invoice({taxed}), "lines[0].amount_total"},
        {"POST", "/bills", bill({line(max)}), "lines[0].amount_total"},
        {"POST", "/bills", bill({line(near_limit), line(near_limit)}), "lines[1].amount_total"},
        {"POST", "/bills", bill({units(half, half)}), "lines[0].amount_total"},
        {"POST", "/purchase-receipts", goods({units("2", huge)}), "lines[0].unit_price"},
        {"POST", "/purchase-receipts", goods({units(half, half)}), "lines[0].amount_total"},
        {"POST", "/purchase-receipts", goods({units("1", near_limit), units("1", near_limit)}), "lines[1].amount_total"},
        {"POST", "/sales-receipts", sale({line(max)}), "lines[0].amount_total"},
        {"POST", "/sales-receipts", sale({line(near_limit), line(near_limit)}), "lines[1].amount_total"},
        {"POST", "/expenses", expense({line(max)}), "lines[0].amount_total"},
        {"POST", "/expenses", expense({line(near_limit), line(near_limit)}), "lines[1].amount_total"},
        {"POST", "/customer-refunds", refund("customer_id", customer, max), "refund_amount"},
        {"POST", "/customer-refunds", with_lines, "lines[1].amount_total"},
        {"POST", "/vendor-refunds", refund("vendor_id", vendor, max), "refund_amount"},
        {"POST", "/receipts", {{"customer_id", customer}, {"receipt_date", "2026-02-02"}, {"currency", "USD"},
                               {"amount_total", max}}, "amount_total"},
        {"POST", "/payments", {{"vendor_id", vendor}, {"payment_date", "2026-02-02"}, {"currency", "USD"},
                               {"amount_total", max}}, "amount_total"},
        {"POST", "/receipts/" + receipt_id + ":apply", applications("invoice_id", invoice_id), "applications[7].amount"},
        {"POST", "/payments/" + payment_id + ":apply", applications("bill_id", bill_id), "applications[7].amount"},
        {"POST", "/invoices/" + invoice_id + ":credit-note", {{"credit_amount", max}, {"posting_date", "2026-02-05"}},
         "credit_amount"},
        {"POST", "/bills/" + bill_id + ":credit-note", {{"credit_amount", max}, {"posting_date", "2026-02-05"}},
         "credit_amount"},
        {"POST", "/items", {{"item_type", "inventory"}, {"name", "Big"}, {"quantity_on_hand", half}, {"unit_cost", half}},
         "unit_cost"},
        {"POST", "/items", {{"item_type", "inventory"}, {"name", "Huge"}, {"quantity_on_hand", "1"}, {"unit_cost", huge}},
         "unit_cost"},
        {"POST", "/items/BOLT:receive", {{"adjustment_date", "2026-02-03"}, {"quantity", half}, {"unit_cost", half}},
         "unit_cost"},
        {"POST", "/items/BOLT:receive", {{"adjustment_date", "2026-02-03"}, {"quantity", "1"}, {"unit_cost", max}},
         "unit_cost"},
        {"POST", "/items/BOLT:adjust", {{"adjustment_date", "2026-02-03"}, {"quantity_delta", half}, {"unit_cost", half}},
         "unit_cost"},
        {"POST", "/items/BOLT:issue", {{"adjustment_date", "2026-02-03"}, {"quantity", max}}, "quantity"},
        {"POST", "/items/BOLT:revalue", {{"adjustment_date", "2026-02-03"}, {"new_unit_cost", huge}}, "new_unit_cost"},
        {"POST", "/tax-codes", {{"name", "Huge"}, {"rate", max}, {"direction", "sales"},
                                {"tax_payable_account_id", output_vat}}, "rate"},
        {"POST", "/items", {{"item_type", "service"}, {"name", "Priced"}, {"sales_unit_price", max}}, "sales_unit_price"},
        {"PATCH", "/items/BOLT", {{"purchase_unit_cost", max}}, "purchase_unit_cost"},
        {"POST", "/bank-lines", bank_line(max), "amount"},
        {"POST", "/bank-lines", bank_line(huge), "amount"},
        {"POST", "/reconciliations", {{"account_id", checking}, {"statement_date", "2026-04-30"},
                                      {"statement_ending_balance", max}}, "statement_ending_balance"},
        {"POST", "/entries", entry(max, "1"), "lines[0].debit_source"},
        {"POST", "/entries", entry(near_limit, huge), "lines[0].debit_functional"},
        {"POST", "/opening-balances", {{"opening_date", "2026-01-01"}, {"lines", entry(max, "1")["lines"]}},
         "lines[0].debit_source"},
    };
    for (const Case& c : cases) {
        const ClientResponse response = send(c.method, base + c.path, token_, c.body.dump());
        const json body = json::parse(response.body, nullptr, false);
        const std::string field = body.is_object() && body["error"].contains("details")
                                      ? body["error"]["details"][0].value("field_path", "")
                                      : "";
        EXPECT_EQ(response.status, 400) << c.method << " " << c.path << " " << c.body.dump() << ": " << response.body;
        EXPECT_EQ(field, c.field) << c.method << " " << c.path << ": " << response.body;
    }

    // The largest amounts the ledger takes, posted several times over, still sum in every report.
    for (int i = 0; i < 3; ++i) created("/invoices", invoice({line(near_limit)}));
    for (const Operation& op : operation_table()) {
        if (std::string(op.method) != "GET" || std::string(op.path).find("/reports/") == std::string::npos) continue;
        const ClientResponse response = send("GET", concrete_path(op) + "?as_of=2026-12-31", token_);
        const ClientResponse ranged = send("GET", concrete_path(op) + "?date_from=2026-01-01&date_to=2026-12-31", token_);
        EXPECT_FALSE(server_error(response)) << op.path << ": " << response.body;
        EXPECT_FALSE(server_error(ranged)) << op.path << ": " << ranged.body;
    }
}

// Numbers out of the range of a double used to end the process from any body-reading
// route, before the token or key was looked at.
TEST_F(HostileInputTest, OutOfRangeNumbersAreAFrameworkRejection) {
    const std::vector<std::string> bodies = {R"({"name":1e400})", R"({"name":-1e400})",
                                             R"({"lines":[{"debit":1E+999999999}]})",
                                             R"([1.7976931348623157e309])"};
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"POST", "/v1/companies"}, {"POST", "/api/settings/tokens"}, {"PATCH", "/v1/companies/" + company_id_},
        {"POST", "/v1/books/" + book_id_ + "/entries"}, {"POST", "/v1/books/" + book_id_ + "/invoices"}};
    for (const auto& [method, target] : routes) {
        for (const auto& body : bodies) {
            for (const bool with_token : {false, true}) {
                const ClientResponse response =
                    send(method, target, with_token ? token_ : "", body, "application/json", with_token ? "" : "-");
                EXPECT_EQ(response.status, 400) << method << " " << target << " " << body << ": " << response.body;
                EXPECT_EQ(response.body.rfind("Failed to parse the request body as JSON: ", 0), 0u) << response.body;
                EXPECT_NE(response.body.find("number overflow"), std::string::npos) << response.body;
                EXPECT_EQ(response.header("Content-Type").rfind("text/plain", 0), 0u);
            }
        }
    }
    EXPECT_EQ(server_.request("GET", "/health").status, 200);
}

// Deep nesting used to overflow the stack while the payload was hashed for its key.
TEST_F(HostileInputTest, DeepNestingIsAFrameworkRejectionBeforeTheKeyIsHashed) {
    const std::vector<std::string> bodies = {nested(50'000, '[', ']'), nested_objects(50'000),
                                             "{\"name\":" + nested(257, '[', ']') + "}",
                                             std::string(1'000'000, '[')};
    for (const std::string target : {"/v1/companies", "/api/settings/tokens"}) {
        for (const auto& body : bodies) {
            const ClientResponse response = send("POST", target, server_.bootstrap_token(), body);
            EXPECT_EQ(response.status, 400) << target << " " << body.size() << ": " << response.body;
            EXPECT_EQ(response.body, "Failed to parse the request body as JSON: nesting deeper than 256 levels");
        }
    }
    // At the bound the body is read and the handler decides.
    const ClientResponse at_bound =
        send("POST", "/v1/companies", token_, "{\"name\":" + nested(255, '[', ']') + "}");
    EXPECT_EQ(at_bound.status, 400) << at_bound.body;
    EXPECT_NE(at_bound.body.find("VALIDATION_FAILED"), std::string::npos) << at_bound.body;
    EXPECT_EQ(server_.request("GET", "/health").status, 200);
}

// Large bodies in parallel: every one is answered and the process keeps serving. (Where the
// memory goes, and that it comes back, is measured by bench/large_body_memory_bench.)
TEST_F(HostileInputTest, ParallelLargeBodiesAreAllAnswered) {
    const std::string big = R"({"name":"Big","tags":)" + long_array(900'000) + "}";
    std::vector<std::future<ClientResponse>> answers;
    for (int i = 0; i < 16; ++i) {
        answers.push_back(std::async(std::launch::async, [&, i] {
            // Parsing sixteen such bodies on a busy machine can take a while: wait for the
            // answers, as the plain request call does.
            const std::string text = "POST /v1/companies HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                     "Authorization: Bearer " + token_ + "\r\nContent-Type: application/json\r\n"
                                     "Idempotency-Key: big-" + std::to_string(i) + "\r\nContent-Length: " +
                                     std::to_string(big.size()) + "\r\n\r\n" + big;
            return testing::parse_response(server_.raw(text, -1));
        }));
    }
    for (auto& answer : answers) {
        const ClientResponse response = answer.get();
        EXPECT_TRUE(response.status == 201 || response.status == 400) << response.status << " " << response.body;
    }
    EXPECT_EQ(server_.request("GET", "/health").status, 200);
}

}  // namespace
}  // namespace corvane
