/*
 * Decides which statement role and which control role an account may carry, keeps the default
 * account of each control role, and turns account rows into records and JSON. The statement role
 * is resolved first, because an account that has one may not have a control role as well. The same
 * resolvers serve requested and stored values: they throw on a role that does not fit, and the
 * code that reads accounts turns that refusal into "none".
 */
#include "routes/native_v1/chart_of_accounts/account_records.h"

#include <algorithm>
#include <array>
#include <vector>

#include "error/api_error.h"
#include "routes/native_v1/customers_vendors/counterparty_name_key.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "state/cash_flow_totals.h"
#include "text/ascii.h"

namespace corvane {

using nlohmann::json;

namespace {

// The result is compared with lower-case word lists, so " Credit_Card " matches "credit_card".
// Hyphens and underscores stay as they are, which is why the lists hold both spellings.
std::string lowered_category(std::string_view report_category) {
    return ascii_lower(trim_white_space(report_category));
}

// The field comes first here and the message last, while validation_failed takes the message
// first.
ApiError role_refused(std::string_view field, std::string_view code, std::string_view message) {
    return ApiError::validation(std::string(field), std::string(code), std::string(message));
}

}  // namespace

// Looks at the category alone. Type and normal balance are left to the caller, so a liability with
// a cash category also gives true.
bool is_cash_account(std::string_view report_category) {
    return std::ranges::find(kCashCategoryWords, lowered_category(report_category)) != kCashCategoryWords.end();
}

bool is_credit_card_statement_report_category(std::string_view report_category) {
    static constexpr std::array<std::string_view, 6> kCardWords{"credit_card",     "credit-card",
                                                                "card_liability",  "card-liability",
                                                                "credit_card_liability", "credit-card-liability"};
    return std::ranges::find(kCardWords, lowered_category(report_category)) != kCardWords.end();
}

// A requested word wins over the inference from type and category, but either way a role other
// than "none" must pass the checks at the end. A requested bank_asset on a liability account is
// therefore refused, not corrected.
std::string resolve_statement_account_kind(const std::optional<std::string>& requested, std::string_view type,
                                           std::string_view normal_balance, std::string_view report_category) {
    std::string kind;
    if (auto text = folded_choice(requested)) {
        if (*text == "none") {
            // An explicit "none" skips the inference, so an asset with a cash category can be kept
            // without a statement role.
            kind = "none";
        } else if (*text == "bank_asset" || *text == "bank-asset" || *text == "bank asset") {
            kind = "bank_asset";
        } else if (*text == "credit_card" || *text == "credit-card" || *text == "credit_card_liability" ||
                   *text == "credit-card-liability" || *text == "credit card liability") {
            kind = "credit_card_liability";
        } else {
            // An unknown word is an error of its own and does not fall back to the inference.
            throw validation_failed("statement_account_kind must be none, bank_asset, or credit_card_liability",
                                    "statement_account_kind");
        }
    } else if (type == "asset" && is_cash_account(report_category)) {
        // The normal balance is left to the check below, so a credit cash asset is refused
        // rather than silently given no role.
        kind = "bank_asset";
    } else if (type == "liability" && normal_balance == "credit" &&
               is_credit_card_statement_report_category(report_category)) {
        // Here the normal balance is part of the condition: a liability with a card category but a
        // debit balance falls through to "none" without an error.
        kind = "credit_card_liability";
    } else {
        return "none";
    }

    // For an inferred bank_asset only the normal balance can still fail, since type and category
    // were tested above. For a requested one all three are open.
    if (kind == "bank_asset" &&
        !(type == "asset" && normal_balance == "debit" && is_cash_account(report_category))) {
        throw role_refused("statement_account_kind", "STATEMENT_ACCOUNT_KIND_INVALID",
                           "bank_asset requires an asset account with a cash or bank report category");
    }
    if (kind == "credit_card_liability") {
        const std::string category = lowered_category(report_category);
        // A request may also place the card role on a plain current liability, which the inference
        // never does. With category "current_liability", no request gives "none", while a
        // requested "credit_card" gives credit_card_liability.
        const bool fits = category == "current_liability" || category == "current-liability" ||
                          is_credit_card_statement_report_category(report_category);
        if (!(type == "liability" && normal_balance == "credit" && fits)) {
            throw role_refused("statement_account_kind", "STATEMENT_ACCOUNT_KIND_INVALID",
                               "credit_card_liability requires a liability account with a current-liability or "
                               "credit-card report category");
        }
    }
    return kind;
}

// A missing or non-string stored kind counts as not given, so the role is then inferred from the
// other members.
std::string account_statement_account_kind(const json& account) {
    std::optional<std::string> stored;
    if (auto it = account.find("statement_account_kind"); it != account.end() && it->is_string())
        stored = it->get<std::string>();
    try {
        return resolve_statement_account_kind(stored, string_member_or(account, "type"),
                                              string_member_or(account, "normal_balance"),
                                              string_member_or(account, "report_category"));
    } catch (const ApiError&) {
        // A stored role that no longer fits the account must not make the account unreadable, so
        // it counts as no role.
        return "none";
    }
}

bool is_statement_account(const json& account) { return account_statement_account_kind(account) != "none"; }

// Either the code or the name is enough, and the first matching line wins: code "2000" with the
// name "Accounts Receivable" gives receivables, because that name is tested before the code of
// payables.
std::string inferred_control_account_kind(std::string_view code, std::string_view name) {
    const std::string code_key = ascii_lower(trim_white_space(code));
    const std::string name_key = normalize_counterparty_name_key(name);
    if (code_key == "1100" || name_key == "accounts receivable") return "receivables";
    if (code_key == "2000" || name_key == "accounts payable") return "payables";
    if (code_key == "2050" || name_key == "customer deposits") return "customer_deposits";
    if (code_key == "1305" || name_key == "vendor advances") return "vendor_advances";
    return "none";
}

// Expects statement_kind already resolved by resolve_statement_account_kind. The order of the two
// calls matters, because the answer for the control role depends on it.
std::string resolve_control_account_kind(const std::optional<std::string>& requested, std::string_view type,
                                         std::string_view normal_balance, std::string_view statement_kind,
                                         std::string_view code, std::string_view name) {
    std::string kind;
    if (auto text = folded_choice(requested)) {
        if (*text == "none") {
            // The way to opt out of the inference: an account coded "1100" with an explicit "none"
            // gets no control role.
            kind = "none";
        } else if (*text == "receivables" || *text == "ar" || *text == "accounts_receivable" ||
                   *text == "accounts-receivable") {
            kind = "receivables";
        } else if (*text == "payables" || *text == "ap" || *text == "accounts_payable" ||
                   *text == "accounts-payable") {
            kind = "payables";
        } else if (*text == "customer_deposits" || *text == "customer-deposits" || *text == "deposits") {
            kind = "customer_deposits";
        } else if (*text == "vendor_advances" || *text == "vendor-advances" || *text == "advances") {
            kind = "vendor_advances";
        } else {
            throw validation_failed(
                "control_account_kind must be none, receivables, payables, customer_deposits, or vendor_advances",
                "control_account_kind");
        }
    } else {
        // An inferred kind meets the same checks as a requested one. A liability coded "1100" with
        // no request is inferred as receivables and then refused for its type.
        kind = inferred_control_account_kind(code, name);
    }

    // This also hits inferred kinds: a credit-card account coded "2000" is refused as payables
    // unless the request says "none".
    if (statement_kind != "none") {
        if (kind != "none")
            throw role_refused("control_account_kind", "CONTROL_ACCOUNT_KIND_INVALID",
                               "statement accounts cannot also be configured as control accounts");
        return kind;
    }
    // Type and normal balance must both fit, so a liability with a debit normal balance cannot
    // take either role.
    if ((kind == "payables" || kind == "customer_deposits") && !(type == "liability" && normal_balance == "credit"))
        throw role_refused("control_account_kind", "CONTROL_ACCOUNT_KIND_INVALID",
                           "payables and customer deposits require a liability account with credit normal balance");
    if ((kind == "receivables" || kind == "vendor_advances") && !(type == "asset" && normal_balance == "debit"))
        throw role_refused("control_account_kind", "CONTROL_ACCOUNT_KIND_INVALID",
                           "receivables and vendor advances require an asset account with debit normal balance");
    return kind;
}

// The first account of a kind in a book becomes its default without being asked. Later ones do so
// only on request, or when no other account holds the flag.
bool should_mark_default_control_account(db::Connection& conn, std::string_view book_id,
                                         std::string_view control_kind, bool requested_default,
                                         const std::optional<std::string>& excluded_account_id) {
    if (control_kind == "none") return false;
    if (requested_default) return true;
    try {
        // excluded_account_id keeps an account's own flag from counting as another default. The IS
        // NULL test is needed because a comparison with NULL is never true in SQL: without it, a
        // call with no exclusion would find no default at all.
        auto& other_default = conn.cached(R"(
            SELECT id FROM accounts
            WHERE book_id = ?1 AND control_account_kind = ?2 AND is_default_control_account = 1
              AND (?3 IS NULL OR id <> ?3)
            LIMIT 1)");
        other_default.bind_all(book_id, control_kind, excluded_account_id);
        return !other_default.step();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

// The account must already be stored under control_kind when this runs. Otherwise the update below
// clears the flag on the accounts of that kind and does not reach the one meant to receive it.
void assign_default_control_account(db::Connection& conn, std::string_view book_id, std::string_view control_kind,
                                    const std::optional<std::string>& account_id) {
    try {
        if (control_kind == "none") {
            if (!account_id) return;
            // Without a kind there is no group to update, so only the named account loses its
            // flag.
            auto& clear = conn.cached(
                "UPDATE accounts SET is_default_control_account = 0 WHERE book_id = ?1 AND id = ?2");
            clear.bind_all(book_id, *account_id).run();
            return;
        }
        // One statement sets the new default and clears the former ones, so the group never shows
        // two defaults in between. With no account id, the comparison with NULL takes the ELSE
        // branch and every account of the kind is cleared.
        auto& assign = conn.cached(R"(
            UPDATE accounts
            SET is_default_control_account = CASE WHEN id = ?3 THEN 1 ELSE 0 END
            WHERE book_id = ?1 AND control_account_kind = ?2)");
        assign.bind_all(book_id, control_kind, account_id).run();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

namespace {

// A position in this array is the slot number used by the reader. Slots are looked up by name, so
// the order is free, but the declared size has to follow the number of names.
constexpr std::array<std::string_view, 16> kAccountColumns{
    "id",         "book_id",    "code",           "name", "type", "normal_balance", "report_category",
    "statement_account_kind", "control_account_kind", "is_default_control_account", "is_contra", "status",
    "created_at", "updated_at", "statement_line_count", "unmatched_statement_line_count"};

// The reader's slot of a column, found at compile time.
consteval size_t slot(std::string_view name) {
    for (size_t i = 0; i < kAccountColumns.size(); ++i)
        if (kAccountColumns[i] == name) return i;
    // Reaching a throw in a consteval function stops compilation, so a misspelled column name
    // fails the build and not a request.
    throw "not an account column";
}

}  // namespace

// Matches column names to slots once, so that rows are then read by index. The reader fits only
// rows with the same column layout as this statement.
AccountRowReader::AccountRowReader(const db::Statement& statement) {
    // -1 marks a column the statement does not select.
    index_.fill(-1);
    for (int col = 0; col < statement.column_count(); ++col) {
        const std::string name = statement.column_name(col);
        // Names match without regard to case, and the first match is kept: if a join returns two
        // columns called "id", the left one is read.
        for (size_t i = 0; i < kAccountColumns.size(); ++i)
            if (index_[i] < 0 && ascii_iequals(name, kAccountColumns[i])) index_[i] = col;
    }
}

int AccountRowReader::at(size_t slot) const { return index_[slot]; }

// A missing column is reported when a row is read, not when the reader is built.
int AccountRowReader::required(size_t slot) const {
    int col = index_[slot];
    if (col < 0) throw db::DbError(1, "no such column: " + std::string(kAccountColumns[slot]));
    return col;
}

json AccountRowReader::read(const db::Statement& row) const {
    AccountRecord account;
    read_record(row, account);
    return account_record_to_json(account);
}

// Fills a record the caller provides. current_balance is not written here, so a record reused from
// row to row keeps whatever balance it held.
void AccountRowReader::read_record(const db::Statement& row, AccountRecord& account) const {
    auto text = [&](size_t column) { return row.column_text(required(column)); };
    // The two counts exist only on rows that select them; a missing one reads as 0.
    auto count = [&](size_t column) -> std::int64_t {
        int col = at(column);
        return col < 0 ? 0 : row.column_optional_int64(col).value_or(0);
    };
    account.is_contra = row.column_int64(required(slot("is_contra"))) != 0;
    account.id = text(slot("id"));
    account.book_id = text(slot("book_id"));
    account.code = text(slot("code"));
    account.name = text(slot("name"));
    account.type = text(slot("type"));
    account.normal_balance = text(slot("normal_balance"));
    account.report_category = text(slot("report_category"));
    // NULL is kept apart from "none": NULL lets the role be inferred, while a stored "none" rules
    // it out.
    const std::optional<std::string> stored_statement_kind =
        row.column_optional_text(required(slot("statement_account_kind")));
    const std::optional<std::string> stored_control_kind =
        row.column_optional_text(required(slot("control_account_kind")));

    // Roles are worked out again on each read from the fields filled above, so those assignments
    // must come first.
    try {
        account.statement_account_kind = resolve_statement_account_kind(
            stored_statement_kind, account.type, account.normal_balance, account.report_category);
    } catch (const ApiError&) {
        account.statement_account_kind = "none";
    }
    // Uses the statement role just resolved, in a try of its own so that a refusal of one role
    // leaves the other standing. An asset with a cash category, no stored statement kind and a
    // stored "receivables" reads as bank_asset with control role "none".
    try {
        account.control_account_kind =
            resolve_control_account_kind(stored_control_kind, account.type, account.normal_balance,
                                         account.statement_account_kind, account.code, account.name);
    } catch (const ApiError&) {
        account.control_account_kind = "none";
    }
    // The column may be absent, and both that and NULL read as false.
    const int default_col = at(slot("is_default_control_account"));
    account.is_default_control_account = default_col >= 0 && row.column_optional_int64(default_col).value_or(0) != 0;
    account.statement_line_count = count(slot("statement_line_count"));
    account.unmatched_statement_line_count = count(slot("unmatched_statement_line_count"));
    account.status = text(slot("status"));
    account.created_at = text(slot("created_at"));
    account.updated_at = text(slot("updated_at"));
}

namespace {

using Field = RecordField<AccountRecord>;
using Value = RecordValue;

// A new field has to be inserted at its sorted place, or the assertion below fails the build.
constexpr Field kAccountRecordFields[] = {
    {"book_id", [](const AccountRecord& a) { return Value::of_text(a.book_id); }},
    {"code", [](const AccountRecord& a) { return Value::of_text(a.code); }},
    {"control_account_kind", [](const AccountRecord& a) { return Value::of_text(a.control_account_kind); }},
    {"created_at", [](const AccountRecord& a) { return Value::of_text(a.created_at); }},
    {"current_balance", [](const AccountRecord& a) { return Value::of_optional_text(a.current_balance); }},
    {"id", [](const AccountRecord& a) { return Value::of_text(a.id); }},
    {"is_contra", [](const AccountRecord& a) { return Value::of_bool(a.is_contra); }},
    {"is_default_control_account",
     [](const AccountRecord& a) { return Value::of_bool(a.is_default_control_account); }},
    {"name", [](const AccountRecord& a) { return Value::of_text(a.name); }},
    {"normal_balance", [](const AccountRecord& a) { return Value::of_text(a.normal_balance); }},
    {"report_category", [](const AccountRecord& a) { return Value::of_text(a.report_category); }},
    {"statement_account_kind", [](const AccountRecord& a) { return Value::of_text(a.statement_account_kind); }},
    {"statement_line_count", [](const AccountRecord& a) { return Value::of_integer(a.statement_line_count); }},
    {"status", [](const AccountRecord& a) { return Value::of_text(a.status); }},
    {"type", [](const AccountRecord& a) { return Value::of_text(a.type); }},
    {"unmatched_statement_line_count",
     [](const AccountRecord& a) { return Value::of_integer(a.unmatched_statement_line_count); }},
    {"updated_at", [](const AccountRecord& a) { return Value::of_text(a.updated_at); }},
};

// std::is_sorted accepts equal neighbours, so this check does not catch a name entered twice.
static_assert(std::is_sorted(std::begin(kAccountRecordFields), std::end(kAccountRecordFields),
                             [](const Field& a, const Field& b) { return a.name < b.name; }),
              "the search text follows the item's key order");

}  // namespace

// The span points at a constant with static lifetime, so callers may keep it.
std::span<const RecordField<AccountRecord>> account_record_fields() { return kAccountRecordFields; }

json account_record_to_json(const AccountRecord& account) { return record_to_json(account, account_record_fields()); }

// Matches the columns anew on each call. A loop over many rows does that work once if it keeps a
// single AccountRowReader.
json account_to_json(const db::Statement& row) { return AccountRowReader(row).read(row); }

}  // namespace corvane
