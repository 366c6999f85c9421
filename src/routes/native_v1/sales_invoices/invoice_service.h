#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "db/sqlite.h"
#include "http/message.h"
#include "routes/native_v1/posted_documents/document_creation.h"
#include "routes/native_v1/posted_documents/posted_document_kind.h"

// Sales invoices: the receivables document. Everything an invoice does runs through the
// shared posted-document flows over this descriptor.

namespace corvane {

const PostedDocumentKind& invoice_document_kind();

// Creates and posts one invoice on the caller's connection inside the caller's
// transaction (the invoice route's frame, or a recurring template run); returns the
// Invoice. check_caller runs after the book check.
nlohmann::json create_invoice_in_tx(db::Connection& conn, std::string_view book_id, const HeaderList& headers,
                                    const nlohmann::json& request, const CallerCheckStep& check_caller);

}  // namespace corvane
