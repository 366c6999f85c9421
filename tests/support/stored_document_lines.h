#pragma once

// The stored source lines of generated documents for list tests: one to three lines of a
// document's entry, some counted, some taxed with a stored tax detail, some with dimensions,
// some with a stock item.

#include <optional>
#include <random>
#include <span>
#include <string>

#include "crypto/crypto.h"
#include "db/sqlite.h"
#include "routes/native_v1/tax_engine/tax_detail.h"
#include "support/decimal_values.h"
#include "support/random_picks.h"

namespace corvane::testing {

// A stored tax detail of a line of `amount` taxed exclusively at `rate` by tax code "vat";
// with a component, an override and its reason when `full`.
inline std::string stored_tax_detail_text(const std::string& amount, const char* rate, bool full = false) {
    DocumentTaxBreakdown tax;
    tax.tax_code_id = "vat";
    tax.treatment = "exclusive";
    tax.subtotal_amount = dec(amount);
    tax.tax_amount = (tax.subtotal_amount * dec(rate)).round_dp(2);
    tax.claimable_tax_amount = tax.tax_amount;
    tax.settlement_tax_amount = tax.tax_amount;
    tax.gross_amount = tax.subtotal_amount + tax.tax_amount;
    if (full) {
        tax.tax_account_id = "vat-acc";
        tax.tax_amount_override = tax.tax_amount;
        tax.tax_override_reason = "as \"printed\"";
        tax.components = {{"V", "Vät", dec(rate), "vat-acc", "liability", "net", "add", tax.subtotal_amount,
                           tax.tax_amount, tax.tax_amount}};
    }
    return document_tax_detail_to_value(tax).dump();
}

// What the lines are made of, each picked at random per line.
struct StoredLinePools {
    std::span<const char* const> amounts;
    std::span<const char* const> accounts;
    std::span<const char* const> descriptions;
};

// Some lines carry the stock item "g" of book "b1" (inserted here when missing), some a
// tax detail with a component.
inline void insert_random_stored_lines(db::Connection& conn, std::mt19937& rng, const std::string& book_id,
                                       const std::string& owner_kind, const std::string& owner_id,
                                       const std::string& entry_id, const StoredLinePools& pools) {
    static const char* kDimensions[] = {
        R"([{"dimension_code":"REG","dimension_id":"d1","dimension_name":"Region","dimension_value_code":"N","dimension_value_id":"v1","dimension_value_name":"North Region"}])",
        "[]"};
    conn.exec(R"(
        INSERT OR IGNORE INTO items (id, book_id, code, name, item_type, unit_of_measure, status, created_at,
                                     updated_at)
        VALUES ('g', 'b1', 'G-1', 'Gadget', 'inventory', 'unit', 'active', 't', 't');
        INSERT OR IGNORE INTO inventory_items (id, book_id, sku, name, unit_of_measure, quantity_on_hand, unit_cost,
                                               on_hand_value, created_at, updated_at)
        VALUES ('inv-g', 'b1', 'G-1', 'Gadget', 'unit', '0.0000', '0.0000', '0.00', 't', 't'))");
    auto any = [&](std::span<const char* const> pool) {
        return std::string(pool[std::uniform_int_distribution<size_t>(0, pool.size() - 1)(rng)]);
    };
    auto stock = [&](bool stocked, int percent, const char* value) {
        return stocked && chance(rng, percent) ? std::optional<std::string>(value) : std::nullopt;
    };
    const int lines = std::uniform_int_distribution<int>(1, 3)(rng);
    for (int line_no = 1; line_no <= lines; ++line_no) {
        const std::string amount = any(pools.amounts);
        const bool taxed = chance(rng, 40);
        const bool counted = chance(rng, 30);
        const bool stocked = chance(rng, 30);
        auto line = conn.prepare(R"(
            INSERT INTO document_source_lines (id, book_id, owner_kind, owner_id, journal_entry_id, line_no,
                account_id, description, quantity, unit_price, amount_total, tax_code_id, tax_detail_json,
                dimension_json, created_at, item_id, item_code, item_name, item_type, item_unit_of_measure,
                inventory_item_id)
            VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, 't', ?15, ?16, ?17, ?18, ?19, ?20))");
        const std::string account = any(pools.accounts);
        const std::optional<std::string> description = maybe(rng, 70, any(pools.descriptions));
        const char* rate = chance(rng, 50) ? "0.2" : "0.05";
        const bool full_detail = chance(rng, 50);
        line.bind_all(crypto::uuid_v4(), book_id, owner_kind, owner_id, entry_id, line_no, account, description,
                      counted ? std::optional<std::string>("2.0000") : std::nullopt,
                      counted ? std::optional<std::string>("5.0000") : std::nullopt, amount,
                      taxed ? std::optional<std::string>("vat") : std::nullopt,
                      taxed ? std::optional<std::string>(stored_tax_detail_text(amount, rate, full_detail))
                            : std::nullopt,
                      maybe(rng, 30, pick(rng, kDimensions)), stock(stocked, 100, "g"), stock(stocked, 100, "G-1"),
                      stock(stocked, 100, "Gädget \"x\""), stock(stocked, 100, "inventory"),
                      stock(stocked, 100, "unit"), stock(stocked, 50, "inv-g"));
        line.run();
    }
}

}  // namespace corvane::testing
