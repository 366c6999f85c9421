/*
 * Settles the rate a commercial document converts at: from its payload when it is entered, from
 * its ledger lines when its entry is read again, and inside a reader's query when open amounts are
 * totalled. The first two give a Decimal or throw. For totals, document_rate_columns puts rate and
 * policy scale side by side, and document_rate_is_one and functional_open_amount find both from
 * the index of the first, so a query must keep the pair together and in that order.
 */
#include "routes/native_v1/fx_remeasurement/document_exchange_rates.h"

#include <cstdint>
#include <optional>
#include <string>

#include "decimal/money.h"
#include "error/api_error.h"
#include "routes/native_v1/journal/entry_preparation.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"

namespace corvane {

Decimal resolve_exchange_rate(const nlohmann::json& payload, std::string_view document_currency,
                              const PolicyInfo& policy) {
    // A given rate wins even for a document in the functional currency; the 1 below is only for a
    // payload without the field.
    if (const nlohmann::json* given = payload_field(payload, "exchange_rate")) {
        const Decimal rate = decimal_from_value(given, "exchange_rate", false);
        // The ledger keeps 12 fraction digits; a finer rate would be cut silently there.
        if (rate.normalized().scale() > kStoredRateDigits)
            throw validation_failed("exchange_rate must have at most 12 decimal places", "exchange_rate");
        if (!rate.is_positive()) throw ApiError::bad_request("FX_RATE_REQUIRED", "exchange_rate must be greater than zero");
        return rate;
    }
    if (document_currency == policy.functional_currency) return Decimal(1);
    throw ApiError::bad_request("FX_RATE_REQUIRED", std::string(kExchangeRateRequiredMessage));
}

Decimal load_entry_exchange_rate(db::Connection& conn, std::string_view entry_id) {
    std::optional<std::string> rate_text;
    try {
        db::Statement& rates =
            conn.cached("SELECT DISTINCT exchange_rate FROM journal_lines WHERE entry_id = ?1 ORDER BY exchange_rate ASC");
        rates.bind(1, entry_id);
        bool ambiguous = false;
        // The text is taken before the second step, which moves on to the next row and only tells
        // whether another distinct rate exists.
        if (rates.step()) {
            rate_text = rates.column_text(0);
            ambiguous = rates.step();
        }
        // The cached statement outlives this call, so it is reset before the conflict is thrown
        // and not left in the middle of a read.
        rates.reset();
        if (ambiguous)
            throw ApiError::conflict("ENTRY_EXCHANGE_RATE_AMBIGUOUS",
                                     "document entry has multiple exchange rates; reopen or replacement requires a "
                                     "consistent document rate");
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
    if (!rate_text) return Decimal(1);
    return decimal_from_text(*rate_text, "exchange_rate");
}

std::string document_rate_columns(std::string_view alias, std::string_view functional_param) {
    const std::string a(alias);
    // The branch for a foreign document alone reads the document's row, so the others are
    // summed from an index that holds their currency and amount.
    const std::string foreign = "CASE WHEN " + a + ".currency = " + std::string(functional_param) + " THEN NULL ELSE ";
    // If the parameter is bound to NULL, because the policy versions name different currencies,
    // the comparison is never true and documents with an entry all read it.
    return foreign + "(SELECT l.exchange_rate FROM journal_lines AS l WHERE l.entry_id = " + a +
           ".journal_entry_id AND l.source_currency = " + a + ".currency ORDER BY l.line_no LIMIT 1) END, " + foreign +
           "(SELECT p.scale FROM journal_entries AS e JOIN book_policies AS p ON p.id = e.policy_id WHERE e.id = " + a +
           ".journal_entry_id) END";
}

std::optional<std::string> book_functional_currency(db::Connection& conn, std::string_view book_id) {
    try {
        // Without policies the aggregates still return one row, of NULLs, hence the null test.
        // Equal ends mean a single currency: EUR and EUR give EUR, EUR and USD give none.
        db::Statement& currencies = conn.cached(
            "SELECT MIN(functional_currency), MAX(functional_currency) FROM book_policies WHERE book_id = ?1");
        currencies.bind(1, book_id);
        std::optional<std::string> single;
        if (currencies.step() && !currencies.is_null(0) && currencies.column_text(0) == currencies.column_text(1))
            single = currencies.column_text(0);
        currencies.reset();
        return single;
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
}

bool document_rate_is_one(const db::Statement& row, int rate_column) {
    const std::optional<std::string_view> rate = row.column_text_view(rate_column);
    // The stored text is compared without parsing, so "1.0" answers false.
    return !rate || *rate == "1";
}

Decimal functional_open_amount(const Decimal& amount, const db::Statement& row, int rate_column, std::uint32_t scale) {
    const std::optional<std::string_view> rate_text = row.column_text_view(rate_column);
    if (!rate_text) return round_money(amount, scale);
    const std::optional<Decimal> rate = Decimal::parse(*rate_text);
    if (!rate) throw ApiError::internal("invalid stored exchange rate");
    const Decimal functional = amount * *rate;
    // Without a policy scale the product goes back unrounded. With scale 2, 33.35 at 1.1 is 36.685
    // and becomes 36.69.
    if (row.is_null(rate_column + 1)) return functional;
    return functional.round_dp(static_cast<std::uint32_t>(row.column_int(rate_column + 1)));
}

}  // namespace corvane
