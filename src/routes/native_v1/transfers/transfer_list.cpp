#include "routes/native_v1/transfers/transfer_list.h"

#include <string>
#include <vector>

#include "db/sql_text.h"
#include "error/api_error.h"
#include "routes/native_v1/bank_reconciliation/statement_line_records.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/transfers/journal_resource_list.h"
#include "text/unicode.h"

namespace corvane {

using nlohmann::json;

namespace transfer_list {

using Kind = SqlResourceFieldKind;

// A transfer entry's destination line `dl` (the debit) and source line `sl` (the credit),
// each on an account of the book. The journal's checks keep every stored amount a plain
// unsigned decimal with one positive side per line, so a positive amount is one holding a
// non-zero digit.
constexpr std::string_view kWellFormedJoins = R"SQL(JOIN journal_lines dl ON dl.entry_id = je.id AND dl.debit_source GLOB '*[1-9]*'
    JOIN accounts da ON da.id = dl.account_id AND da.book_id = je.book_id
    JOIN journal_lines sl ON sl.entry_id = je.id AND sl.credit_source GLOB '*[1-9]*'
    JOIN accounts sa ON sa.id = sl.account_id AND sa.book_id = je.book_id)SQL";

// No third line on an account of the book, both accounts statement accounts as stored, the
// amounts equal as written and one currency.
const std::vector<std::string>& well_formed_conditions() {
    static const std::vector<std::string> conditions{
        "je.source_type = 'transfer'",
        "je.status IN ('posted', 'reversed')",
        "NOT EXISTS (SELECT 1 FROM journal_lines x JOIN accounts xa ON xa.id = x.account_id AND xa.book_id = je.book_id "
        "WHERE x.entry_id = je.id AND x.id <> dl.id AND x.id <> sl.id)",
        "da.statement_account_kind <> 'none' AND sa.statement_account_kind <> 'none'",
        sql_stored_amount_digits("dl.debit_source") + " = " + sql_stored_amount_digits("sl.credit_source"),
        sql_trim_white_space("sl.source_currency") + " <> '' AND sl.source_currency = dl.source_currency",
    };
    return conditions;
}

std::string trimmed(std::string_view column) { return sql_trim_white_space(column); }

// Ordered with a NULL before every text, even a blank one, as the rule orders a null member.
std::string nullable_order(std::string_view column) {
    return "CASE WHEN " + std::string(column) + " IS NULL THEN NULL ELSE char(1) || " + trimmed(column) + " END";
}

// The sort keys in the order a refused sort_by names them, then the other members a filter
// may name.
const SqlResourceListSpec& spec() {
    static const std::string transaction_date = trimmed("je.transaction_date");
    static const std::string display_number = sql_entry_display_number();
    static const std::string from_label = sql_account_label("sa");
    static const std::string to_label = sql_account_label("da");
    // The stored text, as the item shows it: the ledger keeps it at the book's scale.
    static const std::string amount = "dl.debit_source";
    static const std::string status = trimmed("je.status");
    static const std::string source_ref = trimmed("je.source_ref");
    static const std::string from_code = trimmed("sa.code");
    static const std::string to_code = trimmed("da.code");
    static const std::string document_number = trimmed("je.document_number");
    static const std::string document_number_order = nullable_order("je.document_number");
    static const std::string entry_no = trimmed("je.entry_no");
    static const std::string entry_no_order = nullable_order("je.entry_no");
    static const std::string description = trimmed("je.description");
    static const std::string currency = trimmed("sl.source_currency");
    static const std::string from_name = trimmed("sa.name");
    static const std::string to_name = trimmed("da.name");
    static const std::string reversed_by = trimmed("je.reversed_by_entry_id");
    static const std::string posted_at = trimmed("je.posted_at");
    static const SqlResourceListSpec list{
        "je.created_at",
        "je.id",
        "posting_date",
        {
            {"transfer_date", transaction_date, Kind::text, true},
            // Bare, so that the kind's order index serves it; a book holding a posting date
            // of another shape than YYYY-MM-DD runs the rule.
            {"posting_date", "je.posting_date", Kind::text, true},
            {"display_number", display_number, Kind::text, true},
            {"from_account_label", from_label, Kind::text, true},
            {"to_account_label", to_label, Kind::text, true},
            {"amount", amount, Kind::number, true},
            {"status", status, Kind::text, true},
            {"source_ref", source_ref, Kind::text, true},
            {"from_account_code", from_code, Kind::text, true},
            {"to_account_code", to_code, Kind::text, true},
            {"document_number", document_number, Kind::text, true, document_number_order},
            {"entry_no", entry_no, Kind::text, true, entry_no_order},
            {"created_at", "je.created_at", Kind::timestamp, true},
            {"id", "je.id", Kind::text, false},
            {"journal_entry_id", "je.id", Kind::text, false},
            {"book_id", "je.book_id", Kind::text, false},
            {"description", description, Kind::text, false},
            {"source_currency", currency, Kind::text, false},
            {"from_account_id", "sl.account_id", Kind::text, false},
            {"from_account_name", from_name, Kind::text, false},
            {"from_statement_account_kind", "sa.statement_account_kind", Kind::text, false},
            {"to_account_id", "dl.account_id", Kind::text, false},
            {"to_account_name", to_name, Kind::text, false},
            {"to_statement_account_kind", "da.statement_account_kind", Kind::text, false},
            {"reversed_by_entry_id", reversed_by, Kind::text, false},
            {"posted_at", posted_at, Kind::text, false},
        },
        {"je.id"},  // searches run the rule
        true,
    };
    return list;
}

constexpr std::string_view kTransferEntries =
    "(je.source_type = 'transfer' OR (je.source_type = 'professional_gl_rebuild' AND "
    "lower(COALESCE(je.source_ref, '')) LIKE '%:transfer:%'))";

// Entries of a rebuilt ledger may read as transfers: only the rule reads their references.
constexpr std::string_view kRebuiltLedgerEntry = "source_type = 'professional_gl_rebuild'";
constexpr std::string_view kRebuiltLedgerIndex = "idx_journal_entries_rebuilt_ledger";

// The five members of one side's account.
void add_side(json& item, const std::string& side, const JournalResourceLineProjection& line) {
    item[side + "_account_id"] = line.account_id;
    item[side + "_account_code"] = line.account_code;
    item[side + "_account_name"] = line.account_name;
    item[side + "_account_label"] = code_name_label(line.account_code, line.account_name);
    item[side + "_statement_account_kind"] = line.statement_account_kind;
}

}  // namespace transfer_list

json transfer_list_item_from_lines(const std::vector<JournalResourceLineProjection>& rows) {
    const JournalResourceLineProjection* source = nullptr;
    const JournalResourceLineProjection* destination = nullptr;
    Decimal source_credit, destination_debit;
    for (const JournalResourceLineProjection& row : rows) {
        const Decimal debit = decimal_from_text(row.debit_source, "transfer debit_source");
        const Decimal credit = decimal_from_text(row.credit_source, "transfer credit_source");
        if (debit.signum() > 0) {
            if (destination || !credit.is_zero())
                throw ApiError::internal("transfer entry must contain exactly one debit destination line");
            destination = &row;
            destination_debit = debit;
        } else if (credit.signum() > 0) {
            if (source) throw ApiError::internal("transfer entry must contain exactly one credit source line");
            source = &row;
            source_credit = credit;
        }
    }
    if (!source) throw ApiError::internal("transfer source line is missing");
    if (!destination) throw ApiError::internal("transfer destination line is missing");
    if (source->statement_account_kind == "none" || destination->statement_account_kind == "none")
        throw ApiError::internal("transfer lines must point to statement accounts");
    if (source_credit != destination_debit || source_credit.signum() <= 0)
        throw ApiError::internal("transfer lines must carry the same positive amount");
    if (trim_white_space(source->source_currency).empty() || source->source_currency != destination->source_currency)
        throw ApiError::internal("transfer lines must share one source currency");

    json item = journal_resource_list_item(rows.front(), "transfer_date");
    // The stored text, as the journal wrote it at the book's scale.
    item["amount"] = destination->debit_source;
    item["source_currency"] = source->source_currency;
    transfer_list::add_side(item, "from", *source);
    transfer_list::add_side(item, "to", *destination);
    return item;
}

std::vector<JournalResourceLineProjection> list_transfer_line_projections(db::Connection& conn,
                                                                          std::string_view book_id,
                                                                          const std::optional<std::string>& account_id) {
    return list_journal_resource_line_projections(conn, book_id, account_id, transfer_list::kTransferEntries);
}

std::vector<json> build_transfer_list_items(std::vector<JournalResourceLineProjection> rows) {
    return build_journal_resource_list_items(std::move(rows), &transfer_list_item_from_lines);
}

const JournalResourceListKind& transfer_list_kind() {
    static const JournalResourceListKind kind{transfer_list::kTransferEntries,
                                              "transfer",
                                              "idx_journal_entries_transfer_list",
                                              transfer_list::kWellFormedJoins,
                                              transfer_list::well_formed_conditions(),
                                              transfer_list::spec(),
                                              transfer_list::kRebuiltLedgerEntry,
                                              transfer_list::kRebuiltLedgerIndex,
                                              &transfer_list_item_from_lines};
    return kind;
}

}  // namespace corvane
