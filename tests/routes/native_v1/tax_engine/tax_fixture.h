#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "error/api_error.h"
#include "routes/native_v1/request_frame/frame_fixture.h"

// Two books with tax accounts written straight into the tables, for in-process tests of
// the tax engine on a real database.

namespace corvane::testing {

class TaxBook {
public:
    TaxBook() {
        conn().exec(R"(
            INSERT INTO companies (id, name, created_at, updated_at) VALUES ('c1', 'Co', 't', 't');
            INSERT INTO books (id, company_id, code, name, status, created_at, updated_at)
            VALUES ('b1', 'c1', 'B1', 'One', 'active', 't', 't'), ('b2', 'c1', 'B2', 'Two', 'active', 't', 't');
            INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category, status,
                                  created_at, updated_at)
            VALUES ('vat-out', 'b1', '2200', 'VAT Payable', 'liability', 'credit', 'current_liability', 'active', 't', 't'),
                   ('vat-in', 'b1', '1400', 'VAT Receivable', 'asset', 'debit', 'current_asset', 'active', 't', 't'),
                   ('old-vat', 'b1', '2290', 'Old VAT', 'liability', 'credit', 'current_liability', 'inactive', 't', 't'),
                   ('sales', 'b1', '4000', 'Sales', 'revenue', 'credit', 'revenue', 'active', 't', 't'),
                   ('vat-out-2', 'b2', '2200', 'VAT Payable', 'liability', 'credit', 'current_liability', 'active', 't', 't');)");
    }

    db::Connection& conn() { return *db.conn; }

    // A tax_codes row with the rule texts as given.
    void tax_code(const std::string& id, const std::string& code, const std::string& name,
                  const std::string& direction, const std::string& sales_rule, const std::string& purchase_rule,
                  const std::string& status = "active", const std::string& book = "b1",
                  const std::string& rate = "0.1000", const std::optional<std::string>& payable = std::nullopt,
                  const std::optional<std::string>& receivable = std::nullopt,
                  const std::string& created_at = "2024-01-01T00:00:00.000Z") {
        auto stmt = conn().prepare(R"(
            INSERT INTO tax_codes (id, book_id, code, name, rate, direction, tax_payable_account_id,
                                   tax_receivable_account_id, sales_rule_json, purchase_rule_json, status,
                                   created_at, updated_at)
            VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12))");
        stmt.bind_all(id, book, code, name, rate, direction, payable, receivable, sales_rule, purchase_rule, status,
                      created_at);
        stmt.run();
    }

    FrameDatabase db;
};

// "status CODE: message @ field_path" of the ApiError that `call` raised (the detail part
// only when the error has exactly one detail), or "ok".
template <typename Call>
std::string failure(Call&& call) {
    try {
        call();
    } catch (const ApiError& e) {
        std::string text = std::to_string(e.status()) + " " + e.text();
        if (e.details() && e.details()->size() == 1) text += " @ " + e.details()->front().field_path;
        return text;
    }
    return "ok";
}

inline const char* kOutOfScope = R"({"treatment":"out_of_scope","components":[]})";

}  // namespace corvane::testing
