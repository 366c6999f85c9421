-- Derives every search index row afresh; each SELECT mirrors its table's insert trigger.
-- Run with the index's full-text triggers dropped: the full-text table is rebuilt once after.

DELETE FROM global_search_index;

INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
SELECT
    'company:' || id,
    'workspace',
    NULL,
    'company',
    id,
    name,
    trim(COALESCE(name, '') || ' ' || COALESCE(legal_name, '') || ' ' || COALESCE(tax_id, '') || ' ' || COALESCE(email, '') || ' ' || COALESCE(phone, '') || ' ' || COALESCE(status, '')),
    COALESCE(updated_at, created_at),
    COALESCE(updated_at, created_at)
FROM companies;

INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
SELECT
    'book:' || id,
    'workspace',
    id,
    'book',
    id,
    trim(code || ' · ' || name),
    trim(COALESCE(code, '') || ' ' || COALESCE(name, '') || ' ' || COALESCE(legal_name, '') || ' ' || COALESCE(status, '')),
    COALESCE(updated_at, created_at),
    COALESCE(updated_at, created_at)
FROM books;

INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
SELECT
    'customer:' || id,
    'book',
    book_id,
    'customer',
    id,
    trim(code || ' · ' || name),
    trim(COALESCE(code, '') || ' ' || COALESCE(name, '') || ' ' || COALESCE(email, '') || ' ' || COALESCE(status, '')),
    COALESCE(updated_at, created_at),
    COALESCE(updated_at, created_at)
FROM customers;

INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
SELECT
    'vendor:' || id,
    'book',
    book_id,
    'vendor',
    id,
    trim(code || ' · ' || name),
    trim(COALESCE(code, '') || ' ' || COALESCE(name, '') || ' ' || COALESCE(email, '') || ' ' || COALESCE(status, '')),
    COALESCE(updated_at, created_at),
    COALESCE(updated_at, created_at)
FROM vendors;

INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
SELECT
    'invoice:' || id,
    'book',
    book_id,
    'invoice',
    id,
    invoice_number,
    trim(COALESCE(invoice_number, '') || ' ' || COALESCE(description, '') || ' ' || COALESCE(status, '') || ' ' || COALESCE(issue_date, '') || ' ' || COALESCE(due_date, '') || ' ' || COALESCE(currency, '') || ' ' || COALESCE(amount_total, '') || ' ' || COALESCE(amount_due, '')),
    due_date,
    COALESCE(updated_at, created_at)
FROM invoices;

INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
SELECT
    'bill:' || id,
    'book',
    book_id,
    'bill',
    id,
    bill_number,
    trim(COALESCE(bill_number, '') || ' ' || COALESCE(description, '') || ' ' || COALESCE(status, '') || ' ' || COALESCE(issue_date, '') || ' ' || COALESCE(due_date, '') || ' ' || COALESCE(currency, '') || ' ' || COALESCE(amount_total, '') || ' ' || COALESCE(amount_due, '')),
    due_date,
    COALESCE(updated_at, created_at)
FROM bills;

INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
SELECT
    'receipt:' || id,
    'book',
    book_id,
    'receipt',
    id,
    receipt_number,
    trim(COALESCE(receipt_number, '') || ' ' || COALESCE(description, '') || ' ' || COALESCE(status, '') || ' ' || COALESCE(receipt_date, '') || ' ' || COALESCE(currency, '') || ' ' || COALESCE(amount_total, '') || ' ' || COALESCE(unapplied_amount, '') || ' ' || COALESCE(deposit_account, '')),
    receipt_date,
    COALESCE(updated_at, created_at)
FROM receipts;

INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
SELECT
    'payment:' || id,
    'book',
    book_id,
    'payment',
    id,
    payment_number,
    trim(COALESCE(payment_number, '') || ' ' || COALESCE(description, '') || ' ' || COALESCE(status, '') || ' ' || COALESCE(payment_date, '') || ' ' || COALESCE(currency, '') || ' ' || COALESCE(amount_total, '') || ' ' || COALESCE(unapplied_amount, '') || ' ' || COALESCE(funding_account, '')),
    payment_date,
    COALESCE(updated_at, created_at)
FROM payments;

INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
SELECT
    'entry:' || id,
    'book',
    book_id,
    CASE WHEN lower(COALESCE(source_type, '')) = 'opening_balance' THEN 'opening_balance' ELSE 'journal_entry' END,
    id,
    COALESCE(NULLIF(document_number, ''), NULLIF(entry_no, ''), id),
    trim(COALESCE(document_number, '') || ' ' || COALESCE(entry_no, '') || ' ' || COALESCE(description, '') || ' ' || COALESCE(source_ref, '') || ' ' || COALESCE(source_type, '') || ' ' || COALESCE(status, '') || ' ' || COALESCE(transaction_date, '') || ' ' || COALESCE(posting_date, '')),
    posting_date,
    COALESCE(updated_at, created_at)
FROM journal_entries;

INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
SELECT
    'account:' || id,
    'book',
    book_id,
    'account',
    id,
    trim(code || ' · ' || name),
    trim(COALESCE(code, '') || ' ' || COALESCE(name, '') || ' ' || COALESCE(type, '') || ' ' || COALESCE(report_category, '') || ' ' || COALESCE(status, '')),
    COALESCE(updated_at, created_at),
    COALESCE(updated_at, created_at)
FROM accounts;

INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
SELECT
    'dimension:' || id,
    'book',
    book_id,
    'dimension',
    id,
    trim(code || ' · ' || name),
    trim(COALESCE(code, '') || ' ' || COALESCE(name, '') || ' ' || COALESCE(status, '')),
    COALESCE(updated_at, created_at),
    COALESCE(updated_at, created_at)
FROM dimensions;

INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
SELECT
    'dimension-value:' || id,
    'book',
    book_id,
    'dimension_value',
    id,
    trim(code || ' · ' || name),
    trim(COALESCE(code, '') || ' ' || COALESCE(name, '') || ' ' || COALESCE(status, '')),
    COALESCE(updated_at, created_at),
    COALESCE(updated_at, created_at)
FROM dimension_values;

INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
SELECT
    'inventory-item:' || id,
    'book',
    book_id,
    'inventory_item',
    id,
    trim(sku || ' · ' || name),
    trim(COALESCE(sku, '') || ' ' || COALESCE(name, '') || ' ' || COALESCE(unit_of_measure, '') || ' ' || COALESCE(status, '')),
    COALESCE(updated_at, created_at),
    COALESCE(updated_at, created_at)
FROM inventory_items;

INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
SELECT
    'employee:' || id,
    'book',
    book_id,
    'employee',
    id,
    trim(code || ' · ' || display_name),
    trim(COALESCE(code, '') || ' ' || COALESCE(display_name, '') || ' ' || COALESCE(status, '') || ' ' || COALESCE(notes, '')),
    COALESCE(updated_at, created_at),
    COALESCE(updated_at, created_at)
FROM employees;

INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
SELECT
    'fixed-asset:' || id,
    'book',
    book_id,
    'fixed_asset',
    id,
    trim(code || ' · ' || name),
    trim(COALESCE(code, '') || ' ' || COALESCE(name, '') || ' ' || COALESCE(status, '') || ' ' || COALESCE(in_service_date, '') || ' ' || COALESCE(acquisition_date, '')),
    COALESCE(updated_at, created_at),
    COALESCE(updated_at, created_at)
FROM fixed_assets;

INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
SELECT
    'tax-code:' || id,
    'book',
    book_id,
    'tax_code',
    id,
    trim(code || ' · ' || name),
    trim(COALESCE(code, '') || ' ' || COALESCE(name, '') || ' ' || COALESCE(rate, '') || ' ' || COALESCE(direction, '') || ' ' || COALESCE(status, '')),
    COALESCE(updated_at, created_at),
    COALESCE(updated_at, created_at)
FROM tax_codes;

INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, updated_at)
SELECT
    'attachment:' || id,
    'book',
    book_id,
    'attachment',
    id,
    CASE WHEN trim(name) <> '' THEN name ELSE uri END,
    trim(COALESCE(name, '') || ' ' || COALESCE(uri, '') || ' ' || COALESCE(source_uri, '') || ' ' || COALESCE(mime, '') || ' ' || COALESCE(sha256, '') || ' ' || COALESCE(retention_status, '')),
    created_at,
    created_at
FROM attachments;
