#include "routes/native_v1/cash_application/cash_application_support.h"

#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/posted_documents/posted_document_kind.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"

namespace corvane {

std::string derive_cash_application_status(const Decimal& amount_total, const Decimal& unapplied_amount,
                                           const std::optional<std::string>& explicit_status,
                                           std::string_view field_path) {
    if (explicit_status && !trim_white_space(*explicit_status).empty()) {
        const std::optional<std::string> status = folded_choice(explicit_status);
        for (std::string_view allowed : {"void", "partial", "applied", "unapplied"})
            if (status == allowed) return *status;
        throw validation_failed("invalid status", std::string(field_path));
    }
    if (unapplied_amount.is_zero()) return "applied";
    if (unapplied_amount >= amount_total) return "unapplied";
    return "partial";
}

std::map<std::string, Decimal> load_net_application_amounts(db::Connection& conn, std::string_view table,
                                                            std::string_view owner_column,
                                                            std::string_view key_column, std::string_view owner_id) {
    const std::string sql = "SELECT " + quote_sql_identifier(key_column) + ", amount_applied FROM " +
                            quote_sql_identifier(table) + " WHERE " + quote_sql_identifier(owner_column) + " = ?1";
    std::map<std::string, Decimal> net;
    try {
        db::Statement& select = conn.cached(sql);
        select.bind(1, owner_id);
        while (select.step()) net[select.column_text(0)] += decimal_from_text(select.column_text(1), "amount_applied");
        select.reset();
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
    std::erase_if(net, [](const auto& entry) { return entry.second.round_dp(kMoneyPlaces).is_zero(); });
    return net;
}

Decimal sum_decimal_amounts(const std::vector<Allocation>& allocations) {
    Decimal total;
    for (const Allocation& allocation : allocations) total += allocation.amount;
    return total;
}

std::optional<std::string> replace_fallback_deposit_account(const std::optional<std::string>& requested,
                                                            const nlohmann::json& document) {
    if (requested) return requested;
    const std::optional<std::string> stored = document_string(document, "deposit_account");
    if (!stored) return std::nullopt;
    const std::string_view trimmed = trim_white_space(*stored);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> replace_fallback_ar_account(const std::optional<std::string>& requested,
                                                       const nlohmann::json& document) {
    return requested ? requested : document_string(document, "ar_account_id");
}

std::optional<std::string> replace_fallback_unapplied_account(const std::optional<std::string>& requested,
                                                              const nlohmann::json& document) {
    return requested ? requested : document_string(document, "unapplied_account_id");
}

}  // namespace corvane
