-- The global search index: one row per searchable record, an external-content FTS5 table
-- over its title and keywords, and the triggers that keep both current within the writing
-- statement. Every statement is guarded, so installing again changes nothing.

CREATE TABLE IF NOT EXISTS global_search_index (
    id TEXT PRIMARY KEY,
    scope_type TEXT NOT NULL CHECK(scope_type IN ('workspace', 'book')),
    book_id TEXT,
    entity_type TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    title TEXT NOT NULL,
    keywords TEXT NOT NULL DEFAULT '',
    sort_timestamp TEXT,
    updated_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_global_search_index_scope_sort
    ON global_search_index (scope_type, book_id, entity_type, sort_timestamp DESC, updated_at DESC, id);

-- The search's order beyond relevance, for a broad search: titles beginning with the text
-- (LIKE and lower() both fold ASCII only), and a book's rows from the most recent.
CREATE INDEX IF NOT EXISTS idx_global_search_index_title ON global_search_index (lower(title));

CREATE INDEX IF NOT EXISTS idx_global_search_index_recency
    ON global_search_index (scope_type, book_id, COALESCE(sort_timestamp, updated_at) DESC, id);

-- The prefix indexes serve prefixes of up to eight characters (after stemming), the words a
-- search box sends, which would otherwise merge the doclists of every term they begin, for
-- the match and again for the relevance's count of each term. A file whose table has other
-- ones gets it afresh at start (ensure_global_search_full_text).
CREATE VIRTUAL TABLE IF NOT EXISTS global_search_index_fts USING fts5(
    title,
    keywords,
    content='global_search_index',
    content_rowid='rowid',
    tokenize='porter unicode61',
    prefix='1 2 3 4 5 6 7 8'
);

CREATE TRIGGER IF NOT EXISTS trg_global_search_index_ai AFTER INSERT ON global_search_index
BEGIN
    INSERT INTO global_search_index_fts (rowid, title, keywords) VALUES (new.rowid, new.title, new.keywords);
END;

CREATE TRIGGER IF NOT EXISTS trg_global_search_index_ad AFTER DELETE ON global_search_index
BEGIN
    INSERT INTO global_search_index_fts (global_search_index_fts, rowid, title, keywords)
    VALUES ('delete', old.rowid, old.title, old.keywords);
END;

CREATE TRIGGER IF NOT EXISTS trg_global_search_index_au AFTER UPDATE ON global_search_index
BEGIN
    INSERT INTO global_search_index_fts (global_search_index_fts, rowid, title, keywords)
    VALUES ('delete', old.rowid, old.title, old.keywords);
    INSERT INTO global_search_index_fts (rowid, title, keywords) VALUES (new.rowid, new.title, new.keywords);
END;

CREATE TRIGGER IF NOT EXISTS trg_search_companies_ai AFTER INSERT ON companies
BEGIN
    INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
    VALUES (
        'company:' || NEW.id,
        'workspace',
        NULL,
        'company',
        NEW.id,
        NEW.name,
        trim(COALESCE(NEW.name, '') || ' ' || COALESCE(NEW.legal_name, '') || ' ' || COALESCE(NEW.tax_id, '') || ' ' || COALESCE(NEW.email, '') || ' ' || COALESCE(NEW.phone, '') || ' ' || COALESCE(NEW.status, '')),
        COALESCE(NEW.updated_at, NEW.created_at),
        COALESCE(NEW.updated_at, NEW.created_at)
    )
    ON CONFLICT(id) DO UPDATE SET
        title = excluded.title,
        keywords = excluded.keywords,
        sort_timestamp = excluded.sort_timestamp,
        updated_at = excluded.updated_at;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_companies_au AFTER UPDATE ON companies
BEGIN
    INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
    VALUES (
        'company:' || NEW.id,
        'workspace',
        NULL,
        'company',
        NEW.id,
        NEW.name,
        trim(COALESCE(NEW.name, '') || ' ' || COALESCE(NEW.legal_name, '') || ' ' || COALESCE(NEW.tax_id, '') || ' ' || COALESCE(NEW.email, '') || ' ' || COALESCE(NEW.phone, '') || ' ' || COALESCE(NEW.status, '')),
        COALESCE(NEW.updated_at, NEW.created_at),
        COALESCE(NEW.updated_at, NEW.created_at)
    )
    ON CONFLICT(id) DO UPDATE SET
        title = excluded.title,
        keywords = excluded.keywords,
        sort_timestamp = excluded.sort_timestamp,
        updated_at = excluded.updated_at;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_companies_ad AFTER DELETE ON companies
BEGIN
    DELETE FROM global_search_index WHERE id = 'company:' || OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_books_ai AFTER INSERT ON books
BEGIN
    INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
    VALUES (
        'book:' || NEW.id,
        'workspace',
        NEW.id,
        'book',
        NEW.id,
        trim(NEW.code || ' · ' || NEW.name),
        trim(COALESCE(NEW.code, '') || ' ' || COALESCE(NEW.name, '') || ' ' || COALESCE(NEW.legal_name, '') || ' ' || COALESCE(NEW.status, '')),
        COALESCE(NEW.updated_at, NEW.created_at),
        COALESCE(NEW.updated_at, NEW.created_at)
    )
    ON CONFLICT(id) DO UPDATE SET
        book_id = excluded.book_id,
        title = excluded.title,
        keywords = excluded.keywords,
        sort_timestamp = excluded.sort_timestamp,
        updated_at = excluded.updated_at;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_books_au AFTER UPDATE ON books
BEGIN
    INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
    VALUES (
        'book:' || NEW.id,
        'workspace',
        NEW.id,
        'book',
        NEW.id,
        trim(NEW.code || ' · ' || NEW.name),
        trim(COALESCE(NEW.code, '') || ' ' || COALESCE(NEW.name, '') || ' ' || COALESCE(NEW.legal_name, '') || ' ' || COALESCE(NEW.status, '')),
        COALESCE(NEW.updated_at, NEW.created_at),
        COALESCE(NEW.updated_at, NEW.created_at)
    )
    ON CONFLICT(id) DO UPDATE SET
        book_id = excluded.book_id,
        title = excluded.title,
        keywords = excluded.keywords,
        sort_timestamp = excluded.sort_timestamp,
        updated_at = excluded.updated_at;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_books_ad AFTER DELETE ON books
BEGIN
    DELETE FROM global_search_index WHERE id = 'book:' || OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_customers_ai AFTER INSERT ON customers
BEGIN
    INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
    VALUES (
        'customer:' || NEW.id,
        'book',
        NEW.book_id,
        'customer',
        NEW.id,
        trim(NEW.code || ' · ' || NEW.name),
        trim(COALESCE(NEW.code, '') || ' ' || COALESCE(NEW.name, '') || ' ' || COALESCE(NEW.email, '') || ' ' || COALESCE(NEW.status, '')),
        COALESCE(NEW.updated_at, NEW.created_at),
        COALESCE(NEW.updated_at, NEW.created_at)
    )
    ON CONFLICT(id) DO UPDATE SET
        book_id = excluded.book_id,
        title = excluded.title,
        keywords = excluded.keywords,
        sort_timestamp = excluded.sort_timestamp,
        updated_at = excluded.updated_at;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_customers_au AFTER UPDATE ON customers
BEGIN
    INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
    VALUES (
        'customer:' || NEW.id,
        'book',
        NEW.book_id,
        'customer',
        NEW.id,
        trim(NEW.code || ' · ' || NEW.name),
        trim(COALESCE(NEW.code, '') || ' ' || COALESCE(NEW.name, '') || ' ' || COALESCE(NEW.email, '') || ' ' || COALESCE(NEW.status, '')),
        COALESCE(NEW.updated_at, NEW.created_at),
        COALESCE(NEW.updated_at, NEW.created_at)
    )
    ON CONFLICT(id) DO UPDATE SET
        book_id = excluded.book_id,
        title = excluded.title,
        keywords = excluded.keywords,
        sort_timestamp = excluded.sort_timestamp,
        updated_at = excluded.updated_at;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_customers_ad AFTER DELETE ON customers
BEGIN
    DELETE FROM global_search_index WHERE id = 'customer:' || OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_vendors_ai AFTER INSERT ON vendors
BEGIN
    INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
    VALUES (
        'vendor:' || NEW.id,
        'book',
        NEW.book_id,
        'vendor',
        NEW.id,
        trim(NEW.code || ' · ' || NEW.name),
        trim(COALESCE(NEW.code, '') || ' ' || COALESCE(NEW.name, '') || ' ' || COALESCE(NEW.email, '') || ' ' || COALESCE(NEW.status, '')),
        COALESCE(NEW.updated_at, NEW.created_at),
        COALESCE(NEW.updated_at, NEW.created_at)
    )
    ON CONFLICT(id) DO UPDATE SET
        book_id = excluded.book_id,
        title = excluded.title,
        keywords = excluded.keywords,
        sort_timestamp = excluded.sort_timestamp,
        updated_at = excluded.updated_at;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_vendors_au AFTER UPDATE ON vendors
BEGIN
    INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
    VALUES (
        'vendor:' || NEW.id,
        'book',
        NEW.book_id,
        'vendor',
        NEW.id,
        trim(NEW.code || ' · ' || NEW.name),
        trim(COALESCE(NEW.code, '') || ' ' || COALESCE(NEW.name, '') || ' ' || COALESCE(NEW.email, '') || ' ' || COALESCE(NEW.status, '')),
        COALESCE(NEW.updated_at, NEW.created_at),
        COALESCE(NEW.updated_at, NEW.created_at)
    )
    ON CONFLICT(id) DO UPDATE SET
        book_id = excluded.book_id,
        title = excluded.title,
        keywords = excluded.keywords,
        sort_timestamp = excluded.sort_timestamp,
        updated_at = excluded.updated_at;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_vendors_ad AFTER DELETE ON vendors
BEGIN
    DELETE FROM global_search_index WHERE id = 'vendor:' || OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_invoices_ai AFTER INSERT ON invoices
BEGIN
    INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
    VALUES (
        'invoice:' || NEW.id,
        'book',
        NEW.book_id,
        'invoice',
        NEW.id,
        NEW.invoice_number,
        trim(COALESCE(NEW.invoice_number, '') || ' ' || COALESCE(NEW.description, '') || ' ' || COALESCE(NEW.status, '') || ' ' || COALESCE(NEW.issue_date, '') || ' ' || COALESCE(NEW.due_date, '') || ' ' || COALESCE(NEW.currency, '') || ' ' || COALESCE(NEW.amount_total, '') || ' ' || COALESCE(NEW.amount_due, '')),
        NEW.due_date,
        COALESCE(NEW.updated_at, NEW.created_at)
    )
    ON CONFLICT(id) DO UPDATE SET
        book_id = excluded.book_id,
        title = excluded.title,
        keywords = excluded.keywords,
        sort_timestamp = excluded.sort_timestamp,
        updated_at = excluded.updated_at;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_invoices_au AFTER UPDATE ON invoices
BEGIN
    INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
    VALUES (
        'invoice:' || NEW.id,
        'book',
        NEW.book_id,
        'invoice',
        NEW.id,
        NEW.invoice_number,
        trim(COALESCE(NEW.invoice_number, '') || ' ' || COALESCE(NEW.description, '') || ' ' || COALESCE(NEW.status, '') || ' ' || COALESCE(NEW.issue_date, '') || ' ' || COALESCE(NEW.due_date, '') || ' ' || COALESCE(NEW.currency, '') || ' ' || COALESCE(NEW.amount_total, '') || ' ' || COALESCE(NEW.amount_due, '')),
        NEW.due_date,
        COALESCE(NEW.updated_at, NEW.created_at)
    )
    ON CONFLICT(id) DO UPDATE SET
        book_id = excluded.book_id,
        title = excluded.title,
        keywords = excluded.keywords,
        sort_timestamp = excluded.sort_timestamp,
        updated_at = excluded.updated_at;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_invoices_ad AFTER DELETE ON invoices
BEGIN
    DELETE FROM global_search_index WHERE id = 'invoice:' || OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_bills_ai AFTER INSERT ON bills
BEGIN
    INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
    VALUES (
        'bill:' || NEW.id,
        'book',
        NEW.book_id,
        'bill',
        NEW.id,
        NEW.bill_number,
        trim(COALESCE(NEW.bill_number, '') || ' ' || COALESCE(NEW.description, '') || ' ' || COALESCE(NEW.status, '') || ' ' || COALESCE(NEW.issue_date, '') || ' ' || COALESCE(NEW.due_date, '') || ' ' || COALESCE(NEW.currency, '') || ' ' || COALESCE(NEW.amount_total, '') || ' ' || COALESCE(NEW.amount_due, '')),
        NEW.due_date,
        COALESCE(NEW.updated_at, NEW.created_at)
    )
    ON CONFLICT(id) DO UPDATE SET
        book_id = excluded.book_id,
        title = excluded.title,
        keywords = excluded.keywords,
        sort_timestamp = excluded.sort_timestamp,
        updated_at = excluded.updated_at;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_bills_au AFTER UPDATE ON bills
BEGIN
    INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
    VALUES (
        'bill:' || NEW.id,
        'book',
        NEW.book_id,
        'bill',
        NEW.id,
        NEW.bill_number,
        trim(COALESCE(NEW.bill_number, '') || ' ' || COALESCE(NEW.description, '') || ' ' || COALESCE(NEW.status, '') || ' ' || COALESCE(NEW.issue_date, '') || ' ' || COALESCE(NEW.due_date, '') || ' ' || COALESCE(NEW.currency, '') || ' ' || COALESCE(NEW.amount_total, '') || ' ' || COALESCE(NEW.amount_due, '')),
        NEW.due_date,
        COALESCE(NEW.updated_at, NEW.created_at)
    )
    ON CONFLICT(id) DO UPDATE SET
        book_id = excluded.book_id,
        title = excluded.title,
        keywords = excluded.keywords,
        sort_timestamp = excluded.sort_timestamp,
        updated_at = excluded.updated_at;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_bills_ad AFTER DELETE ON bills
BEGIN
    DELETE FROM global_search_index WHERE id = 'bill:' || OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_receipts_ai AFTER INSERT ON receipts
BEGIN
    INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
    VALUES (
        'receipt:' || NEW.id,
        'book',
        NEW.book_id,
        'receipt',
        NEW.id,
        NEW.receipt_number,
        trim(COALESCE(NEW.receipt_number, '') || ' ' || COALESCE(NEW.description, '') || ' ' || COALESCE(NEW.status, '') || ' ' || COALESCE(NEW.receipt_date, '') || ' ' || COALESCE(NEW.currency, '') || ' ' || COALESCE(NEW.amount_total, '') || ' ' || COALESCE(NEW.unapplied_amount, '') || ' ' || COALESCE(NEW.deposit_account, '')),
        NEW.receipt_date,
        COALESCE(NEW.updated_at, NEW.created_at)
    )
    ON CONFLICT(id) DO UPDATE SET
        book_id = excluded.book_id,
        title = excluded.title,
        keywords = excluded.keywords,
        sort_timestamp = excluded.sort_timestamp,
        updated_at = excluded.updated_at;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_receipts_au AFTER UPDATE ON receipts
BEGIN
    INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
    VALUES (
        'receipt:' || NEW.id,
        'book',
        NEW.book_id,
        'receipt',
        NEW.id,
        NEW.receipt_number,
        trim(COALESCE(NEW.receipt_number, '') || ' ' || COALESCE(NEW.description, '') || ' ' || COALESCE(NEW.status, '') || ' ' || COALESCE(NEW.receipt_date, '') || ' ' || COALESCE(NEW.currency, '') || ' ' || COALESCE(NEW.amount_total, '') || ' ' || COALESCE(NEW.unapplied_amount, '') || ' ' || COALESCE(NEW.deposit_account, '')),
        NEW.receipt_date,
        COALESCE(NEW.updated_at, NEW.created_at)
    )
    ON CONFLICT(id) DO UPDATE SET
        book_id = excluded.book_id,
        title = excluded.title,
        keywords = excluded.keywords,
        sort_timestamp = excluded.sort_timestamp,
        updated_at = excluded.updated_at;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_receipts_ad AFTER DELETE ON receipts
BEGIN
    DELETE FROM global_search_index WHERE id = 'receipt:' || OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_payments_ai AFTER INSERT ON payments
BEGIN
    INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
    VALUES (
        'payment:' || NEW.id,
        'book',
        NEW.book_id,
        'payment',
        NEW.id,
        NEW.payment_number,
        trim(COALESCE(NEW.payment_number, '') || ' ' || COALESCE(NEW.description, '') || ' ' || COALESCE(NEW.status, '') || ' ' || COALESCE(NEW.payment_date, '') || ' ' || COALESCE(NEW.currency, '') || ' ' || COALESCE(NEW.amount_total, '') || ' ' || COALESCE(NEW.unapplied_amount, '') || ' ' || COALESCE(NEW.funding_account, '')),
        NEW.payment_date,
        COALESCE(NEW.updated_at, NEW.created_at)
    )
    ON CONFLICT(id) DO UPDATE SET
        book_id = excluded.book_id,
        title = excluded.title,
        keywords = excluded.keywords,
        sort_timestamp = excluded.sort_timestamp,
        updated_at = excluded.updated_at;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_payments_au AFTER UPDATE ON payments
BEGIN
    INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
    VALUES (
        'payment:' || NEW.id,
        'book',
        NEW.book_id,
        'payment',
        NEW.id,
        NEW.payment_number,
        trim(COALESCE(NEW.payment_number, '') || ' ' || COALESCE(NEW.description, '') || ' ' || COALESCE(NEW.status, '') || ' ' || COALESCE(NEW.payment_date, '') || ' ' || COALESCE(NEW.currency, '') || ' ' || COALESCE(NEW.amount_total, '') || ' ' || COALESCE(NEW.unapplied_amount, '') || ' ' || COALESCE(NEW.funding_account, '')),
        NEW.payment_date,
        COALESCE(NEW.updated_at, NEW.created_at)
    )
    ON CONFLICT(id) DO UPDATE SET
        book_id = excluded.book_id,
        title = excluded.title,
        keywords = excluded.keywords,
        sort_timestamp = excluded.sort_timestamp,
        updated_at = excluded.updated_at;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_payments_ad AFTER DELETE ON payments
BEGIN
    DELETE FROM global_search_index WHERE id = 'payment:' || OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_journal_entries_ai AFTER INSERT ON journal_entries
BEGIN
    INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
    VALUES (
        'entry:' || NEW.id,
        'book',
        NEW.book_id,
        CASE WHEN lower(COALESCE(NEW.source_type, '')) = 'opening_balance' THEN 'opening_balance' ELSE 'journal_entry' END,
        NEW.id,
        COALESCE(NULLIF(NEW.document_number, ''), NULLIF(NEW.entry_no, ''), NEW.id),
        trim(COALESCE(NEW.document_number, '') || ' ' || COALESCE(NEW.entry_no, '') || ' ' || COALESCE(NEW.description, '') || ' ' || COALESCE(NEW.source_ref, '') || ' ' || COALESCE(NEW.source_type, '') || ' ' || COALESCE(NEW.status, '') || ' ' || COALESCE(NEW.transaction_date, '') || ' ' || COALESCE(NEW.posting_date, '')),
        NEW.posting_date,
        COALESCE(NEW.updated_at, NEW.created_at)
    )
    ON CONFLICT(id) DO UPDATE SET
        book_id = excluded.book_id,
        entity_type = excluded.entity_type,
        title = excluded.title,
        keywords = excluded.keywords,
        sort_timestamp = excluded.sort_timestamp,
        updated_at = excluded.updated_at;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_journal_entries_au AFTER UPDATE ON journal_entries
BEGIN
    INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
    VALUES (
        'entry:' || NEW.id,
        'book',
        NEW.book_id,
        CASE WHEN lower(COALESCE(NEW.source_type, '')) = 'opening_balance' THEN 'opening_balance' ELSE 'journal_entry' END,
        NEW.id,
        COALESCE(NULLIF(NEW.document_number, ''), NULLIF(NEW.entry_no, ''), NEW.id),
        trim(COALESCE(NEW.document_number, '') || ' ' || COALESCE(NEW.entry_no, '') || ' ' || COALESCE(NEW.description, '') || ' ' || COALESCE(NEW.source_ref, '') || ' ' || COALESCE(NEW.source_type, '') || ' ' || COALESCE(NEW.status, '') || ' ' || COALESCE(NEW.transaction_date, '') || ' ' || COALESCE(NEW.posting_date, '')),
        NEW.posting_date,
        COALESCE(NEW.updated_at, NEW.created_at)
    )
    ON CONFLICT(id) DO UPDATE SET
        book_id = excluded.book_id,
        entity_type = excluded.entity_type,
        title = excluded.title,
        keywords = excluded.keywords,
        sort_timestamp = excluded.sort_timestamp,
        updated_at = excluded.updated_at;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_journal_entries_ad AFTER DELETE ON journal_entries
BEGIN
    DELETE FROM global_search_index WHERE id = 'entry:' || OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_accounts_ai AFTER INSERT ON accounts
BEGIN
    INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
    VALUES (
        'account:' || NEW.id,
        'book',
        NEW.book_id,
        'account',
        NEW.id,
        trim(NEW.code || ' · ' || NEW.name),
        trim(COALESCE(NEW.code, '') || ' ' || COALESCE(NEW.name, '') || ' ' || COALESCE(NEW.type, '') || ' ' || COALESCE(NEW.report_category, '') || ' ' || COALESCE(NEW.status, '')),
        COALESCE(NEW.updated_at, NEW.created_at),
        COALESCE(NEW.updated_at, NEW.created_at)
    )
    ON CONFLICT(id) DO UPDATE SET
        book_id = excluded.book_id,
        title = excluded.title,
        keywords = excluded.keywords,
        sort_timestamp = excluded.sort_timestamp,
        updated_at = excluded.updated_at;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_accounts_au AFTER UPDATE ON accounts
BEGIN
    INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
    VALUES (
        'account:' || NEW.id,
        'book',
        NEW.book_id,
        'account',
        NEW.id,
        trim(NEW.code || ' · ' || NEW.name),
        trim(COALESCE(NEW.code, '') || ' ' || COALESCE(NEW.name, '') || ' ' || COALESCE(NEW.type, '') || ' ' || COALESCE(NEW.report_category, '') || ' ' || COALESCE(NEW.status, '')),
        COALESCE(NEW.updated_at, NEW.created_at),
        COALESCE(NEW.updated_at, NEW.created_at)
    )
    ON CONFLICT(id) DO UPDATE SET
        book_id = excluded.book_id,
        title = excluded.title,
        keywords = excluded.keywords,
        sort_timestamp = excluded.sort_timestamp,
        updated_at = excluded.updated_at;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_accounts_ad AFTER DELETE ON accounts
BEGIN
    DELETE FROM global_search_index WHERE id = 'account:' || OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_dimensions_ai AFTER INSERT ON dimensions
BEGIN
    INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
    VALUES (
        'dimension:' || NEW.id,
        'book',
        NEW.book_id,
        'dimension',
        NEW.id,
        trim(NEW.code || ' · ' || NEW.name),
        trim(COALESCE(NEW.code, '') || ' ' || COALESCE(NEW.name, '') || ' ' || COALESCE(NEW.status, '')),
        COALESCE(NEW.updated_at, NEW.created_at),
        COALESCE(NEW.updated_at, NEW.created_at)
    )
    ON CONFLICT(id) DO UPDATE SET
        book_id = excluded.book_id,
        title = excluded.title,
        keywords = excluded.keywords,
        sort_timestamp = excluded.sort_timestamp,
        updated_at = excluded.updated_at;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_dimensions_au AFTER UPDATE ON dimensions
BEGIN
    INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
    VALUES (
        'dimension:' || NEW.id,
        'book',
        NEW.book_id,
        'dimension',
        NEW.id,
        trim(NEW.code || ' · ' || NEW.name),
        trim(COALESCE(NEW.code, '') || ' ' || COALESCE(NEW.name, '') || ' ' || COALESCE(NEW.status, '')),
        COALESCE(NEW.updated_at, NEW.created_at),
        COALESCE(NEW.updated_at, NEW.created_at)
    )
    ON CONFLICT(id) DO UPDATE SET
        book_id = excluded.book_id,
        title = excluded.title,
        keywords = excluded.keywords,
        sort_timestamp = excluded.sort_timestamp,
        updated_at = excluded.updated_at;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_dimensions_ad AFTER DELETE ON dimensions
BEGIN
    DELETE FROM global_search_index WHERE id = 'dimension:' || OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_dimension_values_ai AFTER INSERT ON dimension_values
BEGIN
    INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
    VALUES (
        'dimension-value:' || NEW.id,
        'book',
        NEW.book_id,
        'dimension_value',
        NEW.id,
        trim(NEW.code || ' · ' || NEW.name),
        trim(COALESCE(NEW.code, '') || ' ' || COALESCE(NEW.name, '') || ' ' || COALESCE(NEW.status, '')),
        COALESCE(NEW.updated_at, NEW.created_at),
        COALESCE(NEW.updated_at, NEW.created_at)
    )
    ON CONFLICT(id) DO UPDATE SET
        book_id = excluded.book_id,
        title = excluded.title,
        keywords = excluded.keywords,
        sort_timestamp = excluded.sort_timestamp,
        updated_at = excluded.updated_at;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_dimension_values_au AFTER UPDATE ON dimension_values
BEGIN
    INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
    VALUES (
        'dimension-value:' || NEW.id,
        'book',
        NEW.book_id,
        'dimension_value',
        NEW.id,
        trim(NEW.code || ' · ' || NEW.name),
        trim(COALESCE(NEW.code, '') || ' ' || COALESCE(NEW.name, '') || ' ' || COALESCE(NEW.status, '')),
        COALESCE(NEW.updated_at, NEW.created_at),
        COALESCE(NEW.updated_at, NEW.created_at)
    )
    ON CONFLICT(id) DO UPDATE SET
        book_id = excluded.book_id,
        title = excluded.title,
        keywords = excluded.keywords,
        sort_timestamp = excluded.sort_timestamp,
        updated_at = excluded.updated_at;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_dimension_values_ad AFTER DELETE ON dimension_values
BEGIN
    DELETE FROM global_search_index WHERE id = 'dimension-value:' || OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_inventory_items_ai AFTER INSERT ON inventory_items
BEGIN
    INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
    VALUES (
        'inventory-item:' || NEW.id,
        'book',
        NEW.book_id,
        'inventory_item',
        NEW.id,
        trim(NEW.sku || ' · ' || NEW.name),
        trim(COALESCE(NEW.sku, '') || ' ' || COALESCE(NEW.name, '') || ' ' || COALESCE(NEW.unit_of_measure, '') || ' ' || COALESCE(NEW.status, '')),
        COALESCE(NEW.updated_at, NEW.created_at),
        COALESCE(NEW.updated_at, NEW.created_at)
    )
    ON CONFLICT(id) DO UPDATE SET
        book_id = excluded.book_id,
        title = excluded.title,
        keywords = excluded.keywords,
        sort_timestamp = excluded.sort_timestamp,
        updated_at = excluded.updated_at;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_inventory_items_au AFTER UPDATE ON inventory_items
BEGIN
    INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
    VALUES (
        'inventory-item:' || NEW.id,
        'book',
        NEW.book_id,
        'inventory_item',
        NEW.id,
        trim(NEW.sku || ' · ' || NEW.name),
        trim(COALESCE(NEW.sku, '') || ' ' || COALESCE(NEW.name, '') || ' ' || COALESCE(NEW.unit_of_measure, '') || ' ' || COALESCE(NEW.status, '')),
        COALESCE(NEW.updated_at, NEW.created_at),
        COALESCE(NEW.updated_at, NEW.created_at)
    )
    ON CONFLICT(id) DO UPDATE SET
        book_id = excluded.book_id,
        title = excluded.title,
        keywords = excluded.keywords,
        sort_timestamp = excluded.sort_timestamp,
        updated_at = excluded.updated_at;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_inventory_items_ad AFTER DELETE ON inventory_items
BEGIN
    DELETE FROM global_search_index WHERE id = 'inventory-item:' || OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_employees_ai AFTER INSERT ON employees
BEGIN
    INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
    VALUES (
        'employee:' || NEW.id,
        'book',
        NEW.book_id,
        'employee',
        NEW.id,
        trim(NEW.code || ' · ' || NEW.display_name),
        trim(COALESCE(NEW.code, '') || ' ' || COALESCE(NEW.display_name, '') || ' ' || COALESCE(NEW.status, '') || ' ' || COALESCE(NEW.notes, '')),
        COALESCE(NEW.updated_at, NEW.created_at),
        COALESCE(NEW.updated_at, NEW.created_at)
    )
    ON CONFLICT(id) DO UPDATE SET
        book_id = excluded.book_id,
        title = excluded.title,
        keywords = excluded.keywords,
        sort_timestamp = excluded.sort_timestamp,
        updated_at = excluded.updated_at;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_employees_au AFTER UPDATE ON employees
BEGIN
    INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
    VALUES (
        'employee:' || NEW.id,
        'book',
        NEW.book_id,
        'employee',
        NEW.id,
        trim(NEW.code || ' · ' || NEW.display_name),
        trim(COALESCE(NEW.code, '') || ' ' || COALESCE(NEW.display_name, '') || ' ' || COALESCE(NEW.status, '') || ' ' || COALESCE(NEW.notes, '')),
        COALESCE(NEW.updated_at, NEW.created_at),
        COALESCE(NEW.updated_at, NEW.created_at)
    )
    ON CONFLICT(id) DO UPDATE SET
        book_id = excluded.book_id,
        title = excluded.title,
        keywords = excluded.keywords,
        sort_timestamp = excluded.sort_timestamp,
        updated_at = excluded.updated_at;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_employees_ad AFTER DELETE ON employees
BEGIN
    DELETE FROM global_search_index WHERE id = 'employee:' || OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_fixed_assets_ai AFTER INSERT ON fixed_assets
BEGIN
    INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
    VALUES (
        'fixed-asset:' || NEW.id,
        'book',
        NEW.book_id,
        'fixed_asset',
        NEW.id,
        trim(NEW.code || ' · ' || NEW.name),
        trim(COALESCE(NEW.code, '') || ' ' || COALESCE(NEW.name, '') || ' ' || COALESCE(NEW.status, '') || ' ' || COALESCE(NEW.in_service_date, '') || ' ' || COALESCE(NEW.acquisition_date, '')),
        COALESCE(NEW.updated_at, NEW.created_at),
        COALESCE(NEW.updated_at, NEW.created_at)
    )
    ON CONFLICT(id) DO UPDATE SET
        book_id = excluded.book_id,
        title = excluded.title,
        keywords = excluded.keywords,
        sort_timestamp = excluded.sort_timestamp,
        updated_at = excluded.updated_at;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_fixed_assets_au AFTER UPDATE ON fixed_assets
BEGIN
    INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
    VALUES (
        'fixed-asset:' || NEW.id,
        'book',
        NEW.book_id,
        'fixed_asset',
        NEW.id,
        trim(NEW.code || ' · ' || NEW.name),
        trim(COALESCE(NEW.code, '') || ' ' || COALESCE(NEW.name, '') || ' ' || COALESCE(NEW.status, '') || ' ' || COALESCE(NEW.in_service_date, '') || ' ' || COALESCE(NEW.acquisition_date, '')),
        COALESCE(NEW.updated_at, NEW.created_at),
        COALESCE(NEW.updated_at, NEW.created_at)
    )
    ON CONFLICT(id) DO UPDATE SET
        book_id = excluded.book_id,
        title = excluded.title,
        keywords = excluded.keywords,
        sort_timestamp = excluded.sort_timestamp,
        updated_at = excluded.updated_at;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_fixed_assets_ad AFTER DELETE ON fixed_assets
BEGIN
    DELETE FROM global_search_index WHERE id = 'fixed-asset:' || OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_tax_codes_ai AFTER INSERT ON tax_codes
BEGIN
    INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
    VALUES (
        'tax-code:' || NEW.id,
        'book',
        NEW.book_id,
        'tax_code',
        NEW.id,
        trim(NEW.code || ' · ' || NEW.name),
        trim(COALESCE(NEW.code, '') || ' ' || COALESCE(NEW.name, '') || ' ' || COALESCE(NEW.rate, '') || ' ' || COALESCE(NEW.direction, '') || ' ' || COALESCE(NEW.status, '')),
        COALESCE(NEW.updated_at, NEW.created_at),
        COALESCE(NEW.updated_at, NEW.created_at)
    )
    ON CONFLICT(id) DO UPDATE SET
        book_id = excluded.book_id,
        title = excluded.title,
        keywords = excluded.keywords,
        sort_timestamp = excluded.sort_timestamp,
        updated_at = excluded.updated_at;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_tax_codes_au AFTER UPDATE ON tax_codes
BEGIN
    INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
    VALUES (
        'tax-code:' || NEW.id,
        'book',
        NEW.book_id,
        'tax_code',
        NEW.id,
        trim(NEW.code || ' · ' || NEW.name),
        trim(COALESCE(NEW.code, '') || ' ' || COALESCE(NEW.name, '') || ' ' || COALESCE(NEW.rate, '') || ' ' || COALESCE(NEW.direction, '') || ' ' || COALESCE(NEW.status, '')),
        COALESCE(NEW.updated_at, NEW.created_at),
        COALESCE(NEW.updated_at, NEW.created_at)
    )
    ON CONFLICT(id) DO UPDATE SET
        book_id = excluded.book_id,
        title = excluded.title,
        keywords = excluded.keywords,
        sort_timestamp = excluded.sort_timestamp,
        updated_at = excluded.updated_at;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_tax_codes_ad AFTER DELETE ON tax_codes
BEGIN
    DELETE FROM global_search_index WHERE id = 'tax-code:' || OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_attachments_ai AFTER INSERT ON attachments
BEGIN
    INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
    VALUES (
        'attachment:' || NEW.id,
        'book',
        NEW.book_id,
        'attachment',
        NEW.id,
        CASE WHEN trim(NEW.name) <> '' THEN NEW.name ELSE NEW.uri END,
        trim(COALESCE(NEW.name, '') || ' ' || COALESCE(NEW.uri, '') || ' ' || COALESCE(NEW.source_uri, '') || ' ' || COALESCE(NEW.mime, '') || ' ' || COALESCE(NEW.sha256, '') || ' ' || COALESCE(NEW.retention_status, '')),
        NEW.created_at,
        NEW.created_at
    )
    ON CONFLICT(id) DO UPDATE SET
        book_id = excluded.book_id,
        title = excluded.title,
        keywords = excluded.keywords,
        sort_timestamp = excluded.sort_timestamp,
        updated_at = excluded.updated_at;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_attachments_au AFTER UPDATE ON attachments
BEGIN
    INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
    VALUES (
        'attachment:' || NEW.id,
        'book',
        NEW.book_id,
        'attachment',
        NEW.id,
        CASE WHEN trim(NEW.name) <> '' THEN NEW.name ELSE NEW.uri END,
        trim(COALESCE(NEW.name, '') || ' ' || COALESCE(NEW.uri, '') || ' ' || COALESCE(NEW.source_uri, '') || ' ' || COALESCE(NEW.mime, '') || ' ' || COALESCE(NEW.sha256, '') || ' ' || COALESCE(NEW.retention_status, '')),
        NEW.created_at,
        NEW.created_at
    )
    ON CONFLICT(id) DO UPDATE SET
        book_id = excluded.book_id,
        title = excluded.title,
        keywords = excluded.keywords,
        sort_timestamp = excluded.sort_timestamp,
        updated_at = excluded.updated_at;
END;

CREATE TRIGGER IF NOT EXISTS trg_search_attachments_ad AFTER DELETE ON attachments
BEGIN
    DELETE FROM global_search_index WHERE id = 'attachment:' || OLD.id;
END;
