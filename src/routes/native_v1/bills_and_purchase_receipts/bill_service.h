#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "db/sqlite.h"
#include "http/message.h"
#include "routes/native_v1/posted_documents/document_creation.h"
#include "routes/native_v1/posted_documents/posted_document_kind.h"

// Bills: the payables document. Everything a bill does runs through the shared
// posted-document flows over this descriptor.

namespace corvane {

const PostedDocumentKind& bill_document_kind();

// Creates and posts one bill on the caller's connection inside the caller's transaction
// (the bill route's frame, or a recurring template run); returns the Bill.
nlohmann::json create_bill_in_tx(db::Connection& conn, std::string_view book_id, const HeaderList& headers,
                                 const nlohmann::json& request, const CallerCheckStep& check_caller);

}  // namespace corvane
