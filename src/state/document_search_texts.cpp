#include "state/document_search_texts.h"

#include <sqlite3.h>

#include <string>

#include "db/sqlite.h"
#include "state/derived_tables.h"
#include "state/startup_error.h"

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
};
// The live schedules a receipt or payment shows, by the document they name.
constexpr KeptTextSource kScheduleSources[] = {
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
        kept_text_forgetting_triggers(kTexts, "document_id", kPrefix, kScheduleSources, tables.required) +
        kept_text_forgetting_triggers(kTexts, "party_id", kPrefix, kPartySources, tables.required) +
        kept_text_forgetting_triggers(kTexts, "entry_id", kPrefix, kEntrySources, tables.required);
    // A purchase receipt shows the number of the bill that cleared it.
    constexpr const char* kClearingBill = "trg_document_search_texts_clearing_bill";
    for (const char* event : {"UPDATE", "DELETE"}) {
        const std::string name = std::string(kClearingBill) + (event[0] == 'U' ? "_au" : "_ad");
        tables.required.push_back(name);
        triggers += "CREATE TRIGGER " + name + " AFTER " + event + " ON bills BEGIN DELETE FROM document_search_texts "
                    "WHERE document_id IN (SELECT id FROM purchase_receipts WHERE linked_bill_id = OLD.id); END;\n";
    }
    triggers += before_replacing_triggers(kClearingBill, "bills", [](const std::string& condition) {
        return "DELETE FROM document_search_texts WHERE document_id IN (SELECT id FROM purchase_receipts WHERE "
               "linked_bill_id IN (SELECT o.id FROM bills o WHERE " + condition + "));";
    }, tables.required);
    // Emptied with its triggers: texts kept while a trigger was missing may be stale. A table
    // with rowids: a large document's text runs to megabytes, and in a table without rowids
    // every look-up compares whole rows, overflow pages and all.
    tables.rebuild_script = drop_derived_objects(tables.required) + R"(
        CREATE TABLE document_search_texts (
            book_id TEXT NOT NULL,
            document_table TEXT NOT NULL,
            document_id TEXT NOT NULL,
            party_id TEXT,
            entry_id TEXT,
            search_text TEXT NOT NULL,
            text_digest INTEGER,
            PRIMARY KEY (book_id, document_table, document_id)
        );
        CREATE UNIQUE INDEX idx_document_search_texts_document ON document_search_texts (document_id);
        CREATE INDEX idx_document_search_texts_party ON document_search_texts (party_id);
        CREATE INDEX idx_document_search_texts_entry ON document_search_texts (entry_id);
    )" + triggers;
    return tables;
}

}  // namespace document_search_texts

const DerivedTables& document_search_text_tables() {
    static const DerivedTables tables = document_search_texts::document_search_tables();
    return tables;
}

namespace document_search_texts {

// A file whose texts sit in a table without rowids keeps them: they are carried into the
// table as it is now, with its indexes and triggers, in one transaction. Nothing but the
// layout changes, so each text's digest still holds; emptied, the texts would come back
// only as their documents are written again.
void carry_texts_without_rowids(db::Connection& conn) {
    const std::optional<std::string> stored =
        conn.query_text("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'document_search_texts'");
    if (!stored || stored->find("WITHOUT ROWID") == std::string::npos) return;
    db::Transaction tx(conn);
    conn.exec(R"(
        ALTER TABLE document_search_texts RENAME TO document_search_texts_carried;
        DROP INDEX IF EXISTS idx_document_search_texts_document;
        DROP INDEX IF EXISTS idx_document_search_texts_party;
        DROP INDEX IF EXISTS idx_document_search_texts_entry;)");
    conn.exec(document_search_text_tables().rebuild_script);
    conn.exec(R"(
        INSERT INTO document_search_texts
            (book_id, document_table, document_id, party_id, entry_id, search_text, text_digest)
        SELECT book_id, document_table, document_id, party_id, entry_id, search_text, text_digest
        FROM document_search_texts_carried;
        DROP TABLE document_search_texts_carried;)");
    tx.commit();
}

}  // namespace document_search_texts

void ensure_document_search_texts(db::Connection& conn) {
    try {
        document_search_texts::carry_texts_without_rowids(conn);
    } catch (const db::DbError& e) {
        throw StartupError("failed to carry the kept document search texts over", e);
    }
    const DerivedTables& kTables = document_search_text_tables();
    ensure_derived_tables(conn, kTables, "failed to install the kept document search texts");
}

std::vector<DerivedKey> document_search_text_disagreements(db::Connection& conn) {
    std::vector<DerivedKey> wrong;
    std::string known;  // the document tables that keep texts, quoted from the fixed list
    for (const KeptTextSource& documents : document_search_texts::kDocumentSources) {
        known += std::string(known.empty() ? "" : ", ") + "'" + std::string(documents.table) + "'";
        auto texts = conn.prepare("SELECT t.document_id, t.book_id, t.document_table, t.party_id, t.entry_id, "
                                  "t.search_text, t.text_digest, d.id IS NOT NULL FROM document_search_texts t LEFT JOIN " +
                                  std::string(documents.table) +
                                  " d ON d.id = t.document_id WHERE t.document_table = ?1");
        texts.bind(1, documents.table);
        while (texts.step()) {
            const std::string_view document = texts.column_text_view(0).value_or("");
            const std::string_view book = texts.column_text_view(1).value_or("");
            const std::int64_t digest = document_search_text_digest(
                document, book, texts.column_text_view(2).value_or(""), texts.column_text_view(3),
                texts.column_text_view(4), texts.column_text_view(5).value_or(""));
            // The digest covers the book; a document that moved to another book forgot its
            // text through its update trigger.
            const bool agrees =
                texts.column_type(6) == SQLITE_INTEGER && texts.column_int64(6) == digest && texts.column_int64(7) != 0;
            if (!agrees) wrong.push_back({std::string(document)});
        }
    }
    auto strays = conn.prepare("SELECT document_id FROM document_search_texts WHERE document_table NOT IN (" + known + ")");
    while (strays.step()) wrong.push_back({strays.column_text(0)});
    return wrong;
}

DerivedRebuild prepare_document_search_text_forgetting(db::Connection&, std::span<const DerivedKey> documents) {
    return [documents = std::vector<DerivedKey>(documents.begin(), documents.end())](db::Connection& conn) {
        for (const DerivedKey& key : documents)
            conn.cached("DELETE FROM document_search_texts WHERE document_id = ?1").bind(1, key.at(0)).run();
    };
}

}  // namespace corvane
