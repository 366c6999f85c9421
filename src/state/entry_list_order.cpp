#include "state/entry_list_order.h"

#include <string>

#include "state/derived_tables.h"
#include "state/startup_error.h"

namespace corvane {

void ensure_entry_list_order_indexes(db::Connection& conn) {
    try {
        ensure_indexes(conn, "CREATE INDEX idx_journal_entries_document_order ON journal_entries (book_id, " +
                  std::string(kEntryDocumentOrderKey) + ", id);");
        ensure_indexes(conn, "CREATE INDEX idx_journal_entries_unsure_document_order ON journal_entries (book_id) "
                  "WHERE " + std::string(kEntryDocumentOrderUnsure) + ";");
    } catch (const std::exception& e) {
        throw StartupError("failed to create the entry list order indexes", e);
    }
}

}  // namespace corvane
