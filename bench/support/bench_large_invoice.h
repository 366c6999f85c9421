// The large invoice of the document benchmarks: its lines (varied as a real large invoice's,
// or uniform), the book's set-up they name, and one timed POST of it as a client sees it,
// with the server's processor time and peak memory.
#pragma once

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/bench_book.h"
#include "support/bench_book_setup.h"
#include "support/bench_http.h"
#include "support/bench_memory.h"

namespace corvane::bench {

using LargeInvoiceClock = std::chrono::steady_clock;

// What the invoices' lines name: the customer, and for varied lines the accounts, tax codes
// and dimension values they pick from.
struct InvoiceSetting {
    std::string customer;
    std::vector<std::string> accounts;
    std::vector<std::string> tax_codes;
    std::vector<nlohmann::json> projects;  // dimension links
    std::vector<nlohmann::json> regions;
};

// Line i of the uniform shape: a taxed quantity-times-price line, then a plain amount line.
inline nlohmann::json uniform_line(const InvoiceSetting& setting, int i) {
    const std::string description = "Line " + std::to_string(i + 1);
    if (i % 2 == 0)
        return {{"description", description}, {"quantity", "2"}, {"unit_price", "12.50"},
                {"tax_code_id", setting.tax_codes.front()}};
    return {{"description", description}, {"amount_total", "30.00"}};
}

// Line i of the varied shape: account, tax code, amount and dimensions each cycle on a period
// of its own, so neighbouring lines share little. The service reads at most 2 MiB of a body,
// which leaves about 200 bytes a line: dimensions on every fourth and every sixth line, the
// default account on every seventh.
inline nlohmann::json varied_line(const InvoiceSetting& setting, int i) {
    const auto pick = [i](const auto& from, int step) { return from[static_cast<size_t>(i * step) % from.size()]; };
    nlohmann::json line = {{"description", "Service " + std::to_string(i + 1)}};
    if (i % 7 != 0) line["account_id"] = pick(setting.accounts, 1);
    const int cents = 300 + (i * 7919) % 99700;
    const std::string price = std::to_string(cents / 100) + "." + (cents % 100 < 10 ? "0" : "") + std::to_string(cents % 100);
    if (i % 3 == 0) {
        line["amount_total"] = price;
    } else {
        line["quantity"] = std::to_string(1 + i % 9) + (i % 5 == 0 ? ".5" : "");
        line["unit_price"] = price;
    }
    // Three codes and an untaxed line out of every four.
    if (i % 4 != 3) line["tax_code_id"] = setting.tax_codes[static_cast<size_t>(i) % setting.tax_codes.size()];
    nlohmann::json dimensions = nlohmann::json::array();
    if (i % 4 == 0) dimensions.push_back(pick(setting.projects, 3));
    if (i % 6 == 0) dimensions.push_back(pick(setting.regions, 1));
    if (!dimensions.empty()) line["dimensions"] = std::move(dimensions);
    return line;
}

enum class Shape { varied, uniform };

inline const char* shape_name(Shape shape) { return shape == Shape::varied ? "varied" : "uniform"; }

inline nlohmann::json invoice_of(const InvoiceSetting& setting, Shape shape, int lines, int day = 1) {
    nlohmann::json items = nlohmann::json::array();
    for (int i = 0; i < lines; ++i)
        items.push_back(shape == Shape::varied ? varied_line(setting, i) : uniform_line(setting, i));
    const std::string issue_date = std::string("2024-03-") + (day < 10 ? "0" : "") + std::to_string(day);
    return {{"customer_id", setting.customer}, {"issue_date", issue_date}, {"due_date", "2024-03-31"},
            {"currency", "USD"}, {"lines", items}};
}

// User and system time of the process so far, in milliseconds (fields 14 and 15 of its stat).
inline double processor_millis(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) return 0;
    std::istringstream fields(stat.substr(name_end + 2));
    std::string field;
    long ticks = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index)
        if (index >= 14) ticks += std::stol(field);
    return static_cast<double>(ticks) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The id of what a set-up POST created; each gets an idempotency key of its own.
inline std::string created(KeepAliveClient& client, const BenchBook& book, const std::string& path,
                    const nlohmann::json& body) {
    // A book kept from an earlier run must not answer this run's set-up from its replay store.
    static const std::string run = std::to_string(LargeInvoiceClock::now().time_since_epoch().count());
    static int made = 0;
    const std::string key = "set-up-" + run + "-" + std::to_string(++made);
    return created_id(client.post(book_base(book) + path, book.owner, key, body.dump()), path.c_str());
}

// A dimension of that name with `count` values; their links as a line names them.
inline std::vector<nlohmann::json> dimension_links(KeepAliveClient& client, const BenchBook& book, const std::string& name,
                                  int count) {
    const std::string dimension = created(client, book, "/dimensions", {{"name", name}});
    std::vector<nlohmann::json> links;
    for (int i = 0; i < count; ++i)
        links.push_back({{"dimension_id", dimension},
                         {"dimension_value_id", created(client, book, "/dimensions/" + dimension + "/values",
                                                        {{"name", name + " " + std::to_string(i + 1)}})}});
    return links;
}

// `suffix` tells this set-up's names and codes from those a book already has.
inline InvoiceSetting set_up_invoices(KeepAliveClient& client, const BenchBook& book, const std::string& suffix = "") {
    InvoiceSetting setting;
    const std::pair<const char*, const char*> rates[] = {{"10", "0.10"}, {"5", "0.05"}, {"20", "0.20"}};
    for (const auto& [name, rate] : rates) {
        const std::string account =
            created(client, book, "/accounts",
                    {{"name", std::string("Sales tax ") + name + " payable" + suffix}, {"type", "liability"},
                     {"normal_balance", "credit"}, {"report_category", "current_liability"}});
        setting.tax_codes.push_back(created(client, book, "/tax-codes",
                                            {{"name", std::string("Sales tax ") + name + suffix}, {"rate", rate},
                                             {"direction", "sales"}, {"tax_payable_account_id", account}}));
    }
    for (int i = 0; i < 7; ++i)
        setting.accounts.push_back(created(client, book, "/accounts",
                                           {{"code", "41" + std::to_string(10 + i) + suffix},
                                            {"name", "Revenue stream " + std::to_string(i + 1) + suffix},
                                            {"type", "revenue"}, {"normal_balance", "credit"},
                                            {"report_category", "revenue"}}));
    setting.projects = dimension_links(client, book, "Project" + suffix, 10);
    setting.regions = dimension_links(client, book, "Region" + suffix, 5);
    setting.customer = created(client, book, "/customers", {{"name", "Large Buyer" + suffix}});
    return setting;
}

// One POST of a large invoice, as the client and the server saw it.
struct LargeInvoicePost {
    double millis = 0;
    double server_processor_millis = 0;  // meanwhile
    Memory before;
    Memory after;
    std::size_t body_bytes = 0;
    std::size_t answer_bytes = 0;
};

// POSTs `invoice` to the book's invoices under `key`; anything but 201 throws.
inline LargeInvoicePost post_large_invoice(KeepAliveClient& client, pid_t server, const BenchBook& book,
                                           const nlohmann::json& invoice, const std::string& key) {
    const std::string body = invoice.dump();
    LargeInvoicePost post;
    post.body_bytes = body.size();
    post.before = read_memory(server);
    const double processor_before = processor_millis(server);
    const auto start = LargeInvoiceClock::now();
    const auto [status, answer] = client.post(book_base(book) + "/invoices", book.owner, key, body);
    post.millis = std::chrono::duration<double, std::milli>(LargeInvoiceClock::now() - start).count();
    post.server_processor_millis = processor_millis(server) - processor_before;
    post.after = read_memory(server);
    post.answer_bytes = answer.size();
    if (status != 201) throw std::runtime_error("large invoice: " + std::to_string(status) + " " + answer.substr(0, 300));
    return post;
}

}  // namespace corvane::bench
