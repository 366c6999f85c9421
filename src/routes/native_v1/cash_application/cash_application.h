#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "routes/native_v1/cash_application/cash_application_side.h"
#include "routes/native_v1/request_frame/write_frame.h"

// The :apply and :unapply actions of a cash document, inside the write frame. Each posts
// one entry between the document's unapplied account and the control account, appends
// one signed row per allocation to the side's application ledger, moves the
// counter-documents' amount_due and the document's unapplied_amount, and audits all of
// it. Every check of a counter-document runs after the entry is posted, so the first
// failing check of the request's order is the one reported; the rollback takes the entry
// with it. Both answer 200 with the cash document read again.

namespace corvane {

// Moves unapplied cash onto the allocations of "applications" (at least one; checked
// before the document is read). Counter-documents are read, checked and updated once
// each in ascending id order; entry lines and ledger rows follow the request order.
WriteResult apply_cash_document(Tx& tx, const CashApplicationSide& side, std::string_view book_id,
                                std::string_view cash_id, const nlohmann::json& payload);

// Takes applied cash back: the listed amounts, or without a list every positive net in
// ascending counter id order. The amounts of one counter-document are summed in request
// order and may never exceed what the document has applied to it.
WriteResult unapply_cash_document(Tx& tx, const CashApplicationSide& side, std::string_view book_id,
                                  std::string_view cash_id, const nlohmann::json& payload);

}  // namespace corvane
