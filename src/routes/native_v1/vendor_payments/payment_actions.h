#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "routes/native_v1/request_frame/write_frame.h"

// The payment actions that are the payment's own; cancel, reopen and the attachment
// actions run through the shared posted-document flows, :apply and :unapply through the
// cash-application engine.

namespace corvane {

// :replace of a fully unapplied payment: the entry reversed on the posting date and
// posted again as a whole vendor advance paid from the funding account, with the new
// date, amount, accounts, rate, description, attachments and dimensions; the id, number,
// vendor and currency stay. Answers 200 with the payment.
WriteResult replace_payment(Tx& tx, std::string_view book_id, std::string_view payment_id,
                            const nlohmann::json& payload);

// :create-recognition-schedule: the payment's vendor advance spread as prepaid expense
// over a recognition schedule linked to the payment; 201 {payment, recognition_schedule}.
WriteResult create_payment_recognition_schedule(Tx& tx, std::string_view book_id, std::string_view payment_id,
                                                const nlohmann::json& payload);

// The request's reference trimmed when given, else the payment's stored funding_account
// trimmed when not blank.
std::optional<std::string> replace_fallback_payment_funding_account(const std::optional<std::string>& requested,
                                                                    const nlohmann::json& payment);
// The request's reference when given, else the payment's ap_account_id text unchanged.
std::optional<std::string> replace_fallback_ap_account(const std::optional<std::string>& requested,
                                                       const nlohmann::json& payment);

}  // namespace corvane
