-- Schema version 22: every table, index and trigger, run as one batch inside the
-- migration transaction. Every statement is guarded (IF NOT EXISTS), so a second run changes
-- nothing but the triggers that are dropped first and created again from this text.
-- idx_payroll_runs_employee is not here: the migration creates it after the payroll column
-- additions, since an older payroll_runs table gains employee_id only through them.

CREATE TABLE IF NOT EXISTS schema_metadata (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS schema_migrations (
    version INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    from_version INTEGER NOT NULL,
    applied_at TEXT NOT NULL,
    backup_path TEXT,
    notes TEXT
);

CREATE TABLE IF NOT EXISTS companies (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    legal_name TEXT,
    tax_id TEXT,
    email TEXT,
    phone TEXT,
    address_line1 TEXT,
    address_line2 TEXT,
    city TEXT,
    region TEXT,
    postal_code TEXT,
    country TEXT,
    status TEXT NOT NULL DEFAULT 'active',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS books (
    id TEXT PRIMARY KEY,
    company_id TEXT REFERENCES companies(id),
    code TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    legal_name TEXT,
    tax_id TEXT,
    email TEXT,
    phone TEXT,
    address_line1 TEXT,
    address_line2 TEXT,
    city TEXT,
    region TEXT,
    postal_code TEXT,
    country TEXT,
    usage_scenario TEXT NOT NULL DEFAULT 'small_business' CHECK(usage_scenario IN ('solo', 'small_business', 'accounting_firm')),
    approval_level TEXT NOT NULL DEFAULT 'standard' CHECK(approval_level IN ('light', 'standard', 'strict')),
    report_export_language TEXT NOT NULL DEFAULT 'en' CHECK(report_export_language IN ('en', 'fr', 'zh-Hans', 'zh-Hant')),
    status TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS book_preset_applications (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    preset_id TEXT NOT NULL,
    apply_source TEXT NOT NULL DEFAULT 'manual',
    metadata_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (book_id, preset_id),
    FOREIGN KEY (book_id) REFERENCES books(id)
);

CREATE TABLE IF NOT EXISTS book_policies (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    effective_from TEXT NOT NULL,
    effective_to TEXT,
    accounting_basis TEXT NOT NULL,
    functional_currency TEXT NOT NULL,
    presentation_currency TEXT NOT NULL,
    scale INTEGER NOT NULL,
    rounding_mode TEXT NOT NULL,
    fiscal_year_start_month INTEGER NOT NULL,
    year_close_mode TEXT NOT NULL,
    tax_mode TEXT NOT NULL,
    document_sequence_policy TEXT,
    change_reason TEXT,
    approved_by TEXT,
    created_at TEXT NOT NULL,
    FOREIGN KEY (book_id) REFERENCES books(id)
);

CREATE TABLE IF NOT EXISTS accounts (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    code TEXT NOT NULL,
    name TEXT NOT NULL,
    type TEXT NOT NULL,
    normal_balance TEXT NOT NULL,
    report_category TEXT NOT NULL,
    statement_account_kind TEXT NOT NULL DEFAULT 'none',
    control_account_kind TEXT NOT NULL DEFAULT 'none',
    is_default_control_account INTEGER NOT NULL DEFAULT 0,
    is_contra INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'active',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (book_id, code),
    FOREIGN KEY (book_id) REFERENCES books(id)
);

CREATE TABLE IF NOT EXISTS dimensions (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    code TEXT NOT NULL,
    name TEXT NOT NULL,
    kind TEXT NOT NULL DEFAULT 'custom',
    applies_to_json TEXT NOT NULL DEFAULT '["sales","purchases","banking","inventory","payroll","assets","taxes","general_ledger","reporting"]',
    assignment_scope TEXT NOT NULL DEFAULT 'line',
    status TEXT NOT NULL DEFAULT 'active',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (book_id, code),
    FOREIGN KEY (book_id) REFERENCES books(id)
);

CREATE TABLE IF NOT EXISTS dimension_values (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    dimension_id TEXT NOT NULL,
    code TEXT NOT NULL,
    name TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (book_id, dimension_id, code),
    FOREIGN KEY (book_id) REFERENCES books(id),
    FOREIGN KEY (dimension_id) REFERENCES dimensions(id)
);

CREATE TABLE IF NOT EXISTS recurring_templates (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    name TEXT NOT NULL,
    template_kind TEXT NOT NULL,
    cadence TEXT NOT NULL,
    interval_count INTEGER NOT NULL DEFAULT 1,
    start_date TEXT NOT NULL,
    end_date TEXT,
    next_run_date TEXT,
    last_run_date TEXT,
    status TEXT NOT NULL DEFAULT 'active',
    description TEXT,
    payload_json TEXT NOT NULL,
    run_count INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (book_id) REFERENCES books(id)
);

CREATE TABLE IF NOT EXISTS recurring_template_runs (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    template_id TEXT NOT NULL,
    occurrence_date TEXT NOT NULL,
    generated_resource_type TEXT NOT NULL,
    generated_resource_id TEXT NOT NULL,
    generated_journal_entry_id TEXT,
    created_at TEXT NOT NULL,
    UNIQUE (book_id, template_id, occurrence_date),
    FOREIGN KEY (book_id) REFERENCES books(id),
    FOREIGN KEY (template_id) REFERENCES recurring_templates(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS customers (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    code TEXT NOT NULL,
    name TEXT NOT NULL,
    email TEXT,
    tax_id TEXT,
    payment_terms TEXT,
    default_currency TEXT,
    address_line1 TEXT,
    address_line2 TEXT,
    city TEXT,
    region TEXT,
    postal_code TEXT,
    country TEXT,
    default_ar_account_id TEXT,
    default_unapplied_account_id TEXT,
    default_dimensions_json TEXT NOT NULL DEFAULT '[]',
    status TEXT NOT NULL DEFAULT 'active',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (book_id, code),
    FOREIGN KEY (book_id) REFERENCES books(id),
    FOREIGN KEY (default_ar_account_id) REFERENCES accounts(id),
    FOREIGN KEY (default_unapplied_account_id) REFERENCES accounts(id)
);

CREATE TABLE IF NOT EXISTS vendors (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    code TEXT NOT NULL,
    name TEXT NOT NULL,
    email TEXT,
    tax_id TEXT,
    payment_terms TEXT,
    default_currency TEXT,
    address_line1 TEXT,
    address_line2 TEXT,
    city TEXT,
    region TEXT,
    postal_code TEXT,
    country TEXT,
    default_ap_account_id TEXT,
    default_unapplied_account_id TEXT,
    default_dimensions_json TEXT NOT NULL DEFAULT '[]',
    status TEXT NOT NULL DEFAULT 'active',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (book_id, code),
    FOREIGN KEY (book_id) REFERENCES books(id),
    FOREIGN KEY (default_ap_account_id) REFERENCES accounts(id),
    FOREIGN KEY (default_unapplied_account_id) REFERENCES accounts(id)
);

CREATE TABLE IF NOT EXISTS items (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    code TEXT NOT NULL,
    name TEXT NOT NULL,
    item_type TEXT NOT NULL,
    unit_of_measure TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    description TEXT,
    sales_account_id TEXT,
    purchase_account_id TEXT,
    inventory_account_id TEXT,
    cogs_account_id TEXT,
    inventory_item_id TEXT,
    sales_tax_code_id TEXT,
    purchase_tax_code_id TEXT,
    sales_unit_price TEXT,
    purchase_unit_cost TEXT,
    default_dimensions_json TEXT NOT NULL DEFAULT '[]',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (book_id, code),
    FOREIGN KEY (book_id) REFERENCES books(id),
    FOREIGN KEY (sales_account_id) REFERENCES accounts(id),
    FOREIGN KEY (purchase_account_id) REFERENCES accounts(id),
    FOREIGN KEY (inventory_account_id) REFERENCES accounts(id),
    FOREIGN KEY (cogs_account_id) REFERENCES accounts(id),
    FOREIGN KEY (inventory_item_id) REFERENCES inventory_items(id),
    FOREIGN KEY (sales_tax_code_id) REFERENCES tax_codes(id),
    FOREIGN KEY (purchase_tax_code_id) REFERENCES tax_codes(id)
);

CREATE TABLE IF NOT EXISTS invoices (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    customer_id TEXT NOT NULL,
    journal_entry_id TEXT,
    ar_account_id TEXT,
    invoice_number TEXT NOT NULL,
    issue_date TEXT NOT NULL,
    due_date TEXT NOT NULL,
    currency TEXT NOT NULL,
    amount_total TEXT NOT NULL,
    amount_due TEXT NOT NULL,
    status TEXT NOT NULL,
    description TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (book_id, invoice_number),
    FOREIGN KEY (book_id) REFERENCES books(id),
    FOREIGN KEY (customer_id) REFERENCES customers(id),
    FOREIGN KEY (journal_entry_id) REFERENCES journal_entries(id),
    FOREIGN KEY (ar_account_id) REFERENCES accounts(id)
);

CREATE TABLE IF NOT EXISTS bills (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    vendor_id TEXT NOT NULL,
    journal_entry_id TEXT,
    ap_account_id TEXT,
    purchase_receipt_ids_json TEXT NOT NULL DEFAULT '[]',
    bill_number TEXT NOT NULL,
    issue_date TEXT NOT NULL,
    due_date TEXT NOT NULL,
    currency TEXT NOT NULL,
    amount_total TEXT NOT NULL,
    amount_due TEXT NOT NULL,
    status TEXT NOT NULL,
    description TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (book_id, bill_number),
    FOREIGN KEY (book_id) REFERENCES books(id),
    FOREIGN KEY (vendor_id) REFERENCES vendors(id),
    FOREIGN KEY (journal_entry_id) REFERENCES journal_entries(id),
    FOREIGN KEY (ap_account_id) REFERENCES accounts(id)
);

CREATE TABLE IF NOT EXISTS purchase_receipts (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    vendor_id TEXT NOT NULL,
    journal_entry_id TEXT,
    accrual_account_id TEXT,
    linked_bill_id TEXT,
    purchase_receipt_number TEXT NOT NULL,
    receipt_date TEXT NOT NULL,
    currency TEXT NOT NULL,
    exchange_rate TEXT NOT NULL,
    amount_total TEXT NOT NULL,
    status TEXT NOT NULL,
    description TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (book_id, purchase_receipt_number),
    FOREIGN KEY (book_id) REFERENCES books(id),
    FOREIGN KEY (vendor_id) REFERENCES vendors(id),
    FOREIGN KEY (journal_entry_id) REFERENCES journal_entries(id),
    FOREIGN KEY (accrual_account_id) REFERENCES accounts(id),
    FOREIGN KEY (linked_bill_id) REFERENCES bills(id)
);

CREATE TABLE IF NOT EXISTS receipts (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    customer_id TEXT NOT NULL,
    journal_entry_id TEXT,
    ar_account_id TEXT,
    unapplied_account_id TEXT,
    receipt_number TEXT NOT NULL,
    receipt_date TEXT NOT NULL,
    currency TEXT NOT NULL,
    amount_total TEXT NOT NULL,
    unapplied_amount TEXT NOT NULL,
    status TEXT NOT NULL,
    deposit_account TEXT,
    description TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (book_id, receipt_number),
    FOREIGN KEY (book_id) REFERENCES books(id),
    FOREIGN KEY (customer_id) REFERENCES customers(id),
    FOREIGN KEY (journal_entry_id) REFERENCES journal_entries(id),
    FOREIGN KEY (ar_account_id) REFERENCES accounts(id),
    FOREIGN KEY (unapplied_account_id) REFERENCES accounts(id)
);

CREATE TABLE IF NOT EXISTS payments (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    vendor_id TEXT NOT NULL,
    journal_entry_id TEXT,
    ap_account_id TEXT,
    unapplied_account_id TEXT,
    payment_number TEXT NOT NULL,
    payment_date TEXT NOT NULL,
    currency TEXT NOT NULL,
    amount_total TEXT NOT NULL,
    unapplied_amount TEXT NOT NULL,
    status TEXT NOT NULL,
    funding_account TEXT,
    description TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (book_id, payment_number),
    FOREIGN KEY (book_id) REFERENCES books(id),
    FOREIGN KEY (vendor_id) REFERENCES vendors(id),
    FOREIGN KEY (journal_entry_id) REFERENCES journal_entries(id),
    FOREIGN KEY (ap_account_id) REFERENCES accounts(id),
    FOREIGN KEY (unapplied_account_id) REFERENCES accounts(id)
);

CREATE TABLE IF NOT EXISTS settlements (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    journal_entry_id TEXT NOT NULL,
    reversal_entry_id TEXT,
    replaces_settlement_id TEXT,
    replacement_settlement_id TEXT,
    bank_line_id TEXT,
    settlement_kind TEXT NOT NULL DEFAULT 'external_net',
    party_kind TEXT NOT NULL DEFAULT 'external_counterparty',
    party_name TEXT,
    currency TEXT NOT NULL,
    gross_amount TEXT NOT NULL,
    tax_amount TEXT NOT NULL DEFAULT '0.00',
    fee_amount TEXT NOT NULL DEFAULT '0.00',
    refund_amount TEXT NOT NULL DEFAULT '0.00',
    reserve_amount TEXT NOT NULL DEFAULT '0.00',
    net_amount TEXT NOT NULL,
    bank_account_id TEXT NOT NULL,
    gross_account_id TEXT NOT NULL,
    tax_account_id TEXT,
    fee_account_id TEXT,
    refund_account_id TEXT,
    reserve_account_id TEXT,
    dimensions_json TEXT NOT NULL DEFAULT '[]',
    status TEXT NOT NULL DEFAULT 'posted',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (book_id, journal_entry_id),
    FOREIGN KEY (book_id) REFERENCES books(id),
    FOREIGN KEY (journal_entry_id) REFERENCES journal_entries(id),
    FOREIGN KEY (reversal_entry_id) REFERENCES journal_entries(id),
    FOREIGN KEY (replaces_settlement_id) REFERENCES settlements(id),
    FOREIGN KEY (replacement_settlement_id) REFERENCES settlements(id),
    FOREIGN KEY (bank_line_id) REFERENCES bank_statement_lines(id),
    FOREIGN KEY (bank_account_id) REFERENCES accounts(id),
    FOREIGN KEY (gross_account_id) REFERENCES accounts(id),
    FOREIGN KEY (tax_account_id) REFERENCES accounts(id),
    FOREIGN KEY (fee_account_id) REFERENCES accounts(id),
    FOREIGN KEY (refund_account_id) REFERENCES accounts(id),
    FOREIGN KEY (reserve_account_id) REFERENCES accounts(id)
);

CREATE TABLE IF NOT EXISTS receipt_applications (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    receipt_id TEXT NOT NULL,
    invoice_id TEXT NOT NULL,
    journal_entry_id TEXT,
    amount_applied TEXT NOT NULL,
    applied_at TEXT NOT NULL,
    created_at TEXT NOT NULL,
    FOREIGN KEY (book_id) REFERENCES books(id),
    FOREIGN KEY (receipt_id) REFERENCES receipts(id),
    FOREIGN KEY (invoice_id) REFERENCES invoices(id),
    FOREIGN KEY (journal_entry_id) REFERENCES journal_entries(id)
);

CREATE TABLE IF NOT EXISTS sales_receipts (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    customer_id TEXT NOT NULL,
    journal_entry_id TEXT,
    cash_account_id TEXT,
    sales_receipt_number TEXT NOT NULL,
    sale_date TEXT NOT NULL,
    currency TEXT NOT NULL,
    amount_total TEXT NOT NULL,
    status TEXT NOT NULL,
    description TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (book_id, sales_receipt_number),
    FOREIGN KEY (book_id) REFERENCES books(id),
    FOREIGN KEY (customer_id) REFERENCES customers(id),
    FOREIGN KEY (journal_entry_id) REFERENCES journal_entries(id),
    FOREIGN KEY (cash_account_id) REFERENCES accounts(id)
);

CREATE TABLE IF NOT EXISTS customer_refunds (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    customer_id TEXT NOT NULL,
    journal_entry_id TEXT,
    funding_account_id TEXT,
    refund_account_id TEXT,
    refund_mode TEXT NOT NULL,
    customer_refund_number TEXT NOT NULL,
    refund_date TEXT NOT NULL,
    currency TEXT NOT NULL,
    amount_total TEXT NOT NULL,
    status TEXT NOT NULL,
    description TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (book_id, customer_refund_number),
    FOREIGN KEY (book_id) REFERENCES books(id),
    FOREIGN KEY (customer_id) REFERENCES customers(id),
    FOREIGN KEY (journal_entry_id) REFERENCES journal_entries(id),
    FOREIGN KEY (funding_account_id) REFERENCES accounts(id),
    FOREIGN KEY (refund_account_id) REFERENCES accounts(id)
);

CREATE TABLE IF NOT EXISTS payment_applications (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    payment_id TEXT NOT NULL,
    bill_id TEXT NOT NULL,
    journal_entry_id TEXT,
    amount_applied TEXT NOT NULL,
    applied_at TEXT NOT NULL,
    created_at TEXT NOT NULL,
    FOREIGN KEY (book_id) REFERENCES books(id),
    FOREIGN KEY (payment_id) REFERENCES payments(id),
    FOREIGN KEY (bill_id) REFERENCES bills(id),
    FOREIGN KEY (journal_entry_id) REFERENCES journal_entries(id)
);

CREATE TABLE IF NOT EXISTS expenses (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    vendor_id TEXT NOT NULL,
    journal_entry_id TEXT,
    funding_account_id TEXT,
    expense_number TEXT NOT NULL,
    expense_date TEXT NOT NULL,
    currency TEXT NOT NULL,
    amount_total TEXT NOT NULL,
    status TEXT NOT NULL,
    description TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (book_id, expense_number),
    FOREIGN KEY (book_id) REFERENCES books(id),
    FOREIGN KEY (vendor_id) REFERENCES vendors(id),
    FOREIGN KEY (journal_entry_id) REFERENCES journal_entries(id),
    FOREIGN KEY (funding_account_id) REFERENCES accounts(id)
);

CREATE TABLE IF NOT EXISTS vendor_refunds (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    vendor_id TEXT NOT NULL,
    journal_entry_id TEXT,
    funding_account_id TEXT,
    refund_account_id TEXT,
    refund_mode TEXT NOT NULL,
    vendor_refund_number TEXT NOT NULL,
    refund_date TEXT NOT NULL,
    currency TEXT NOT NULL,
    amount_total TEXT NOT NULL,
    status TEXT NOT NULL,
    description TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (book_id, vendor_refund_number),
    FOREIGN KEY (book_id) REFERENCES books(id),
    FOREIGN KEY (vendor_id) REFERENCES vendors(id),
    FOREIGN KEY (journal_entry_id) REFERENCES journal_entries(id),
    FOREIGN KEY (funding_account_id) REFERENCES accounts(id),
    FOREIGN KEY (refund_account_id) REFERENCES accounts(id)
);

CREATE TABLE IF NOT EXISTS document_source_lines (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    owner_kind TEXT NOT NULL,
    owner_id TEXT NOT NULL,
    journal_entry_id TEXT,
    line_no INTEGER NOT NULL,
    item_id TEXT,
    item_code TEXT,
    item_name TEXT,
    item_type TEXT,
    item_unit_of_measure TEXT,
    inventory_item_id TEXT,
    inventory_account_id TEXT,
    cogs_account_id TEXT,
    item_purchase_unit_cost TEXT,
    account_id TEXT NOT NULL,
    description TEXT,
    quantity TEXT,
    unit_price TEXT,
    amount_total TEXT NOT NULL,
    tax_code_id TEXT,
    tax_amount_override TEXT,
    tax_override_reason TEXT,
    tax_claimable_ratio TEXT,
    tax_detail_json TEXT,
    dimension_json TEXT,
    created_at TEXT NOT NULL,
    FOREIGN KEY (book_id) REFERENCES books(id),
    FOREIGN KEY (journal_entry_id) REFERENCES journal_entries(id),
    FOREIGN KEY (item_id) REFERENCES items(id),
    FOREIGN KEY (inventory_item_id) REFERENCES inventory_items(id),
    FOREIGN KEY (inventory_account_id) REFERENCES accounts(id),
    FOREIGN KEY (cogs_account_id) REFERENCES accounts(id),
    FOREIGN KEY (account_id) REFERENCES accounts(id)
);

CREATE TABLE IF NOT EXISTS inventory_items (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    sku TEXT NOT NULL,
    name TEXT NOT NULL,
    unit_of_measure TEXT NOT NULL,
    quantity_on_hand TEXT NOT NULL,
    unit_cost TEXT NOT NULL,
    on_hand_value TEXT NOT NULL,
    cost_method TEXT NOT NULL DEFAULT 'weighted_average',
    status TEXT NOT NULL DEFAULT 'active',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (book_id, sku),
    FOREIGN KEY (book_id) REFERENCES books(id)
);

CREATE TABLE IF NOT EXISTS inventory_adjustments (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    inventory_item_id TEXT NOT NULL,
    journal_entry_id TEXT,
    reversal_entry_id TEXT,
    adjustment_date TEXT NOT NULL,
    posting_date TEXT NOT NULL,
    movement_type TEXT NOT NULL DEFAULT 'adjust',
    quantity_delta TEXT NOT NULL,
    unit_cost TEXT NOT NULL,
    amount_total TEXT NOT NULL,
    reason TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'posted',
    FOREIGN KEY (book_id) REFERENCES books(id),
    FOREIGN KEY (inventory_item_id) REFERENCES inventory_items(id),
    FOREIGN KEY (journal_entry_id) REFERENCES journal_entries(id),
    FOREIGN KEY (reversal_entry_id) REFERENCES journal_entries(id)
);

CREATE TABLE IF NOT EXISTS employees (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    code TEXT NOT NULL,
    display_name TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    default_liability_account_id TEXT,
    notes TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (book_id, code),
    FOREIGN KEY (book_id) REFERENCES books(id),
    FOREIGN KEY (default_liability_account_id) REFERENCES accounts(id)
);

CREATE TABLE IF NOT EXISTS payroll_runs (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    journal_entry_id TEXT NOT NULL,
    reversal_entry_id TEXT,
    employee_id TEXT,
    employee_name TEXT NOT NULL,
    employee_code TEXT,
    payroll_batch_id TEXT,
    external_reference TEXT,
    pay_period_start TEXT NOT NULL,
    pay_period_end TEXT NOT NULL,
    pay_date TEXT NOT NULL,
    gross_pay TEXT NOT NULL,
    withholding_tax TEXT NOT NULL,
    employer_tax TEXT NOT NULL,
    net_pay TEXT NOT NULL,
    attachment_ids_json TEXT NOT NULL DEFAULT '[]',
    liability_breakdown_json TEXT NOT NULL DEFAULT '[]',
    status TEXT NOT NULL,
    description TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT,
    FOREIGN KEY (book_id) REFERENCES books(id),
    FOREIGN KEY (journal_entry_id) REFERENCES journal_entries(id),
    FOREIGN KEY (reversal_entry_id) REFERENCES journal_entries(id),
    FOREIGN KEY (employee_id) REFERENCES employees(id)
);

CREATE TABLE IF NOT EXISTS payroll_run_components (
    id TEXT PRIMARY KEY,
    payroll_run_id TEXT NOT NULL,
    book_id TEXT NOT NULL,
    component_kind TEXT NOT NULL,
    code TEXT,
    label TEXT,
    amount TEXT NOT NULL,
    expense_account_id TEXT,
    liability_account_id TEXT,
    quantity TEXT,
    rate TEXT,
    dimension_links_json TEXT NOT NULL DEFAULT '[]',
    tags_json TEXT NOT NULL DEFAULT '[]',
    metadata_json TEXT NOT NULL DEFAULT '{}',
    display_order INTEGER NOT NULL,
    created_at TEXT NOT NULL,
    FOREIGN KEY (payroll_run_id) REFERENCES payroll_runs(id) ON DELETE CASCADE,
    FOREIGN KEY (book_id) REFERENCES books(id),
    FOREIGN KEY (expense_account_id) REFERENCES accounts(id),
    FOREIGN KEY (liability_account_id) REFERENCES accounts(id)
);

CREATE TABLE IF NOT EXISTS fixed_assets (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    code TEXT NOT NULL,
    name TEXT NOT NULL,
    acquisition_date TEXT NOT NULL,
    in_service_date TEXT NOT NULL,
    cost TEXT NOT NULL,
    residual_value TEXT NOT NULL,
    useful_life_months INTEGER NOT NULL,
    depreciation_method TEXT NOT NULL,
    asset_account_id TEXT,
    accumulated_depreciation_account_id TEXT,
    depreciation_expense_account_id TEXT,
    acquisition_entry_id TEXT,
    accumulated_depreciation TEXT NOT NULL,
    status TEXT NOT NULL,
    disposed_at TEXT,
    disposal_type TEXT,
    disposal_entry_id TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (book_id, code),
    FOREIGN KEY (book_id) REFERENCES books(id),
    FOREIGN KEY (asset_account_id) REFERENCES accounts(id),
    FOREIGN KEY (accumulated_depreciation_account_id) REFERENCES accounts(id),
    FOREIGN KEY (depreciation_expense_account_id) REFERENCES accounts(id),
    FOREIGN KEY (acquisition_entry_id) REFERENCES journal_entries(id),
    FOREIGN KEY (disposal_entry_id) REFERENCES journal_entries(id)
);

CREATE TABLE IF NOT EXISTS fixed_asset_depreciation_runs (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    asset_id TEXT NOT NULL,
    journal_entry_id TEXT NOT NULL,
    reversal_entry_id TEXT,
    as_of TEXT NOT NULL,
    posting_date TEXT NOT NULL,
    months INTEGER NOT NULL,
    depreciation_amount TEXT NOT NULL,
    run_type TEXT NOT NULL DEFAULT 'depreciation',
    proceeds_amount TEXT NOT NULL DEFAULT '0.00',
    carrying_amount TEXT NOT NULL DEFAULT '0.00',
    gain_loss_amount TEXT NOT NULL DEFAULT '0.00',
    note TEXT,
    status TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (book_id) REFERENCES books(id),
    FOREIGN KEY (asset_id) REFERENCES fixed_assets(id),
    FOREIGN KEY (journal_entry_id) REFERENCES journal_entries(id),
    FOREIGN KEY (reversal_entry_id) REFERENCES journal_entries(id)
);

CREATE TABLE IF NOT EXISTS recognition_schedules (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    code TEXT NOT NULL,
    name TEXT NOT NULL,
    schedule_kind TEXT NOT NULL,
    recognition_method TEXT NOT NULL,
    cadence TEXT NOT NULL,
    interval_count INTEGER NOT NULL DEFAULT 1,
    start_date TEXT NOT NULL,
    period_count INTEGER NOT NULL,
    amount_total TEXT NOT NULL,
    recognized_amount TEXT NOT NULL DEFAULT '0.00',
    remaining_amount TEXT NOT NULL,
    debit_account_id TEXT NOT NULL,
    credit_account_id TEXT NOT NULL,
    dimension_json TEXT,
    description TEXT,
    source_document_kind TEXT,
    source_document_id TEXT,
    status TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (book_id, code),
    FOREIGN KEY (book_id) REFERENCES books(id),
    FOREIGN KEY (debit_account_id) REFERENCES accounts(id),
    FOREIGN KEY (credit_account_id) REFERENCES accounts(id)
);

CREATE TABLE IF NOT EXISTS recognition_schedule_lines (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    schedule_id TEXT NOT NULL,
    line_no INTEGER NOT NULL,
    recognition_date TEXT NOT NULL,
    amount_total TEXT NOT NULL,
    journal_entry_id TEXT,
    reversal_entry_id TEXT,
    status TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (schedule_id, line_no),
    FOREIGN KEY (book_id) REFERENCES books(id),
    FOREIGN KEY (schedule_id) REFERENCES recognition_schedules(id) ON DELETE CASCADE,
    FOREIGN KEY (journal_entry_id) REFERENCES journal_entries(id),
    FOREIGN KEY (reversal_entry_id) REFERENCES journal_entries(id)
);

CREATE TABLE IF NOT EXISTS tax_codes (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    code TEXT NOT NULL,
    name TEXT NOT NULL,
    rate TEXT NOT NULL,
    direction TEXT NOT NULL,
    tax_payable_account_id TEXT,
    tax_receivable_account_id TEXT,
    sales_rule_json TEXT NOT NULL DEFAULT '{"treatment":"out_of_scope","components":[]}',
    purchase_rule_json TEXT NOT NULL DEFAULT '{"treatment":"out_of_scope","components":[]}',
    status TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (book_id, code),
    FOREIGN KEY (book_id) REFERENCES books(id),
    FOREIGN KEY (tax_payable_account_id) REFERENCES accounts(id),
    FOREIGN KEY (tax_receivable_account_id) REFERENCES accounts(id)
);

CREATE TABLE IF NOT EXISTS bank_statement_lines (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    account_id TEXT NOT NULL,
    statement_date TEXT NOT NULL,
    amount TEXT NOT NULL,
    currency TEXT NOT NULL,
    description TEXT NOT NULL,
    source TEXT NOT NULL,
    reference TEXT,
    status TEXT NOT NULL,
    matched_entry_id TEXT,
    exception_kind TEXT,
    note TEXT,
    matched_at TEXT,
    reviewed_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (book_id) REFERENCES books(id),
    FOREIGN KEY (account_id) REFERENCES accounts(id),
    FOREIGN KEY (matched_entry_id) REFERENCES journal_entries(id)
);

CREATE TABLE IF NOT EXISTS bank_line_matches (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    bank_line_id TEXT NOT NULL,
    entry_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (book_id, bank_line_id, entry_id),
    FOREIGN KEY (book_id) REFERENCES books(id),
    FOREIGN KEY (bank_line_id) REFERENCES bank_statement_lines(id),
    FOREIGN KEY (entry_id) REFERENCES journal_entries(id)
);

CREATE TABLE IF NOT EXISTS bank_reconciliations (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    account_id TEXT NOT NULL,
    statement_date TEXT NOT NULL,
    status TEXT NOT NULL,
    matched_count INTEGER NOT NULL,
    unmatched_count INTEGER NOT NULL,
    reviewed_exception_count INTEGER NOT NULL DEFAULT 0,
    statement_ending_balance TEXT NOT NULL DEFAULT '0.00',
    ledger_balance TEXT NOT NULL DEFAULT '0.00',
    adjusted_statement_balance TEXT NOT NULL DEFAULT '0.00',
    difference TEXT NOT NULL,
    reviewed_exception_amount TEXT NOT NULL DEFAULT '0.00',
    note TEXT,
    created_at TEXT NOT NULL,
    completed_at TEXT,
    FOREIGN KEY (book_id) REFERENCES books(id),
    FOREIGN KEY (account_id) REFERENCES accounts(id)
);

CREATE TABLE IF NOT EXISTS journal_entries (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    entry_no TEXT,
    status TEXT NOT NULL,
    transaction_date TEXT NOT NULL,
    posting_date TEXT NOT NULL,
    policy_id TEXT,
    source_ref TEXT NOT NULL,
    source_type TEXT NOT NULL,
    document_number TEXT,
    description TEXT NOT NULL,
    reverses_entry_id TEXT,
    reversed_by_entry_id TEXT,
    request_id TEXT,
    agent_id TEXT,
    posted_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    CHECK (status IN ('draft', 'posted', 'reversed')),
    CHECK (posting_date >= transaction_date),
    UNIQUE (book_id, document_number),
    FOREIGN KEY (book_id) REFERENCES books(id),
    FOREIGN KEY (policy_id) REFERENCES book_policies(id)
);

CREATE TABLE IF NOT EXISTS journal_lines (
    id TEXT PRIMARY KEY,
    entry_id TEXT NOT NULL,
    line_no INTEGER NOT NULL,
    account_id TEXT NOT NULL,
    description TEXT,
    source_currency TEXT NOT NULL,
    exchange_rate TEXT NOT NULL,
    debit_source TEXT NOT NULL,
    credit_source TEXT NOT NULL,
    debit_functional TEXT NOT NULL,
    credit_functional TEXT NOT NULL,
    tax_code_id TEXT,
    tax_amount_override TEXT,
    tax_override_reason TEXT,
    tax_claimable_ratio TEXT,
    tax_detail_json TEXT,
    dimension_json TEXT,
    CHECK (trim(exchange_rate) = exchange_rate AND exchange_rate <> '' AND exchange_rate NOT GLOB '*[^0-9.]*' AND length(exchange_rate) - length(replace(exchange_rate, '.', '')) <= 1 AND substr(exchange_rate, 1, 1) <> '.' AND substr(exchange_rate, -1, 1) <> '.' AND (instr(exchange_rate, '.') = 0 OR length(exchange_rate) - instr(exchange_rate, '.') <= 12)),
    CHECK (trim(debit_source) = debit_source AND debit_source <> '' AND debit_source NOT GLOB '*[^0-9.]*' AND length(debit_source) - length(replace(debit_source, '.', '')) <= 1 AND substr(debit_source, 1, 1) <> '.' AND substr(debit_source, -1, 1) <> '.' AND (instr(debit_source, '.') = 0 OR length(debit_source) - instr(debit_source, '.') <= 6)),
    CHECK (trim(credit_source) = credit_source AND credit_source <> '' AND credit_source NOT GLOB '*[^0-9.]*' AND length(credit_source) - length(replace(credit_source, '.', '')) <= 1 AND substr(credit_source, 1, 1) <> '.' AND substr(credit_source, -1, 1) <> '.' AND (instr(credit_source, '.') = 0 OR length(credit_source) - instr(credit_source, '.') <= 6)),
    CHECK (trim(debit_functional) = debit_functional AND debit_functional <> '' AND debit_functional NOT GLOB '*[^0-9.]*' AND length(debit_functional) - length(replace(debit_functional, '.', '')) <= 1 AND substr(debit_functional, 1, 1) <> '.' AND substr(debit_functional, -1, 1) <> '.' AND (instr(debit_functional, '.') = 0 OR length(debit_functional) - instr(debit_functional, '.') <= 6)),
    CHECK (trim(credit_functional) = credit_functional AND credit_functional <> '' AND credit_functional NOT GLOB '*[^0-9.]*' AND length(credit_functional) - length(replace(credit_functional, '.', '')) <= 1 AND substr(credit_functional, 1, 1) <> '.' AND substr(credit_functional, -1, 1) <> '.' AND (instr(credit_functional, '.') = 0 OR length(credit_functional) - instr(credit_functional, '.') <= 6)),
    CHECK ((CASE WHEN instr(exchange_rate, '.') = 0 THEN CAST(exchange_rate AS INTEGER) * 1000000000000 ELSE CAST(substr(exchange_rate, 1, instr(exchange_rate, '.') - 1) AS INTEGER) * 1000000000000 + CAST(substr(substr(exchange_rate, instr(exchange_rate, '.') + 1) || '000000000000', 1, 12) AS INTEGER) END) > 0),
    CHECK (((CASE WHEN instr(debit_source, '.') = 0 THEN CAST(debit_source AS INTEGER) * 1000000 ELSE CAST(substr(debit_source, 1, instr(debit_source, '.') - 1) AS INTEGER) * 1000000 + CAST(substr(substr(debit_source, instr(debit_source, '.') + 1) || '000000', 1, 6) AS INTEGER) END) > 0 AND (CASE WHEN instr(credit_source, '.') = 0 THEN CAST(credit_source AS INTEGER) * 1000000 ELSE CAST(substr(credit_source, 1, instr(credit_source, '.') - 1) AS INTEGER) * 1000000 + CAST(substr(substr(credit_source, instr(credit_source, '.') + 1) || '000000', 1, 6) AS INTEGER) END) = 0) OR ((CASE WHEN instr(debit_source, '.') = 0 THEN CAST(debit_source AS INTEGER) * 1000000 ELSE CAST(substr(debit_source, 1, instr(debit_source, '.') - 1) AS INTEGER) * 1000000 + CAST(substr(substr(debit_source, instr(debit_source, '.') + 1) || '000000', 1, 6) AS INTEGER) END) = 0 AND (CASE WHEN instr(credit_source, '.') = 0 THEN CAST(credit_source AS INTEGER) * 1000000 ELSE CAST(substr(credit_source, 1, instr(credit_source, '.') - 1) AS INTEGER) * 1000000 + CAST(substr(substr(credit_source, instr(credit_source, '.') + 1) || '000000', 1, 6) AS INTEGER) END) > 0)),
    CHECK (NOT ((CASE WHEN instr(debit_functional, '.') = 0 THEN CAST(debit_functional AS INTEGER) * 1000000 ELSE CAST(substr(debit_functional, 1, instr(debit_functional, '.') - 1) AS INTEGER) * 1000000 + CAST(substr(substr(debit_functional, instr(debit_functional, '.') + 1) || '000000', 1, 6) AS INTEGER) END) > 0 AND (CASE WHEN instr(credit_functional, '.') = 0 THEN CAST(credit_functional AS INTEGER) * 1000000 ELSE CAST(substr(credit_functional, 1, instr(credit_functional, '.') - 1) AS INTEGER) * 1000000 + CAST(substr(substr(credit_functional, instr(credit_functional, '.') + 1) || '000000', 1, 6) AS INTEGER) END) > 0)),
    UNIQUE (entry_id, line_no),
    FOREIGN KEY (entry_id) REFERENCES journal_entries(id),
    FOREIGN KEY (account_id) REFERENCES accounts(id)
);

DROP TRIGGER IF EXISTS trg_journal_entries_require_balance_on_post;
CREATE TRIGGER IF NOT EXISTS trg_journal_entries_require_balance_on_post
BEFORE UPDATE OF status ON journal_entries
WHEN OLD.status = 'draft' AND NEW.status = 'posted'
BEGIN
    SELECT RAISE(ABORT, 'ENTRY_LINES_INSUFFICIENT')
    WHERE (SELECT COUNT(*) FROM journal_lines WHERE entry_id = NEW.id) < 2;
    SELECT RAISE(ABORT, 'ENTRY_NOT_BALANCED_FUNCTIONAL')
    WHERE (SELECT COALESCE(SUM((CASE WHEN instr(jl.debit_functional, '.') = 0 THEN CAST(jl.debit_functional AS INTEGER) * 1000000 ELSE CAST(substr(jl.debit_functional, 1, instr(jl.debit_functional, '.') - 1) AS INTEGER) * 1000000 + CAST(substr(substr(jl.debit_functional, instr(jl.debit_functional, '.') + 1) || '000000', 1, 6) AS INTEGER) END)), 0) FROM journal_lines jl WHERE jl.entry_id = NEW.id)
       <> (SELECT COALESCE(SUM((CASE WHEN instr(jl.credit_functional, '.') = 0 THEN CAST(jl.credit_functional AS INTEGER) * 1000000 ELSE CAST(substr(jl.credit_functional, 1, instr(jl.credit_functional, '.') - 1) AS INTEGER) * 1000000 + CAST(substr(substr(jl.credit_functional, instr(jl.credit_functional, '.') + 1) || '000000', 1, 6) AS INTEGER) END)), 0) FROM journal_lines jl WHERE jl.entry_id = NEW.id);
    SELECT RAISE(ABORT, 'ENTRY_NOT_BALANCED_SOURCE')
    WHERE EXISTS (
        SELECT 1 FROM journal_lines jl WHERE jl.entry_id = NEW.id
        GROUP BY jl.source_currency
        HAVING SUM((CASE WHEN instr(jl.debit_source, '.') = 0 THEN CAST(jl.debit_source AS INTEGER) * 1000000 ELSE CAST(substr(jl.debit_source, 1, instr(jl.debit_source, '.') - 1) AS INTEGER) * 1000000 + CAST(substr(substr(jl.debit_source, instr(jl.debit_source, '.') + 1) || '000000', 1, 6) AS INTEGER) END)) <> SUM((CASE WHEN instr(jl.credit_source, '.') = 0 THEN CAST(jl.credit_source AS INTEGER) * 1000000 ELSE CAST(substr(jl.credit_source, 1, instr(jl.credit_source, '.') - 1) AS INTEGER) * 1000000 + CAST(substr(substr(jl.credit_source, instr(jl.credit_source, '.') + 1) || '000000', 1, 6) AS INTEGER) END))
    );
END;

CREATE TRIGGER IF NOT EXISTS trg_journal_entries_block_delete_finalized
BEFORE DELETE ON journal_entries
WHEN OLD.status IN ('posted', 'reversed')
BEGIN
    SELECT RAISE(ABORT, 'JOURNAL_ENTRY_IMMUTABLE');
END;

CREATE TRIGGER IF NOT EXISTS trg_journal_entries_block_update_finalized
BEFORE UPDATE ON journal_entries
WHEN OLD.status IN ('posted', 'reversed')
BEGIN
    SELECT RAISE(ABORT, 'JOURNAL_ENTRY_IMMUTABLE')
    WHERE NOT (
        OLD.status = 'posted' AND NEW.status = 'reversed'
        AND NEW.id IS OLD.id
        AND NEW.book_id IS OLD.book_id
        AND NEW.entry_no IS OLD.entry_no
        AND NEW.transaction_date IS OLD.transaction_date
        AND NEW.posting_date IS OLD.posting_date
        AND NEW.policy_id IS OLD.policy_id
        AND NEW.source_ref IS OLD.source_ref
        AND NEW.source_type IS OLD.source_type
        AND NEW.document_number IS OLD.document_number
        AND NEW.description IS OLD.description
        AND NEW.reverses_entry_id IS OLD.reverses_entry_id
        AND NEW.request_id IS OLD.request_id
        AND NEW.agent_id IS OLD.agent_id
        AND NEW.posted_at IS OLD.posted_at
        AND NEW.created_at IS OLD.created_at
    );
END;

DROP TRIGGER IF EXISTS trg_journal_lines_block_update_finalized;
CREATE TRIGGER IF NOT EXISTS trg_journal_lines_block_update_finalized
BEFORE UPDATE ON journal_lines
WHEN EXISTS (SELECT 1 FROM journal_entries WHERE id = OLD.entry_id AND status IN ('posted', 'reversed'))
BEGIN
    SELECT RAISE(ABORT, 'JOURNAL_LINE_IMMUTABLE')
    WHERE NOT (
        NEW.id IS OLD.id
        AND NEW.entry_id IS OLD.entry_id
        AND NEW.line_no IS OLD.line_no
        AND NEW.account_id IS OLD.account_id
        AND NEW.description IS OLD.description
        AND NEW.source_currency IS OLD.source_currency
        AND NEW.exchange_rate IS OLD.exchange_rate
        AND NEW.debit_source IS OLD.debit_source
        AND NEW.credit_source IS OLD.credit_source
        AND NEW.debit_functional IS OLD.debit_functional
        AND NEW.credit_functional IS OLD.credit_functional
        AND NEW.dimension_json IS OLD.dimension_json
    );
END;

DROP TRIGGER IF EXISTS trg_journal_lines_block_delete_finalized;
CREATE TRIGGER IF NOT EXISTS trg_journal_lines_block_delete_finalized
BEFORE DELETE ON journal_lines
WHEN EXISTS (SELECT 1 FROM journal_entries WHERE id = OLD.entry_id AND status IN ('posted', 'reversed'))
BEGIN
    SELECT RAISE(ABORT, 'JOURNAL_LINE_IMMUTABLE');
END;

CREATE TABLE IF NOT EXISTS fiscal_years (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    start_date TEXT NOT NULL,
    end_date TEXT NOT NULL,
    created_at TEXT NOT NULL,
    FOREIGN KEY (book_id) REFERENCES books(id)
);

CREATE TABLE IF NOT EXISTS periods (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    fiscal_year_id TEXT NOT NULL,
    period_no INTEGER NOT NULL,
    start_date TEXT NOT NULL,
    end_date TEXT NOT NULL,
    status TEXT NOT NULL,
    closed_at TEXT,
    closed_by TEXT,
    last_request_id TEXT,
    last_agent_id TEXT,
    created_at TEXT NOT NULL,
    UNIQUE (book_id, fiscal_year_id, period_no),
    FOREIGN KEY (book_id) REFERENCES books(id),
    FOREIGN KEY (fiscal_year_id) REFERENCES fiscal_years(id)
);

CREATE TABLE IF NOT EXISTS close_runs (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    period_id TEXT NOT NULL,
    status TEXT NOT NULL,
    checklist_json TEXT NOT NULL,
    reason TEXT,
    signed_off_by TEXT,
    signed_off_at TEXT,
    created_at TEXT NOT NULL,
    FOREIGN KEY (book_id) REFERENCES books(id),
    FOREIGN KEY (period_id) REFERENCES periods(id)
);

CREATE TABLE IF NOT EXISTS fx_remeasurement_runs (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    as_of TEXT NOT NULL,
    status TEXT NOT NULL,
    rate_source TEXT,
    generated_entry_ids_json TEXT NOT NULL,
    details_json TEXT NOT NULL,
    created_at TEXT NOT NULL,
    FOREIGN KEY (book_id) REFERENCES books(id)
);

CREATE TABLE IF NOT EXISTS tax_posting_runs (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    as_of TEXT NOT NULL,
    posting_date TEXT NOT NULL,
    status TEXT NOT NULL,
    offset_account_id TEXT NOT NULL,
    generated_entry_ids_json TEXT NOT NULL,
    details_json TEXT NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE (book_id, as_of, posting_date),
    FOREIGN KEY (book_id) REFERENCES books(id),
    FOREIGN KEY (offset_account_id) REFERENCES accounts(id)
);

CREATE TABLE IF NOT EXISTS tax_returns (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    period_start TEXT NOT NULL,
    period_end TEXT NOT NULL,
    as_of TEXT NOT NULL,
    status TEXT NOT NULL,
    posting_date TEXT,
    filing_date TEXT,
    offset_account_id TEXT,
    tax_posting_run_id TEXT,
    settlement_status TEXT NOT NULL DEFAULT 'unsettled',
    settlement_entry_id TEXT,
    net_tax TEXT NOT NULL,
    details_json TEXT NOT NULL,
    adjustments_json TEXT NOT NULL DEFAULT '[]',
    generated_entry_ids_json TEXT NOT NULL DEFAULT '[]',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (book_id, period_start, period_end),
    FOREIGN KEY (book_id) REFERENCES books(id),
    FOREIGN KEY (offset_account_id) REFERENCES accounts(id),
    FOREIGN KEY (tax_posting_run_id) REFERENCES tax_posting_runs(id),
    FOREIGN KEY (settlement_entry_id) REFERENCES journal_entries(id)
);

CREATE TABLE IF NOT EXISTS document_sequences (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    doc_type TEXT NOT NULL,
    prefix TEXT,
    current_no INTEGER NOT NULL DEFAULT 0,
    gap_detection_enabled INTEGER NOT NULL DEFAULT 1,
    updated_at TEXT NOT NULL,
    UNIQUE (book_id, doc_type),
    FOREIGN KEY (book_id) REFERENCES books(id)
);

CREATE TABLE IF NOT EXISTS attachments (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    name TEXT NOT NULL DEFAULT '',
    uri TEXT NOT NULL,
    source_uri TEXT,
    sha256 TEXT NOT NULL,
    mime TEXT,
    size INTEGER,
    retention_status TEXT NOT NULL DEFAULT 'active',
    created_at TEXT NOT NULL,
    FOREIGN KEY (book_id) REFERENCES books(id)
);

CREATE TABLE IF NOT EXISTS document_links (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    entry_id TEXT NOT NULL,
    attachment_id TEXT,
    external_doc_id TEXT,
    source_ref TEXT NOT NULL,
    created_at TEXT NOT NULL,
    FOREIGN KEY (book_id) REFERENCES books(id),
    FOREIGN KEY (entry_id) REFERENCES journal_entries(id),
    FOREIGN KEY (attachment_id) REFERENCES attachments(id)
);

CREATE TABLE IF NOT EXISTS audit_log (
    id TEXT PRIMARY KEY,
    book_id TEXT,
    entity_type TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    action TEXT NOT NULL,
    before_json TEXT,
    after_json TEXT,
    request_id TEXT,
    agent_id TEXT,
    performed_by TEXT,
    performed_at TEXT NOT NULL
);

CREATE TRIGGER IF NOT EXISTS trg_audit_log_block_update
BEFORE UPDATE ON audit_log
BEGIN
    SELECT RAISE(ABORT, 'AUDIT_LOG_APPEND_ONLY');
END;

CREATE TRIGGER IF NOT EXISTS trg_audit_log_block_delete
BEFORE DELETE ON audit_log
BEGIN
    SELECT RAISE(ABORT, 'AUDIT_LOG_APPEND_ONLY');
END;

CREATE TABLE IF NOT EXISTS api_tokens (
    id TEXT PRIMARY KEY,
    label TEXT NOT NULL,
    token TEXT NOT NULL UNIQUE,
    principal_id TEXT NOT NULL,
    authority TEXT NOT NULL,
    scopes TEXT NOT NULL,
    status TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    last_used_at TEXT
);

CREATE TABLE IF NOT EXISTS approval_requests (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL,
    action TEXT NOT NULL,
    target_id TEXT NOT NULL,
    scope TEXT NOT NULL,
    payload_hash TEXT NOT NULL,
    status TEXT NOT NULL,
    reason TEXT,
    requested_by_principal_id TEXT NOT NULL,
    requested_by_agent_id TEXT NOT NULL,
    requested_at TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    approved_by_principal_id TEXT,
    approved_by_agent_id TEXT,
    approved_at TEXT,
    consumed_by_principal_id TEXT,
    consumed_by_agent_id TEXT,
    consumed_request_id TEXT,
    consumed_at TEXT,
    FOREIGN KEY (book_id) REFERENCES books(id)
);

CREATE TABLE IF NOT EXISTS approval_events (
    id TEXT PRIMARY KEY,
    approval_id TEXT NOT NULL,
    event_type TEXT NOT NULL,
    actor_principal_id TEXT NOT NULL,
    actor_agent_id TEXT,
    event_at TEXT NOT NULL,
    details_json TEXT,
    FOREIGN KEY (approval_id) REFERENCES approval_requests(id)
);

DROP TRIGGER IF EXISTS trg_approval_events_block_update;
CREATE TRIGGER IF NOT EXISTS trg_approval_events_block_update
BEFORE UPDATE ON approval_events
BEGIN
    SELECT RAISE(ABORT, 'APPROVAL_EVENTS_APPEND_ONLY');
END;

DROP TRIGGER IF EXISTS trg_approval_events_block_delete;
CREATE TRIGGER IF NOT EXISTS trg_approval_events_block_delete
BEFORE DELETE ON approval_events
BEGIN
    SELECT RAISE(ABORT, 'APPROVAL_EVENTS_APPEND_ONLY');
END;

CREATE TABLE IF NOT EXISTS approval_grants (
    id TEXT PRIMARY KEY,
    principal_id TEXT NOT NULL,
    scope TEXT NOT NULL,
    status TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (principal_id, scope)
);

CREATE TABLE IF NOT EXISTS approval_consumptions (
    id TEXT PRIMARY KEY,
    approval_id TEXT NOT NULL,
    book_id TEXT NOT NULL,
    action TEXT NOT NULL,
    target_id TEXT NOT NULL,
    request_id TEXT NOT NULL,
    consumed_at TEXT NOT NULL,
    UNIQUE (book_id, action, target_id, request_id),
    FOREIGN KEY (approval_id) REFERENCES approval_requests(id),
    FOREIGN KEY (book_id) REFERENCES books(id)
);

DROP TRIGGER IF EXISTS trg_approval_consumptions_block_update;
CREATE TRIGGER IF NOT EXISTS trg_approval_consumptions_block_update
BEFORE UPDATE ON approval_consumptions
BEGIN
    SELECT RAISE(ABORT, 'APPROVAL_CONSUMPTIONS_APPEND_ONLY');
END;

DROP TRIGGER IF EXISTS trg_approval_consumptions_block_delete;
CREATE TRIGGER IF NOT EXISTS trg_approval_consumptions_block_delete
BEFORE DELETE ON approval_consumptions
BEGIN
    SELECT RAISE(ABORT, 'APPROVAL_CONSUMPTIONS_APPEND_ONLY');
END;

DROP TRIGGER IF EXISTS trg_journal_entries_require_post_approval;
CREATE TRIGGER IF NOT EXISTS trg_journal_entries_require_post_approval
BEFORE UPDATE OF status ON journal_entries
WHEN OLD.status = 'draft' AND NEW.status = 'posted'
BEGIN
    SELECT RAISE(ABORT, 'PERIOD_NOT_CONFIGURED')
    WHERE NOT EXISTS (SELECT 1 FROM periods WHERE book_id = NEW.book_id);
    SELECT RAISE(ABORT, 'POSTING_DATE_OUTSIDE_PERIOD')
    WHERE NOT EXISTS (SELECT 1 FROM periods WHERE book_id = NEW.book_id AND start_date <= NEW.posting_date AND end_date >= NEW.posting_date);
    SELECT RAISE(ABORT, 'PERIOD_CLOSED')
    WHERE EXISTS (SELECT 1 FROM periods WHERE book_id = NEW.book_id AND start_date <= NEW.posting_date AND end_date >= NEW.posting_date AND status = 'closed');
    SELECT RAISE(ABORT, 'PERIOD_SOFT_CLOSED')
    WHERE EXISTS (SELECT 1 FROM periods WHERE book_id = NEW.book_id AND start_date <= NEW.posting_date AND end_date >= NEW.posting_date AND status = 'soft_closed');
    SELECT RAISE(ABORT, 'APPROVAL_REQUIRED_FOR_POST')
    WHERE NOT EXISTS (
        SELECT 1
        FROM approval_consumptions c
        JOIN approval_requests r ON r.id = c.approval_id
        WHERE c.book_id = NEW.book_id
          AND c.action = 'entry.post'
          AND c.target_id = NEW.id
          AND c.request_id = NEW.request_id
          AND r.book_id = NEW.book_id
          AND r.status = 'consumed'
          AND r.consumed_request_id = c.request_id
          AND (
              (r.action = 'entry.post' AND r.target_id = NEW.id)
              OR (r.action = 'entry.batch_post' AND instr(',' || r.target_id || ',', ',' || NEW.id || ',') > 0)
          )
    );
END;

DROP TRIGGER IF EXISTS trg_journal_entries_require_reverse_approval;
CREATE TRIGGER IF NOT EXISTS trg_journal_entries_require_reverse_approval
BEFORE UPDATE OF status, reversed_by_entry_id ON journal_entries
WHEN OLD.status = 'posted' AND NEW.status = 'reversed'
    AND OLD.source_type NOT IN ('invoice', 'credit_note', 'bill', 'receipt', 'receipt_application', 'payment', 'payment_application')
BEGIN
    SELECT RAISE(ABORT, 'APPROVAL_REQUIRED_FOR_REVERSE')
    WHERE NOT EXISTS (
        SELECT 1
        FROM journal_entries rev
        JOIN approval_consumptions c ON c.request_id = rev.request_id
        JOIN approval_requests r ON r.id = c.approval_id
        WHERE rev.id = NEW.reversed_by_entry_id
          AND c.book_id = NEW.book_id
          AND c.action = 'entry.reverse'
          AND c.target_id = NEW.id
          AND r.book_id = NEW.book_id
          AND r.action = 'entry.reverse'
          AND r.target_id = NEW.id
          AND r.status = 'consumed'
          AND r.consumed_request_id = c.request_id
    );
END;

DROP TRIGGER IF EXISTS trg_periods_require_governance_approval;
CREATE TRIGGER IF NOT EXISTS trg_periods_require_governance_approval
BEFORE UPDATE OF status ON periods
WHEN OLD.status IS NOT NEW.status
BEGIN
    SELECT RAISE(ABORT, 'APPROVAL_REQUIRED_FOR_PERIOD_GOVERNANCE')
    WHERE NOT EXISTS (
        SELECT 1
        FROM approval_consumptions c
        JOIN approval_requests r ON r.id = c.approval_id
        WHERE c.book_id = NEW.book_id
          AND c.target_id = NEW.id
          AND c.request_id = NEW.last_request_id
          AND r.book_id = NEW.book_id
          AND r.status = 'consumed'
          AND r.target_id = NEW.id
          AND r.consumed_request_id = c.request_id
          AND r.action = c.action
          AND c.action = (
              CASE
                  WHEN OLD.status = 'open' AND NEW.status = 'soft_closed' THEN 'period.soft_close'
                  WHEN OLD.status IN ('open', 'soft_closed') AND NEW.status = 'closed' THEN 'period.close'
                  WHEN OLD.status IN ('soft_closed', 'closed') AND NEW.status = 'open' THEN 'period.reopen'
              END
          )
    );
END;

CREATE TABLE IF NOT EXISTS idempotency_keys (
    id TEXT PRIMARY KEY,
    book_id TEXT,
    scope TEXT NOT NULL,
    idempotency_key TEXT NOT NULL,
    request_hash TEXT NOT NULL,
    status_code INTEGER NOT NULL,
    response_blob TEXT NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE (scope, idempotency_key)
);

CREATE INDEX IF NOT EXISTS idx_book_policies_effective ON book_policies (book_id, effective_from, effective_to);
CREATE INDEX IF NOT EXISTS idx_accounts_code ON accounts (book_id, code);
CREATE INDEX IF NOT EXISTS idx_dimensions_code ON dimensions (book_id, code, status);
CREATE INDEX IF NOT EXISTS idx_dimension_values_code ON dimension_values (book_id, dimension_id, code, status);
CREATE INDEX IF NOT EXISTS idx_recurring_templates_schedule ON recurring_templates (book_id, status, next_run_date, created_at, id);
CREATE INDEX IF NOT EXISTS idx_recurring_template_runs_template ON recurring_template_runs (book_id, template_id, occurrence_date, created_at);
CREATE INDEX IF NOT EXISTS idx_customers_code ON customers (book_id, code);
CREATE INDEX IF NOT EXISTS idx_vendors_code ON vendors (book_id, code);
-- The customer and vendor lists page in SQL; these indexes hold exactly the list's sort
-- expressions, so a page of a large book is read in order, without sorting the book.
CREATE INDEX IF NOT EXISTS idx_customers_list_name ON customers (book_id, LOWER(TRIM(COALESCE(CAST((name) AS TEXT), ''))), CAST((id) AS TEXT));
CREATE INDEX IF NOT EXISTS idx_customers_list_code ON customers (book_id, LOWER(TRIM(COALESCE(CAST((code) AS TEXT), ''))), CAST((id) AS TEXT));
CREATE INDEX IF NOT EXISTS idx_vendors_list_name ON vendors (book_id, LOWER(TRIM(COALESCE(CAST((name) AS TEXT), ''))), CAST((id) AS TEXT));
CREATE INDEX IF NOT EXISTS idx_vendors_list_code ON vendors (book_id, LOWER(TRIM(COALESCE(CAST((code) AS TEXT), ''))), CAST((id) AS TEXT));
-- The stock movement list pages in SQL by date, newest first, for a book or for one stock
-- record; these indexes hold its sort expressions, so a page is read in order.
CREATE INDEX IF NOT EXISTS idx_inventory_adjustments_list_date ON inventory_adjustments (book_id, LOWER(TRIM(COALESCE(CAST((adjustment_date) AS TEXT), ''))), CAST((id) AS TEXT));
CREATE INDEX IF NOT EXISTS idx_inventory_adjustments_item_list_date ON inventory_adjustments (book_id, inventory_item_id, LOWER(TRIM(COALESCE(CAST((adjustment_date) AS TEXT), ''))), CAST((id) AS TEXT));
-- The list's snapshot bound, so a first page counts the list from the index alone.
CREATE INDEX IF NOT EXISTS idx_inventory_adjustments_list_created ON inventory_adjustments (book_id, COALESCE(CASE WHEN lower((created_at)) GLOB 'now*' OR lower((created_at)) GLOB 'subsec*' THEN NULL ELSE strftime('%Y-%m-%dT%H:%M:%fZ', (created_at)) END, TRIM(COALESCE(CAST((created_at) AS TEXT), ''))), inventory_item_id);
-- The item linking a stock record, which every movement row of the list shows.
CREATE INDEX IF NOT EXISTS idx_items_inventory_item ON items (book_id, inventory_item_id);
-- Codes are unique within a book ignoring ASCII case; the check on every create and patch.
CREATE INDEX IF NOT EXISTS idx_customers_code_lower ON customers (book_id, lower(code));
CREATE INDEX IF NOT EXISTS idx_vendors_code_lower ON vendors (book_id, lower(code));
-- The look-alike name check of every create and patch keys every name of the book; this
-- index hands it the names without a visit to each row.
CREATE INDEX IF NOT EXISTS idx_customers_name ON customers (book_id, name);
CREATE INDEX IF NOT EXISTS idx_vendors_name ON vendors (book_id, name);
CREATE INDEX IF NOT EXISTS idx_invoices_due ON invoices (book_id, due_date, status);
CREATE INDEX IF NOT EXISTS idx_invoices_created_at_id ON invoices (book_id, created_at, id);
CREATE INDEX IF NOT EXISTS idx_bills_due ON bills (book_id, due_date, status);
CREATE INDEX IF NOT EXISTS idx_bills_created_at_id ON bills (book_id, created_at, id);
CREATE INDEX IF NOT EXISTS idx_purchase_receipts_receipt_date ON purchase_receipts (book_id, receipt_date, status);
CREATE INDEX IF NOT EXISTS idx_purchase_receipts_created_at_id ON purchase_receipts (book_id, created_at, id);
CREATE INDEX IF NOT EXISTS idx_purchase_receipts_linked_bill ON purchase_receipts (book_id, linked_bill_id, receipt_date, id);
CREATE INDEX IF NOT EXISTS idx_receipts_unapplied ON receipts (book_id, receipt_date, status);
CREATE INDEX IF NOT EXISTS idx_receipts_created_at_id ON receipts (book_id, created_at, id);
CREATE INDEX IF NOT EXISTS idx_payments_unapplied ON payments (book_id, payment_date, status);
CREATE INDEX IF NOT EXISTS idx_payments_created_at_id ON payments (book_id, created_at, id);
CREATE INDEX IF NOT EXISTS idx_settlements_book_created_at_id ON settlements (book_id, created_at, id);
CREATE INDEX IF NOT EXISTS idx_settlements_book_status_created_at_id ON settlements (book_id, status, created_at, id);
CREATE INDEX IF NOT EXISTS idx_settlements_bank_line ON settlements (book_id, bank_line_id, status);
CREATE INDEX IF NOT EXISTS idx_book_preset_applications_book_created_at_id ON book_preset_applications (book_id, created_at, id);
CREATE INDEX IF NOT EXISTS idx_customer_refunds_refund_date ON customer_refunds (book_id, refund_date, status);
CREATE INDEX IF NOT EXISTS idx_customer_refunds_created_at_id ON customer_refunds (book_id, created_at, id);
CREATE INDEX IF NOT EXISTS idx_vendor_refunds_refund_date ON vendor_refunds (book_id, refund_date, status);
CREATE INDEX IF NOT EXISTS idx_vendor_refunds_created_at_id ON vendor_refunds (book_id, created_at, id);
CREATE INDEX IF NOT EXISTS idx_receipt_applications_receipt ON receipt_applications (book_id, receipt_id, applied_at);
CREATE INDEX IF NOT EXISTS idx_payment_applications_payment ON payment_applications (book_id, payment_id, applied_at);
CREATE INDEX IF NOT EXISTS idx_inventory_items_sku ON inventory_items (book_id, sku, status);
CREATE INDEX IF NOT EXISTS idx_inventory_adjustments_item ON inventory_adjustments (book_id, inventory_item_id, adjustment_date);
CREATE INDEX IF NOT EXISTS idx_employees_code ON employees (book_id, code, status);
CREATE INDEX IF NOT EXISTS idx_employees_name ON employees (book_id, display_name, status);
CREATE INDEX IF NOT EXISTS idx_payroll_runs_pay_date ON payroll_runs (book_id, pay_date, employee_name);
CREATE INDEX IF NOT EXISTS idx_payroll_run_components_run ON payroll_run_components (payroll_run_id, display_order);
CREATE INDEX IF NOT EXISTS idx_payroll_run_components_book_kind ON payroll_run_components (book_id, component_kind, payroll_run_id);
CREATE INDEX IF NOT EXISTS idx_fixed_assets_code ON fixed_assets (book_id, code, status);
CREATE INDEX IF NOT EXISTS idx_fixed_asset_depreciation_runs_asset ON fixed_asset_depreciation_runs (book_id, asset_id, posting_date);
-- The asset event list pages in SQL by posting date, newest first, for a book or for one
-- asset; these indexes hold its sort expressions, so a page is read in order.
CREATE INDEX IF NOT EXISTS idx_fixed_asset_runs_list_posting ON fixed_asset_depreciation_runs (book_id, LOWER(TRIM(COALESCE(CAST((posting_date) AS TEXT), ''))), CAST((id) AS TEXT));
CREATE INDEX IF NOT EXISTS idx_fixed_asset_runs_asset_list_posting ON fixed_asset_depreciation_runs (book_id, asset_id, LOWER(TRIM(COALESCE(CAST((posting_date) AS TEXT), ''))), CAST((id) AS TEXT));
-- The latest posted event of an asset, which a reversal must name; it also holds what a
-- first page of the list counts (the asset and the creation time), so it counts from it alone.
CREATE INDEX IF NOT EXISTS idx_fixed_asset_runs_latest ON fixed_asset_depreciation_runs (book_id, asset_id, status, created_at, id);
CREATE INDEX IF NOT EXISTS idx_recognition_schedules_code ON recognition_schedules (book_id, code, status);
CREATE INDEX IF NOT EXISTS idx_recognition_schedules_status ON recognition_schedules (book_id, status, start_date, created_at);
CREATE INDEX IF NOT EXISTS idx_recognition_schedule_lines_schedule ON recognition_schedule_lines (book_id, schedule_id, line_no, recognition_date);
CREATE INDEX IF NOT EXISTS idx_recognition_schedule_lines_due ON recognition_schedule_lines (book_id, status, recognition_date, schedule_id);
CREATE INDEX IF NOT EXISTS idx_tax_codes_code ON tax_codes (book_id, code, status);
CREATE INDEX IF NOT EXISTS idx_bank_statement_lines_status ON bank_statement_lines (book_id, account_id, status, statement_date);
CREATE INDEX IF NOT EXISTS idx_bank_statement_lines_created_at_id ON bank_statement_lines (book_id, created_at, id);
CREATE INDEX IF NOT EXISTS idx_bank_line_matches_line ON bank_line_matches (book_id, bank_line_id, created_at, id);
CREATE INDEX IF NOT EXISTS idx_bank_line_matches_entry ON bank_line_matches (book_id, entry_id, bank_line_id);
CREATE INDEX IF NOT EXISTS idx_bank_reconciliations_account ON bank_reconciliations (book_id, account_id, statement_date);
CREATE INDEX IF NOT EXISTS idx_tax_posting_runs_book_as_of ON tax_posting_runs (book_id, as_of, posting_date);
CREATE INDEX IF NOT EXISTS idx_tax_returns_book_period ON tax_returns (book_id, period_start, period_end, created_at);
CREATE INDEX IF NOT EXISTS idx_journal_entries_status_date ON journal_entries (book_id, status, posting_date);
CREATE INDEX IF NOT EXISTS idx_journal_entries_created_at_id ON journal_entries (book_id, created_at, id);
CREATE INDEX IF NOT EXISTS idx_journal_entries_status_created_at_id ON journal_entries (book_id, status, created_at, id);
CREATE INDEX IF NOT EXISTS idx_journal_entries_doc_number ON journal_entries (book_id, document_number);
CREATE INDEX IF NOT EXISTS idx_journal_lines_account ON journal_lines (account_id, entry_id);
CREATE INDEX IF NOT EXISTS idx_periods_range ON periods (book_id, start_date, end_date);
CREATE INDEX IF NOT EXISTS idx_audit_log_book_time ON audit_log (book_id, performed_at);
CREATE INDEX IF NOT EXISTS idx_audit_log_book_time_id ON audit_log (book_id, performed_at, id);
CREATE INDEX IF NOT EXISTS idx_attachments_book_created_at_id ON attachments (book_id, created_at, id);
CREATE INDEX IF NOT EXISTS idx_approval_requests_book_status ON approval_requests (book_id, status, requested_at);
CREATE INDEX IF NOT EXISTS idx_approval_requests_scope ON approval_requests (scope, target_id, status);
CREATE INDEX IF NOT EXISTS idx_approval_events_approval_time ON approval_events (approval_id, event_at);
CREATE INDEX IF NOT EXISTS idx_approval_grants_principal_status ON approval_grants (principal_id, status);
CREATE INDEX IF NOT EXISTS idx_approval_consumptions_book_action_target ON approval_consumptions (book_id, action, target_id, request_id);
