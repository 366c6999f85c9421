#include "state/document_search_texts.h"

#include <string>

#include "state/derived_tables.h"

namespace corvane {

namespace document_search_texts {

// The documents' own rows and their parties' rows, by id; the rest by the entry.
constexpr KeptTextSource kDocumentSources[] = {
    {"expenses", "id", "expense", false},
    {"sales_receipts", "id", "sales_receipt", false},
    {"invoices", "id", "invoice", false},
    {"bills", "id", "bill", false},
    {"purchase_receipts", "id", "purchase_receipt", false},
    {"receipts", "id", "receipt", false},
    {"payments", "id", "payment", false},
    {"customer_refunds", "id", "customer_refund", false},
    {"vendor_refunds", "id", "vendor_refund", false},
    // The live schedules a receipt or payment shows.
    {"recognition_schedules", "source_document_id", "recognition_schedule", true},
};
constexpr KeptTextSource kPartySources[] = {
    {"vendors", "id", "vendor", false},
    {"customers", "id", "customer", false},
};
constexpr KeptTextSource kEntrySources[] = {
    {"journal_entries", "id", "entry", false},
    {"journal_lines", "entry_id", "line", true},
    {"document_source_lines", "journal_entry_id", "source_line", true},
    {"document_links", "entry_id", "link", true},
};

DerivedTables document_search_tables() {
    DerivedTables tables{{"document_search_texts"}, {}, ""};
    constexpr const char* kTexts = "document_search_texts";
    constexpr const char* kPrefix = "document_search_texts";
    std::string triggers =
        kept_text_forgetting_triggers(kTexts, "document_id", kPrefix, kDocumentSources, tables.required) +
        kept_text_forgetting_triggers(kTexts, "party_id", kPrefix, kPartySources, tables.required) +
        kept_text_forgetting_triggers(kTexts, "entry_id", kPrefix, kEntrySources, tables.required);
    // A purchase receipt shows the number of the bill that cleared it.
    for (const char* event : {"UPDATE", "DELETE"}) {
        const std::string name = std::string("trg_document_search_texts_clearing_bill_") +
                                 (event[0] == 'U' ? "au" : "ad");
        tables.required.push_back(name);
        triggers += "CREATE TRIGGER " + name + " AFTER " + event + " ON bills BEGIN DELETE FROM document_search_texts "
                    "WHERE document_id IN (SELECT id FROM purchase_receipts WHERE linked_bill_id = OLD.id); END;\n";
    }
    // Emptied with its triggers: texts kept while a trigger was missing may be stale.
    tables.rebuild_script = drop_derived_objects(tables.required) + R"(
        CREATE TABLE document_search_texts (
            book_id TEXT NOT NULL,
            document_table TEXT NOT NULL,
            document_id TEXT NOT NULL,
            party_id TEXT,
            entry_id TEXT,
            search_text TEXT NOT NULL,
            PRIMARY KEY (book_id, document_table, document_id)
        ) WITHOUT ROWID;
        CREATE UNIQUE INDEX idx_document_search_texts_document ON document_search_texts (document_id);
        CREATE INDEX idx_document_search_texts_party ON document_search_texts (party_id);
        CREATE INDEX idx_document_search_texts_entry ON document_search_texts (entry_id);
    )" + triggers;
    return tables;
}

}  // namespace document_search_texts

void ensure_document_search_texts(db::Connection& conn) {
    static const DerivedTables kTables = document_search_texts::document_search_tables();
    ensure_derived_tables(conn, kTables, "failed to install the kept document search texts");
}

}  // namespace corvane
