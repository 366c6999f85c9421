#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "routes/native_v1/cash_application/cash_application_side.h"
#include "routes/native_v1/request_frame/write_frame.h"

// A recognition schedule started from a posted, fully unapplied cash document: the
// document's unapplied balance on its own entry is spread from its unapplied account to
// the account the client names (a receipt's deposit into revenue, a payment's advance
// into expense). One flow; each document plugs in its side.

namespace corvane {

struct SourceScheduleSide {
    std::string_view kind;            // "receipt": the schedule's source kind and the audit entity
    std::string_view code_prefix;     // "RECEIPT"
    std::string_view title;           // "Receipt": the default name's first word
    std::string_view number_key;      // "receipt_number"
    std::string_view date_key;        // "receipt_date"
    std::string_view default_kind;    // "deferred_revenue"
    std::string_view name_suffix;     // " deferred revenue"
    nlohmann::json (*read)(db::Connection&, std::string_view book_id, std::string_view id);
    std::optional<std::string> (*unapplied_account)(db::Connection&, std::string_view book_id,
                                                    const nlohmann::json& document);
    // +1 when the entry debits the unapplied account (a payment's advance), -1 when it credits it.
    int balance_sign;
    // Whether the named account is the one each line debits (expense) rather than credits.
    bool recognition_account_debited;
    std::string_view account_missing_message;
    std::string_view balance_message;
    // The document's side of cash application, whose party deposit the schedule takes.
    const CashApplicationSide& (*cash_side)();
};

// The ":create-recognition-schedule" action after the route's book and caller checks:
// 201 {kind: the document after, "recognition_schedule": the new schedule}.
WriteResult create_source_recognition_schedule(Tx& tx, const SourceScheduleSide& side, std::string_view book_id,
                                               std::string_view document_id, const nlohmann::json& payload);

}  // namespace corvane
