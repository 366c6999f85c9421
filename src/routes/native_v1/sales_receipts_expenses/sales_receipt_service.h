#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "db/sqlite.h"
#include "http/message.h"
#include "routes/native_v1/posted_documents/posted_document_kind.h"

// Sales receipts: a sale paid at once, one posted entry that debits the cash or bank
// account first with the gross, credits revenue per line, posts the cost of the goods
// issued and credits output tax. Everything a sales receipt does runs through the shared
// posted-document flows over this descriptor.

namespace corvane {

const PostedDocumentKind& sales_receipt_document_kind();


}  // namespace corvane
