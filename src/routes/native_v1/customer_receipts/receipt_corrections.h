#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "routes/native_v1/posted_documents/posted_document_kind.h"
#include "routes/native_v1/request_frame/write_frame.h"

// Correcting a receipt: :cancel and :reopen run the posted-document void and reopen
// flows over the receipt's descriptor; :replace reverses the entry of a fully unapplied
// receipt and posts the corrected one in its place.

namespace corvane {

// The receipt as a posted document: cancelled rather than void, cancellable and
// replaceable only while fully unapplied, and guarded by its recognition schedules.
const PostedDocumentKind& receipt_document_kind();

WriteResult replace_receipt(Tx& tx, std::string_view book_id, std::string_view receipt_id,
                            const nlohmann::json& payload);

}  // namespace corvane
