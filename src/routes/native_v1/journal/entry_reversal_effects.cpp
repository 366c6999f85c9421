/*
 * Decides whether an entry may be reversed outside the workflow that made it, and carries a
 * reversal's consequences over to credit notes and posting runs. A constant table ties each source
 * type to its refusal and to the table where the owning record is found. The guard,
 * ensure_generic_reverse_allowed, only reads; reverse_entry_with_source_effects does not call it,
 * so a caller that wants the guard runs it first. For a reversal entry the guard follows the chain
 * back to the first entry and judges by that one's source.
 */
#include "routes/native_v1/journal/entry_reversal_effects.h"

#include "error/api_error.h"
#include "routes/native_v1/journal/entry_reversal.h"
#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/posted_documents/document_credit_notes.h"
#include "routes/native_v1/posting_runs/posting_runs.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "text/unicode.h"

namespace corvane {

using nlohmann::json;

namespace {

// One source type that has its own way of correction. The views point at string literals, so
// copies and pointers stay valid for the whole run; code and message are sent as the conflict
// error.
struct WorkflowSource {
    std::string_view source_type;
    std::string_view code;
    std::string_view message;
    // The record that owns the entry; empty for a workflow whose owner cannot be looked up.
    std::string_view owner_table;
    // The column that holds the entry's id. It is "id" where the entry is its own owner and
    // "disposal_entry_id" for a disposed asset, whose table is not named after the event.
    std::string_view owner_column;
};

// A type listed here is refused by the generic reverse as long as its owner row is found.
// "reversal" and "credit_note" are left out on purpose of the lookup: the first is judged by the
// start of its chain, the second by the document its reference names. Source types must stay
// unique, since the first match wins, while codes may repeat, as both fixed asset rows do.
constexpr WorkflowSource kWorkflowSources[] = {
    {"bill", "ENTRY_REVERSE_USE_BILL_WORKFLOW",
     "posted bill entries must be corrected from the bill workflow instead of generic entry reverse", "bills",
     "journal_entry_id"},
    {"invoice", "ENTRY_REVERSE_USE_INVOICE_WORKFLOW",
     "posted invoice entries must be corrected from the invoice workflow instead of generic entry reverse",
     "invoices", "journal_entry_id"},
    {"expense", "ENTRY_REVERSE_USE_EXPENSE_WORKFLOW",
     "posted expense entries must be corrected from the expense workflow instead of generic entry reverse",
     "expenses", "journal_entry_id"},
    {"receipt", "ENTRY_REVERSE_USE_RECEIPT_WORKFLOW",
     "posted receipt entries must be corrected from the receipt workflow instead of generic entry reverse",
     "receipts", "journal_entry_id"},
    {"payment", "ENTRY_REVERSE_USE_PAYMENT_WORKFLOW",
     "posted payment entries must be corrected from the payment workflow instead of generic entry reverse",
     "payments", "journal_entry_id"},
    {"payroll", "ENTRY_REVERSE_USE_PAYROLL_WORKFLOW",
     "posted payroll entries must be corrected from the payroll workflow instead of generic entry reverse",
     "payroll_runs", "journal_entry_id"},
    // Transfers and bank deposits live on the entry itself: such an entry always has its owner.
    {"transfer", "ENTRY_REVERSE_USE_TRANSFER_WORKFLOW",
     "posted transfer entries must be corrected from the transfer workflow instead of generic entry reverse",
     "journal_entries", "id"},
    {"bank_deposit", "ENTRY_REVERSE_USE_BANK_DEPOSIT_WORKFLOW",
     "posted bank deposit entries must be corrected from the bank deposit workflow instead of generic entry reverse",
     "journal_entries", "id"},
    {"settlement", "ENTRY_REVERSE_USE_SETTLEMENT_WORKFLOW",
     "posted settlement entries must be corrected from the settlement workflow instead of generic entry reverse",
     "settlements", "journal_entry_id"},
    {"sales_receipt", "ENTRY_REVERSE_USE_SALES_RECEIPT_WORKFLOW",
     "posted sales receipt entries must be corrected from the sales receipt workflow instead of generic entry "
     "reverse",
     "sales_receipts", "journal_entry_id"},
    {"vendor_refund", "ENTRY_REVERSE_USE_VENDOR_REFUND_WORKFLOW",
     "posted vendor refund entries must be corrected from the vendor refund workflow instead of generic entry "
     "reverse",
     "vendor_refunds", "journal_entry_id"},
    {"customer_refund", "ENTRY_REVERSE_USE_CUSTOMER_REFUND_WORKFLOW",
     "posted customer refund entries must be corrected from the customer refund workflow instead of generic entry "
     "reverse",
     "customer_refunds", "journal_entry_id"},
    {"purchase_receipt", "ENTRY_REVERSE_USE_PURCHASE_RECEIPT_WORKFLOW",
     "posted purchase receipt entries must be corrected from the purchase receipt workflow instead of generic entry "
     "reverse",
     "purchase_receipts", "journal_entry_id"},
    {"receipt_application", "ENTRY_REVERSE_USE_RECEIPT_UNAPPLY",
     "receipt application entries must be corrected from the receipt unapply workflow instead of generic entry "
     "reverse",
     "receipt_applications", "journal_entry_id"},
    {"payment_application", "ENTRY_REVERSE_USE_PAYMENT_UNAPPLY",
     "payment application entries must be corrected from the payment unapply workflow instead of generic entry "
     "reverse",
     "payment_applications", "journal_entry_id"},
    {"inventory_adjustment", "ENTRY_REVERSE_USE_INVENTORY_WORKFLOW",
     "inventory movements must be corrected from the inventory activity workflow instead of generic entry reverse",
     "inventory_adjustments", "journal_entry_id"},
    {"fixed_asset_depreciation", "ENTRY_REVERSE_USE_FIXED_ASSET_WORKFLOW",
     "fixed asset events must be corrected from the fixed asset workflow instead of generic entry reverse",
     "fixed_asset_depreciation_runs", "journal_entry_id"},
    {"fixed_asset_disposal", "ENTRY_REVERSE_USE_FIXED_ASSET_WORKFLOW",
     "fixed asset events must be corrected from the fixed asset workflow instead of generic entry reverse",
     "fixed_assets", "disposal_entry_id"},
    {"recognition_schedule", "ENTRY_REVERSE_USE_RECOGNITION_SCHEDULE_WORKFLOW",
     "recognition schedule entries must be corrected from the recognition schedule workflow instead of generic "
     "entry reverse",
     "recognition_schedule_lines", "journal_entry_id"},
};

// The text must match exactly, without trimming or case folding. The result points into the
// constant table, and null means that the type has no workflow of its own.
const WorkflowSource* find_workflow_source(std::string_view source_type) {
    for (const WorkflowSource& source : kWorkflowSources)
        if (source.source_type == source_type) return &source;
    return nullptr;
}

// Undetermined without a source or an owner table.
OwnerPresence owner_presence(db::Connection& conn, std::string_view book_id, std::string_view entry_id,
                             const WorkflowSource* source) {
    // Kept apart from "no", because ensure_generic_reverse_allowed lets an entry pass on a
    // definite "no" but not on this answer.
    if (!source || source->owner_table.empty()) return OwnerPresence::undetermined;
    // Both names are constants of the table above, never request input.
    const std::string sql = "SELECT 1 FROM " + quote_sql_identifier(source->owner_table) + " WHERE book_id = ?1 AND " +
                            quote_sql_identifier(source->owner_column) + " = ?2 LIMIT 1";
    try {
        auto& select = conn.cached(sql);
        select.bind(1, book_id);
        select.bind(2, entry_id);
        // Only the existence of a row counts. For "fixed_asset_disposal" the question is whether a
        // row of fixed_assets in this book has the entry's id in disposal_entry_id.
        const bool found = select.step();
        select.reset();
        return found ? OwnerPresence::yes : OwnerPresence::no;
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

// The entry a reversal entry reversed: its id, source type and source reference.
struct ReversedEntry {
    std::string id;
    std::string source_type;
    // Read for a credit note, where it names the kind of document the note belongs to.
    std::string source_ref;
};

// Goes back a single step. Both entries must belong to the book, so the result is empty when the
// entry reverses nothing, when it is not in the book, and when its original is in another one.
std::optional<ReversedEntry> reversed_entry_of(db::Connection& conn, std::string_view book_id,
                                               std::string_view reversal_id) {
    try {
        auto& select = conn.cached(R"SQL(
            SELECT original.id, original.source_type, original.source_ref
            FROM journal_entries reversal
            JOIN journal_entries original ON original.id = reversal.reverses_entry_id AND original.book_id = ?2
            WHERE reversal.id = ?1 AND reversal.book_id = ?2)SQL");
        select.bind(1, reversal_id);
        select.bind(2, book_id);
        std::optional<ReversedEntry> found;
        if (select.step()) found = ReversedEntry{select.column_text(0), select.column_text(1), select.column_text(2)};
        select.reset();
        return found;
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

// The entry at the start of a reversal entry's chain (reversals of reversals followed back),
// or none when the chain leads out of the book.
std::optional<ReversedEntry> chain_origin(db::Connection& conn, std::string_view book_id,
                                          std::string_view reversal_id) {
    // An owned copy, since each round replaces it with an id taken from a result that ends with
    // that round.
    std::string current(reversal_id);
    // A chain is as long as the reversals of reversals made before; the bound only guards a loop.
    for (int depth = 0; depth < 64; ++depth) {
        // If R2 reverses R1 and R1 reverses the bill entry B, the first round from R2 finds R1,
        // itself a reversal, and the second finds B, which is returned.
        std::optional<ReversedEntry> original = reversed_entry_of(conn, book_id, current);
        if (!original) return std::nullopt;
        if (trim_unicode_view(original->source_type) != "reversal") return original;
        current = original->id;
    }
    // Reached after 64 steps back that all met reversals; the caller sees the same empty result as
    // for a chain that breaks off.
    return std::nullopt;
}

// The workflow that owns the effect a reversal entry undid. Reversing that reversal would
// bring the effect back outside the workflow (a void invoice's receivable, a cancelled
// receipt's deposit, stock value without stock), so it goes to that workflow: the one of
// the first entry of the chain, and for a credit note the workflow of its document.
const WorkflowSource* workflow_of_reversed_effect(const ReversedEntry& origin) {
    // Trimmed here because the table lookup compares exactly.
    const std::string_view type = trim_unicode_view(origin.source_type);
    if (type == "credit_note") {
        constexpr std::string_view kPrefix = "credit-note:";
        std::string_view rest = origin.source_ref;
        if (!rest.starts_with(kPrefix)) return nullptr;
        rest.remove_prefix(kPrefix.size());
        // The kind is the part up to the next colon: "credit-note:invoice:42" leaves "invoice:42",
        // then "invoice", which finds the invoice workflow. Without a second colon the whole rest
        // is taken, as find then gives npos. An empty or unlisted kind finds no workflow.
        return find_workflow_source(trim_unicode_view(rest.substr(0, rest.find(':'))));
    }
    return find_workflow_source(type);
}

}  // namespace

// The status is returned rather than filtered on, so a caller can tell an entry that does not
// exist in the book from one that is not posted.
std::optional<EntrySourceDescriptor> load_entry_source_descriptor(db::Connection& conn, std::string_view book_id,
                                                                  std::string_view entry_id) {
    try {
        auto& select = conn.cached("SELECT status, source_type FROM journal_entries WHERE id = ?1 AND book_id = ?2");
        select.bind(1, entry_id);
        select.bind(2, book_id);
        std::optional<EntrySourceDescriptor> descriptor;
        if (select.step()) descriptor = EntrySourceDescriptor{select.column_text(0), select.column_text(1)};
        select.reset();
        return descriptor;
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

// Judges by the type alone and does not look for the owner. It can therefore give a message for an
// entry that ensure_generic_reverse_allowed lets through because its owner row is gone.
std::optional<ReverseBlockMessage> generic_entry_reverse_block_message(std::string_view source_type) {
    const WorkflowSource* source = find_workflow_source(source_type);
    if (!source) return std::nullopt;
    return ReverseBlockMessage{source->code, source->message};
}

// A type outside the table gives undetermined, not "no", and runs no query.
OwnerPresence source_entry_owner_exists(db::Connection& conn, std::string_view book_id, std::string_view entry_id,
                                        std::string_view source_type) {
    return owner_presence(conn, book_id, entry_id, find_workflow_source(source_type));
}

// Returning means only that no workflow claims the entry; the scope, the status and the dates are
// still checked by reverse_entry.
void ensure_generic_reverse_allowed(db::Connection& conn, std::string_view book_id, std::string_view entry_id) {
    const std::optional<EntrySourceDescriptor> descriptor = load_entry_source_descriptor(conn, book_id, entry_id);
    // An unknown or unposted entry is not refused here: reverse_entry answers it with
    // "REVERSAL_NOT_ALLOWED".
    if (!descriptor || descriptor->status != "posted") return;
    // A reversal has no row in the table, so the lookup further down would let it pass; what
    // matters is the effect it undid.
    if (descriptor->source_type == "reversal") {
        const std::optional<ReversedEntry> origin = chain_origin(conn, book_id, entry_id);
        // Without a known origin there is no workflow to send the caller to.
        if (!origin) return;
        // Whoever owns the effect now, the old entries of a replaced document included.
        if (const WorkflowSource* owner = workflow_of_reversed_effect(*origin))
            throw ApiError::conflict(std::string(owner->code), std::string(owner->message));
        // A reversed run stays reversed: its entry coming back would post its amounts twice.
        if (const PostingRunKind* run = posting_run_kind_for_source_type(trim_unicode_view(origin->source_type)))
            throw ApiError::conflict(std::string(run->reversal_reversed_code),
                                     std::string(run->reversal_reversed_message));
        // The chain starts at an entry that belongs neither to a workflow nor to a posting run, so
        // its reversal may itself be reversed.
        return;
    }
    const WorkflowSource* source = find_workflow_source(descriptor->source_type);
    if (!source) return;
    // Only an owner shown to be absent opens the generic way. A "bill" entry whose id is in no row
    // of bills for this book can be reversed here, while a found or undetermined owner leads to
    // the conflict.
    if (owner_presence(conn, book_id, entry_id, source) == OwnerPresence::no) return;
    throw ApiError::conflict(std::string(source->code), std::string(source->message));
}

JournalEntry reverse_entry_with_source_effects(db::Connection& conn, std::string_view book_id,
                                               std::string_view entry_id, const json& payload,
                                               const HeaderList& headers) {
    // Loaded before the reversal, so the checks and the effects below work from the entry as it
    // stood while still posted.
    const JournalEntry target = get_entry_from_conn(conn, book_id, entry_id);
    const json* type = payload_field(target, "source_type");
    // A source type that is missing or not a text becomes empty, which is not "credit_note" and so
    // takes the posting run path. The trimmed view is copied into a string of its own.
    const std::string source_type(
        type != nullptr && type->is_string() ? trim_unicode_view(type->get_ref<const std::string&>()) : "");
    // What a note left with the party goes back with it, if the party still holds it.
    if (source_type == "credit_note") ensure_credit_note_reversible(conn, book_id, target);
    // Comes after the credit note check, so a refused note has had nothing written for it, and
    // before the effects, which need the finished reversal entry.
    JournalEntry reversal = reverse_entry(conn, book_id, entry_id, payload, headers);
    apply_reversal_source_effect(conn, book_id, source_type, target, reversal, headers);
    return reversal;
}

// Expects the reversal to be posted already and source_type to be trimmed, as the comparison is
// exact. A credit note takes its own path and returns, so it never reaches the marking of runs.
void apply_reversal_source_effect(db::Connection& conn, std::string_view book_id, std::string_view source_type,
                                  const JournalEntry& target, const JournalEntry& reversal,
                                  const HeaderList& headers) {
    if (source_type == "credit_note") {
        reverse_credit_note_source_effect(conn, book_id, target, reversal, headers);
        return;
    }
    // A run whose entry is reversed is marked reversed, so its tax or remeasurement is due again.
    const std::optional<std::string> entry_id = posted_entry_id(target);
    // Called for every type other than a credit note; the type and the entry id are passed on
    // together to pick out the run. Without an entry id there is nothing to mark.
    if (entry_id) mark_posting_run_reversed(conn, book_id, source_type, *entry_id, headers);
}

Decimal load_entry_account_functional_total(db::Connection& conn, std::string_view entry_id,
                                            std::string_view account_id, std::string_view column) {
    // A column name cannot be bound as a parameter, so the argument only picks between two fixed
    // statements and is never put into the SQL text. Another name is a mistake in the calling
    // code, hence the internal error.
    std::string_view sql;
    if (column == "debit_functional")
        sql = "SELECT debit_functional FROM journal_lines WHERE entry_id = ?1 AND account_id = ?2";
    else if (column == "credit_functional")
        sql = "SELECT credit_functional FROM journal_lines WHERE entry_id = ?1 AND account_id = ?2";
    else
        throw ApiError::internal("unsupported entry account total column");
    // Summed as decimals here and not with SUM, because SQLite would add fractional texts as
    // binary floating point.
    Decimal total;
    try {
        auto& select = conn.cached(sql);
        select.bind(1, entry_id);
        select.bind(2, account_id);
        while (select.step()) total += decimal_from_text(select.column_text(0), column);
        select.reset();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    // Functional amounts are stored at the book's scale: their sum is exact.
    return total;
}

}  // namespace corvane
