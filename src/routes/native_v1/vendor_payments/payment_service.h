#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "db/sqlite.h"
#include "http/message.h"
#include "routes/native_v1/posted_documents/posted_document_kind.h"

// Vendor payments: cash paid to a vendor, held as a vendor advance until it is applied to
// the vendor's bills. A payment is a posted-document kind: its cancel, reopen and
// attachment actions run through the shared flows over this descriptor.

namespace corvane {

const PostedDocumentKind& payment_document_kind();

// Validates the request, posts the payment's entry (payables for the preapplied part,
// vendor advances for the rest, funding account credited), stores the row and its audit
// row, and returns the Payment. Runs on the caller's connection inside the caller's
// transaction and checks neither the book nor the caller: its callers do.
nlohmann::json create_payment_record(db::Connection& conn, std::string_view book_id, const nlohmann::json& request,
                                     const HeaderList& headers);

}  // namespace corvane
