#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "decimal/decimal.h"
#include "http/message.h"

// Recording customer cash: one receipts row and its posted entry, which debits the cash
// or bank account with the whole amount and credits receivables with what is applied
// from the start and customer deposits with what stays unapplied.

namespace corvane {

// Creates and posts one receipt on the caller's connection inside the caller's
// transaction (the create route's frame, or a statement line's :create-receipt). Checks
// neither the book nor the caller: both callers do first. Returns the Receipt.
nlohmann::json create_receipt_record(db::Connection& conn, std::string_view book_id,
                                     const nlohmann::json& request, const HeaderList& headers);

// What a receipt's own entry posts.
struct ReceiptPosting {
    std::string deposit_account;
    std::string ar_account;
    std::string unapplied_account;
    std::string currency;
    Decimal exchange_rate;
    Decimal amount_total;
    Decimal unapplied_amount;
    nlohmann::json dimensions;  // on every line; null for none
    std::uint32_t places = 0;   // of the amounts: the book's scale, or the foreign currency's
};

// Dr deposit amount_total; Cr receivables the preapplied part when above zero; Cr customer
// deposits the unapplied amount when above zero. Numbered from 1.
std::vector<nlohmann::json> receipt_entry_lines(const ReceiptPosting& posting);

// The receipt entry's payload: source "receipt:{number}", the number as external id.
nlohmann::json receipt_entry_payload(std::string_view number, std::string_view receipt_date,
                                     std::string_view posting_date, std::string_view description,
                                     nlohmann::json attachment_ids, const ReceiptPosting& posting);

}  // namespace corvane
