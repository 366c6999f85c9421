// The line reader every commercial document shares: parse and resolve 10-line documents
// (a two-component compound tax code on every line, an item on every other line) in an
// exclusive and in an inclusive book, inside one read transaction as a document write
// would run them. The inclusive search evaluates each line some sixty times but reads the
// book once per line, so it should cost at most three times the exclusive reading.
// Prints lines per second of each mode (best of three rounds) and their ratio.
// Run: build/document_lines_bench [documents per round, 2000]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "db/sqlite.h"
#include "routes/native_v1/document_lines/document_input_lines.h"
#include "state/app_state.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

constexpr int kLinesPerDocument = 10;

struct Book {
    Book() {
        dir = (std::filesystem::temp_directory_path() / "corvane-lines-bench-XXXXXX").string();
        if (!mkdtemp(dir.data())) throw std::runtime_error("mkdtemp failed");
        setenv("CORVANE_RUNTIME_DIR", (dir + "/runtime").c_str(), 1);
        setenv("CORVANE_BOOTSTRAP_TOKEN", "lines-bench-token", 1);
        const std::string path = dir + "/lines.db";
        AppState::create_at_path(path);
        conn = std::make_unique<db::Connection>(path);
        conn->exec("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;");
        conn->exec(R"(
            INSERT INTO companies (id, name, created_at, updated_at) VALUES ('c', 'C', 't', 't');
            INSERT INTO books (id, company_id, code, name, status, created_at, updated_at)
            VALUES ('b', 'c', 'B', 'B', 'active', 't', 't');
            INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category, status, created_at,
                                  updated_at)
            VALUES ('sales', 'b', '4000', 'Sales', 'revenue', 'credit', 'revenue', 'active', 't', 't'),
                   ('gst', 'b', '2200', 'GST Payable', 'liability', 'credit', 'tax_payable', 'active', 't', 't'),
                   ('pst', 'b', '2210', 'PST Payable', 'liability', 'credit', 'tax_payable', 'active', 't', 't');
            INSERT INTO tax_codes (id, book_id, code, name, rate, direction, tax_payable_account_id, sales_rule_json,
                                   purchase_rule_json, status, created_at, updated_at)
            VALUES ('qc', 'b', 'QC', 'GST and QST', '0.1500', 'sales', 'gst',
                    '{"treatment":"custom","components":[{"code":"GST","name":"GST","rate":"0.0500","account_id":"gst","compound_on":"net","settlement_effect":"add"},{"code":"QST","name":"QST","rate":"0.0950","account_id":"pst","compound_on":"net_plus_prior_additive_tax","settlement_effect":"add"}]}',
                    '{"treatment":"out_of_scope","components":[]}', 'active', 't', 't');
            INSERT INTO items (id, book_id, code, name, item_type, unit_of_measure, status, sales_account_id,
                               sales_tax_code_id, created_at, updated_at)
            VALUES ('consult', 'b', 'CONSULT', 'Consulting', 'service', 'hour', 'active', 'sales', 'qc', 't', 't');)");
    }
    ~Book() {
        conn.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::string dir;
    std::unique_ptr<db::Connection> conn;
};

nlohmann::json ten_line_document() {
    nlohmann::json lines = nlohmann::json::array();
    for (int i = 0; i < kLinesPerDocument; ++i) {
        nlohmann::json line = {{"amount_total", std::to_string(100 + 37 * i) + ".45"}, {"tax_code_id", "qc"}};
        if (i % 2 == 0) line["item_id"] = "CONSULT";
        else line["account_id"] = "4000";
        lines.push_back(std::move(line));
    }
    return {{"lines", std::move(lines)}};
}

// The bench book keeps money in cents.
constexpr std::uint32_t kBookScale = 2;

// Lines per second of one round.
double round_rate(Book& book, const nlohmann::json& payload, const char* tax_mode, int documents) {
    db::Transaction tx(*book.conn, db::Transaction::Mode::Deferred);
    size_t lines = 0;
    const auto start = Clock::now();
    for (int d = 0; d < documents; ++d) {
        auto resolved = resolve_document_input_lines(
            *book.conn, "b", parse_document_input_lines(*book.conn, "b", payload, "sales", tax_mode, kBookScale),
            "lines", kSalesDocumentAccounts, std::nullopt, tax_mode, kBookScale);
        lines += resolved.size();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(lines) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int documents = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    Book book;
    const nlohmann::json payload = ten_line_document();
    double exclusive = 0, inclusive = 0;
    for (int round = 0; round < 3; ++round) {
        exclusive = std::max(exclusive, round_rate(book, payload, "exclusive", documents));
        inclusive = std::max(inclusive, round_rate(book, payload, "inclusive", documents));
    }
    std::printf("documents per round: %d of %d lines\n", documents, kLinesPerDocument);
    std::printf("exclusive: %.0f lines/s\n", exclusive);
    std::printf("inclusive: %.0f lines/s\n", inclusive);
    std::printf("inclusive cost / exclusive cost: %.2f (target at most 3)\n", exclusive / inclusive);
    return exclusive / inclusive <= 3.0 ? 0 : 1;
}
