/*
 * Defines the bank deposit list for the shared journal resource list code. The shape of a deposit
 * is stated twice: as SQL joins and conditions over an entry's lines, and as checks in the
 * function that folds an entry's rows into a JSON item. The SQL field expressions likewise rebuild
 * values that the item shows, such as the account label and the source summary. A change on one
 * side therefore needs the matching change on the other.
 */
#include "routes/native_v1/bank_deposits/bank_deposit_list.h"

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

namespace bank_deposit_list {

using Kind = SqlResourceFieldKind;

// A deposit entry's bank line `bl` (its one debit) on an account of the book. The
// journal's checks keep every stored amount a plain unsigned decimal with one positive
// side per line, so every other line on an account of the book is a source line.
constexpr std::string_view kWellFormedJoins = R"SQL(JOIN journal_lines bl ON bl.entry_id = je.id AND bl.debit_source GLOB '*[1-9]*'
    JOIN accounts ba ON ba.id = bl.account_id AND ba.book_id = je.book_id)SQL";

// The source lines of the deposit whose bank line is `bl`, on accounts `xa` of the book.
constexpr std::string_view kSourceLines =
    "journal_lines x JOIN accounts xa ON xa.id = x.account_id AND xa.book_id = je.book_id "
    "WHERE x.entry_id = je.id AND x.id <> bl.id";

// One debit, on a bank account as stored; at least one source line, none on a statement
// account or in another currency; the sources totalling the bank line exactly.
const std::vector<std::string>& well_formed_conditions() {
    // The conditions use the aliases je, bl and ba, so they work only together with
    // kWellFormedJoins. The pattern '*[1-9]*' finds a positive amount without converting it:
    // "0.50" holds a digit other than zero and matches, "0.00" does not. The join picks a debit
    // line as bl, and the first NOT EXISTS then rejects an entry with a second debit.
    const std::string sources(kSourceLines);
    static const std::vector<std::string> conditions{
        "je.source_type = 'bank_deposit'",
        "je.status IN ('posted', 'reversed')",
        "ba.statement_account_kind = 'bank_asset'",
        sql_trim_white_space("bl.source_currency") + " <> ''",
        "NOT EXISTS (SELECT 1 FROM " + sources + " AND x.debit_source GLOB '*[1-9]*')",
        "NOT EXISTS (SELECT 1 FROM " + sources +
            " AND (xa.statement_account_kind <> 'none' OR x.source_currency <> bl.source_currency))",
        sql_stored_amounts_total("x.credit_source", "FROM " + sources, "bl.debit_source"),
    };
    return conditions;
}

std::string trimmed(std::string_view column) { return sql_trim_white_space(column); }

// Marks a present text with a leading char(1), so a blank document number still differs from an
// empty string and from NULL, which stays NULL. The prefix is the same for each text, so "A1"
// still sorts before "B1".
std::string nullable_order(std::string_view column) {
    return "CASE WHEN " + std::string(column) + " IS NULL THEN NULL ELSE char(1) || " + trimmed(column) + " END";
}

// The first source line's label, and " + {n - 1} more" after it when there are n of two or more.
std::string source_summary() {
    // With three source lines the result is the label of the lowest line_no followed by " + 2
    // more". With one line the second part is an empty string rather than NULL, since joining NULL
    // with || would make the whole summary NULL.
    const std::string sources(kSourceLines);
    return "((SELECT " + sql_account_label("xa") + " FROM " + sources + " ORDER BY x.line_no LIMIT 1) || "
           "(SELECT CASE WHEN COUNT(*) > 1 THEN ' + ' || (COUNT(*) - 1) || ' more' ELSE '' END FROM " +
           sources + "))";
}

// The sort keys in the order a refused sort_by names them, then the other members a filter
// may name.
const SqlResourceListSpec& spec() {
    // These expressions are static like the list built from them, so they live as long as it does
    // even where the list only refers to them. They must be declared before the list, whose
    // initialiser reads them.
    static const std::string deposit_date = trimmed("je.transaction_date");
    static const std::string display_number = sql_entry_display_number();
    static const std::string bank_label = sql_account_label("ba");
    static const std::string summary = source_summary();
    // The stored text, as the item shows it: the ledger keeps it at the book's scale.
    static const std::string amount = "bl.debit_source";
    static const std::string status = trimmed("je.status");
    static const std::string source_ref = trimmed("je.source_ref");
    static const std::string document_number = trimmed("je.document_number");
    // A separate expression for ordering; the trimmed one above remains the field's value, without
    // the char(1) mark. The entry_no pair below works the same way.
    static const std::string document_number_order = nullable_order("je.document_number");
    static const std::string entry_no = trimmed("je.entry_no");
    static const std::string entry_no_order = nullable_order("je.entry_no");
    static const std::string description = trimmed("je.description");
    static const std::string currency = trimmed("bl.source_currency");
    static const std::string bank_code = trimmed("ba.code");
    static const std::string bank_name = trimmed("ba.name");
    static const std::string reversed_by = trimmed("je.reversed_by_entry_id");
    static const std::string posted_at = trimmed("je.posted_at");
    // Several names can read one column: id and journal_entry_id are both je.id. The two dates
    // differ, though: deposit_date is the entry's transaction date and posting_date its posting
    // date.
    static const SqlResourceListSpec list{
        "je.created_at",
        "je.id",
        "posting_date",
        {
            {"deposit_date", deposit_date, Kind::text, true},
            // Bare, so that the kind's order index serves it; a book holding a posting date
            // of another shape than YYYY-MM-DD runs the rule.
            {"posting_date", "je.posting_date", Kind::text, true},
            {"display_number", display_number, Kind::text, true},
            {"bank_account_label", bank_label, Kind::text, true},
            {"source_summary", summary, Kind::text, true},
            {"amount", amount, Kind::number, true},
            {"status", status, Kind::text, true},
            {"source_ref", source_ref, Kind::text, true},
            {"document_number", document_number, Kind::text, true, document_number_order},
            {"entry_no", entry_no, Kind::text, true, entry_no_order},
            {"created_at", "je.created_at", Kind::timestamp, true},
            {"id", "je.id", Kind::text, false},
            {"journal_entry_id", "je.id", Kind::text, false},
            {"book_id", "je.book_id", Kind::text, false},
            {"description", description, Kind::text, false},
            {"source_currency", currency, Kind::text, false},
            {"bank_account_id", "bl.account_id", Kind::text, false},
            {"bank_account_code", bank_code, Kind::text, false},
            {"bank_account_name", bank_name, Kind::text, false},
            {"bank_statement_account_kind", "ba.statement_account_kind", Kind::text, false},
            {"reversed_by_entry_id", reversed_by, Kind::text, false},
            {"posted_at", posted_at, Kind::text, false},
        },
        {"je.id"},  // searches run the rule
        true,
    };
    return list;
}

// Shared by the line projections and the list kind, so both start from the same entries. It
// selects by source type alone; whether an entry has the shape of a deposit is decided by the
// conditions or by the item function.
constexpr std::string_view kDepositEntries = "je.source_type = 'bank_deposit'";

}  // namespace bank_deposit_list

// Expects all the rows of a single entry and works in two passes. The first finds the bank line
// and collects the source lines, the second checks the sources against the bank line and builds
// their JSON. The second pass has to wait because a source line may come before the bank line
// whose currency it must share.
json bank_deposit_list_item_from_lines(const std::vector<JournalResourceLineProjection>& rows) {
    const JournalResourceLineProjection* bank = nullptr;
    Decimal amount;
    std::vector<const JournalResourceLineProjection*> sources;
    for (const JournalResourceLineProjection& row : rows) {
        // Both amounts are read before the line is classified, so an unreadable credit fails the
        // entry even on a debit line.
        const Decimal debit = decimal_from_text(row.debit_source, "bank deposit debit_source");
        const Decimal credit = decimal_from_text(row.credit_source, "bank deposit credit_source");
        if (debit.signum() > 0) {
            // Refuses a second debit line, and also a line that carries both a debit and a credit.
            if (bank || !credit.is_zero())
                throw ApiError::internal("bank deposit entry must contain exactly one debit bank-account line");
            bank = &row;
            amount = debit;
        } else if (credit.signum() > 0) {
            // A line with no positive side reaches neither branch, so it is not listed as a source
            // and takes no line number.
            sources.push_back(&row);
        }
    }
    // An empty `rows` ends here too, so rows.front() further down has a row to return.
    if (!bank) throw ApiError::internal("bank deposit bank account line is missing");
    if (bank->statement_account_kind != "bank_asset")
        throw ApiError::internal("bank deposit bank line must point to a bank statement account");
    if (sources.empty()) throw ApiError::internal("bank deposit entry must contain at least one source line");
    if (trim_white_space(bank->source_currency).empty())
        throw ApiError::internal("bank deposit bank line currency is missing");

    json lines = json::array();
    std::vector<std::string> labels;
    Decimal total;
    // Source lines are numbered afresh from 2, with 1 left for the bank line. Three sources become
    // 2, 3 and 4 whatever line numbers the journal stored.
    int position = 2;
    for (const JournalResourceLineProjection* source : sources) {
        if (source->statement_account_kind != "none")
            throw ApiError::internal("bank deposit source lines must not point to statement accounts");
        const Decimal credit = decimal_from_text(source->credit_source, "bank deposit credit_source");
        // The stored texts are compared untrimmed, as in the SQL condition, so "USD" and "USD "
        // count as different currencies.
        if (source->source_currency != bank->source_currency)
            throw ApiError::internal("bank deposit lines must share one source currency");
        labels.push_back(code_name_label(source->account_code, source->account_name));
        total += credit;
        lines.push_back({{"line_no", position++},
                         {"account_id", source->account_id},
                         {"account_code", source->account_code},
                         {"account_name", source->account_name},
                         {"account_label", labels.back()},
                         {"amount", source->credit_source},
                         {"description", source->line_description ? json(*source->line_description) : json(nullptr)}});
    }
    // The sum is compared as exact decimals, without a tolerance: sources of 70.00 and 30.00 match
    // a bank line of 100.00, while 70.00 and 29.99 fail the entry.
    if (total != amount)
        throw ApiError::internal("bank deposit source lines must total the bank-account amount");

    // The members that belong to the entry are taken from its first row, since the rows share one
    // entry. Those of the bank line are set below from `bank`, which need not be the first row.
    json item = journal_resource_list_item(rows.front(), "deposit_date");
    // The stored texts, as the journal wrote them at the book's scale.
    item["amount"] = bank->debit_source;
    item["source_currency"] = bank->source_currency;
    item["bank_account_id"] = bank->account_id;
    item["bank_account_code"] = bank->account_code;
    item["bank_account_name"] = bank->account_name;
    item["bank_account_label"] = code_name_label(bank->account_code, bank->account_name);
    item["bank_statement_account_kind"] = bank->statement_account_kind;
    // There is at least one label here, because an entry without sources was refused above. Two
    // sources give the first label and " + 1 more"; the text must agree with source_summary(),
    // which sorts and filters by it.
    item["source_summary"] = labels.size() == 1
                                 ? labels.front()
                                 : labels.front() + " + " + std::to_string(labels.size() - 1) + " more";
    item["lines"] = std::move(lines);
    return item;
}

std::vector<JournalResourceLineProjection> list_bank_deposit_line_projections(
    db::Connection& conn, std::string_view book_id, const std::optional<std::string>& account_id) {
    // The rows are not checked for the shape of a deposit here; that happens when
    // build_bank_deposit_list_items folds them.
    return list_journal_resource_line_projections(conn, book_id, account_id, bank_deposit_list::kDepositEntries);
}

std::vector<json> build_bank_deposit_list_items(std::vector<JournalResourceLineProjection> rows) {
    return build_journal_resource_list_items(std::move(rows), &bank_deposit_list_item_from_lines);
}

const JournalResourceListKind& bank_deposit_list_kind() {
    // The members are given by position, so their order must follow the struct's. The item
    // function is the one build_bank_deposit_list_items uses, so a deposit gets the same JSON by
    // either route. The kind is built on the first call, and the returned reference stays valid
    // afterwards.
    static const JournalResourceListKind kind{bank_deposit_list::kDepositEntries,
                                              "bank_deposit",
                                              "idx_journal_entries_bank_deposit_list",
                                              bank_deposit_list::kWellFormedJoins,
                                              bank_deposit_list::well_formed_conditions(),
                                              bank_deposit_list::spec(),
                                              {},
                                              {},
                                              &bank_deposit_list_item_from_lines};
    return kind;
}

}  // namespace corvane
