/*
 * Reads accounts of a book from SQLite as JSON objects, resolves the account a posting refers to,
 * and carries out the writes behind the account routes. A posting reference is tried as id, code
 * and name in turn; without a reference, a default account is found or created, and the result is
 * then checked for status and type. Writes settle the statement and control kinds first, then
 * store the row, then move the default flag of the control kind, and write the audit entry last.
 * Nothing here opens a transaction, so these steps stand or fall together only when the caller
 * runs them inside one.
 */
#include "routes/native_v1/chart_of_accounts/account_service.h"

#include <map>

#include "crypto/crypto.h"
#include "decimal/decimal.h"
#include "decimal/money.h"
#include "error/api_error.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/customers_vendors/counterparty_name_key.h"
#include "routes/native_v1/financial_reports/ledger_reader.h"
#include "routes/native_v1/financial_reports/report_envelope.h"
#include "routes/native_v1/journal/document_numbering.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"

namespace corvane {

using nlohmann::json;

namespace {

// A balance sums lines of every date the book has, so it prints at the finest scale among
// the book's policy versions.
std::string balance_text(const Decimal& total, std::uint32_t scale) { return money_text(total, scale); }

// Takes the first column of the first row only; which row that is depends on the ORDER BY of the
// caller's statement. No row gives no id.
std::optional<std::string> first_id(db::Statement& statement) {
    if (!statement.step()) return std::nullopt;
    // The text is taken before the reset, because the reset ends the row it is read from.
    std::string id = statement.column_text(0);
    statement.reset();
    return id;
}

// The account must hold all fourteen keys with the right types: operator[] on a const json does
// not create a missing key, and reading one is undefined behaviour.
void insert_account_row(db::Connection& conn, const json& account) {
    try {
        auto& insert = conn.cached(R"(
            INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category,
                                  statement_account_kind, control_account_kind, is_default_control_account,
                                  is_contra, status, created_at, updated_at)
            VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14))");
        // Parameters are bound by position, so the key lists must follow the column list of the
        // INSERT. The nine strings fill ?1 to ?9, the two flags ?10 and ?11, and the last three
        // strings ?12 to ?14. A column added in the middle shifts everything after it.
        int index = 1;
        for (const char* key : {"id", "book_id", "code", "name", "type", "normal_balance", "report_category",
                                "statement_account_kind", "control_account_kind"})
            insert.bind(index++, account[key].get<std::string>());
        insert.bind(index++, account["is_default_control_account"].get<bool>() ? 1 : 0);
        insert.bind(index++, account["is_contra"].get<bool>() ? 1 : 0);
        for (const char* key : {"status", "created_at", "updated_at"})
            insert.bind(index++, account[key].get<std::string>());
        insert.run();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

// The object an account is created as: its fourteen columns, nothing read back.
json new_account_object(std::string_view book_id, std::string code, std::string name, std::string type,
                        std::string normal_balance, std::string report_category, std::string statement_kind,
                        std::string control_kind, bool is_default, bool is_contra, const std::string& now) {
    json account = json::object();
    // The id is made here and not by the database, so callers read it back from the object to set
    // the default flag and write the audit entry.
    account["id"] = crypto::uuid_v4();
    account["book_id"] = std::string(book_id);
    account["code"] = std::move(code);
    account["name"] = std::move(name);
    account["type"] = std::move(type);
    account["normal_balance"] = std::move(normal_balance);
    account["report_category"] = std::move(report_category);
    account["statement_account_kind"] = std::move(statement_kind);
    account["control_account_kind"] = std::move(control_kind);
    account["is_default_control_account"] = is_default;
    account["is_contra"] = is_contra;
    account["status"] = "active";
    // Both times come from the one `now` of the caller, so an account that has not been changed
    // shows equal created_at and updated_at.
    account["created_at"] = now;
    account["updated_at"] = now;
    return account;
}

// If several accounts of the kind carry the flag, the pick is still fixed: active before inactive,
// then the latest updated_at, then the highest id. An inactive account is returned when no active
// one is flagged, so the status is left for the caller to check.
std::optional<std::string> default_control_account_id(db::Connection& conn, std::string_view book_id,
                                                      std::string_view control_kind) {
    try {
        auto& lookup = conn.cached(R"(
            SELECT id FROM accounts
            WHERE book_id = ?1 AND control_account_kind = ?2 AND is_default_control_account = 1
            ORDER BY CASE WHEN status = 'active' THEN 0 ELSE 1 END, updated_at DESC, id DESC
            LIMIT 1)");
        lookup.bind_all(book_id, control_kind);
        return first_id(lookup);
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

ApiError account_field_refused(std::string_view field, const char* code, std::string message) {
    return ApiError::validation(std::string(field), code, std::move(message));
}

// The checks every reference resolution makes on the account it found.
std::string checked_typed_account(const json& account, std::string_view field, std::string_view type) {
    // Status is tested before type, so an inactive account of the wrong type is reported as
    // ACCOUNT_INACTIVE.
    if (string_member_or(account, "status") != "active")
        throw account_field_refused(field, "ACCOUNT_INACTIVE",
                                    std::string(field) + " must reference an active account");
    if (string_member_or(account, "type") != type)
        throw account_field_refused(field, "ACCOUNT_TYPE_MISMATCH",
                                    std::string(field) + " must reference a " + std::string(type) + " account");
    return account["id"].get<std::string>();
}

}  // namespace

// ---- Reading ----------------------------------------------------------------------------

json get_account_fields(db::Connection& conn, std::string_view book_id, std::string_view account_id) {
    json account;
    try {
        auto& read = conn.cached(R"(
            SELECT a.*,
                   COALESCE(s.statement_line_count, 0) AS statement_line_count,
                   COALESCE(s.unmatched_statement_line_count, 0) AS unmatched_statement_line_count
            FROM accounts a
            LEFT JOIN (
                SELECT account_id, COUNT(*) AS statement_line_count,
                       SUM(CASE WHEN status = 'unmatched' THEN 1 ELSE 0 END) AS unmatched_statement_line_count
                FROM bank_statement_lines
                WHERE book_id = ?2 AND account_id = ?1
                GROUP BY account_id
            ) s ON s.account_id = a.id
            WHERE a.id = ?1 AND a.book_id = ?2)");
        // ?1 is the account and ?2 the book here, the reverse of the list query. The row must
        // match both, so an account of another book counts as not found.
        read.bind_all(account_id, book_id);
        // This ApiError is thrown inside the try block but is not caught below, where only
        // db::DbError is turned into an internal error.
        if (!read.step()) throw ApiError::not_found("ACCOUNT_NOT_FOUND", "account not found");
        account = account_to_json(read);
        read.reset();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    return account;
}

// Leaves out the statement-line counts and with them the join over bank_statement_lines.
// account_to_json accepts a row without those two columns.
json get_account_columns(db::Connection& conn, std::string_view book_id, std::string_view account_id) {
    std::optional<json> account =
        read_json_row(conn, "SELECT * FROM accounts WHERE id = ?1 AND book_id = ?2",
                      [](const db::Statement& row) { return account_to_json(row); }, account_id, book_id);
    if (!account) throw ApiError::not_found("ACCOUNT_NOT_FOUND", "account not found");
    return std::move(*account);
}

json get_account(db::Connection& conn, std::string_view book_id, std::string_view account_id) {
    json account = get_account_fields(conn, book_id, account_id);
    // The kind tested is the one account_to_json reports under today's rules, not the raw column,
    // so an account whose stored kind no longer fits its other fields gets no balance.
    if (account["statement_account_kind"] != "none") {
        const auto balances = sum_account_balances_by_id(conn, book_id, account_id);
        const auto balance = balances.find(account_id);
        // An account without an entry in the sums gets a zero balance, printed at the book's scale
        // like any other.
        account["current_balance"] = balance_text(balance == balances.end() ? Decimal() : balance->second,
                                                  finest_book_scale(conn, book_id));
    }
    return account;
}

namespace {

// Adds the balance of each account `totals` already holds, from the book's kept day balances.
void add_book_balances(db::Connection& conn, std::string_view book_id,
                             std::map<std::string, Decimal, std::less<>>& totals) {
    // With no accounts to fill, the sum over the whole book is skipped. Otherwise the keys already
    // in `totals` act as the filter, and balances of other accounts are dropped.
    if (totals.empty()) return;
    for (const auto& [account_id, balance] : sum_account_balances_by_id(conn, book_id))
        if (auto total = totals.find(account_id); total != totals.end()) total->second += balance;
}

}  // namespace

void attach_account_current_balances(db::Connection& conn, std::string_view book_id, std::vector<json>& accounts) {
    std::map<std::string, Decimal, std::less<>> totals;
    // The bare totals[...] is there for its side effect: it creates a zero entry for the id. That
    // entry marks the account as wanted for add_book_balances and gives an account without
    // balances its zero.
    for (const json& account : accounts)
        if (auto it = account.find("id"); it != account.end() && it->is_string()) totals[it->get<std::string>()];
    add_book_balances(conn, book_id, totals);
    // One scale is read for the whole list, so all balances in an answer print with the same
    // number of decimals.
    const std::uint32_t scale = finest_book_scale(conn, book_id);
    // The guard must stay the same as in the first loop. It ensures that every id looked up here
    // has an entry, since the result of find is used without a check.
    for (json& account : accounts)
        if (auto it = account.find("id"); it != account.end() && it->is_string())
            account["current_balance"] = balance_text(totals.find(it->get<std::string>())->second, scale);
}

void attach_account_current_balances(db::Connection& conn, std::string_view book_id,
                                     std::vector<AccountRecord>& accounts) {
    std::map<std::string, Decimal, std::less<>> totals;
    // Each record has a string id, so no guard is needed. An id that occurs twice shares one entry
    // and its balance is still added only once.
    for (const AccountRecord& account : accounts) totals[account.id];
    add_book_balances(conn, book_id, totals);
    const std::uint32_t scale = finest_book_scale(conn, book_id);
    for (AccountRecord& account : accounts)
        account.current_balance = balance_text(totals.find(account.id)->second, scale);
}

// ---- Resolution for postings -----------------------------------------------------------

std::optional<std::string> find_account_id_by_code(db::Connection& conn, std::string_view book_id,
                                                   std::string_view code) {
    try {
        // Both sides are folded, so "acc-1" finds "ACC-1". SQLite's built-in lower() folds ASCII
        // letters only; other letters must match exactly.
        auto& lookup = conn.cached("SELECT id FROM accounts WHERE book_id = ?1 AND lower(code) = lower(?2)");
        lookup.bind_all(book_id, code);
        return first_id(lookup);
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

namespace {

// The id behind find_account_by_reference, for callers that check the account's fields only.
std::optional<std::string> find_account_id_by_reference(db::Connection& conn, std::string_view book_id,
                                                        std::string_view reference) {
    // The reference is tried as id, then as code, then as name, and the first kind of match wins.
    // If "1100" is the code of one account and the name of another, the first is returned and no
    // ambiguity is reported.
    std::optional<std::string> id;
    try {
        auto& by_id = conn.cached("SELECT id FROM accounts WHERE book_id = ?1 AND id = ?2");
        by_id.bind_all(book_id, reference);
        id = first_id(by_id);
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    if (!id) id = find_account_id_by_code(conn, book_id, reference);
    if (!id) {
        // Two rows are enough to tell a single match from several, hence the LIMIT 2. A name
        // shared by more than one account is refused rather than settled in favour of the oldest.
        std::vector<std::string> named;
        try {
            auto& by_name = conn.cached(R"(
                SELECT id FROM accounts WHERE book_id = ?1 AND lower(name) = lower(?2)
                ORDER BY created_at ASC LIMIT 2)");
            by_name.bind_all(book_id, reference);
            while (by_name.step()) named.push_back(by_name.column_text(0));
        } catch (const db::DbError& e) {
            throw internal_db(e);
        }
        if (named.size() > 1)
            throw ApiError::conflict("ACCOUNT_REFERENCE_AMBIGUOUS", "account reference matches multiple accounts");
        if (named.empty()) return std::nullopt;
        id = named.front();
    }
    return id;
}

// The referenced account without its balance, which no check of a posting path reads.
json found_account_or_refused(db::Connection& conn, std::string_view book_id, std::string_view reference,
                              std::string_view field) {
    // Only a reference that matches nothing becomes a validation error at `field`. The conflict
    // for an ambiguous name passes through unchanged.
    std::optional<std::string> id = find_account_id_by_reference(conn, book_id, reference);
    if (!id)
        throw account_field_refused(field, "ACCOUNT_NOT_FOUND",
                                    std::string(field) + " must reference an existing account");
    return get_account_fields(conn, book_id, *id);
}

}  // namespace

std::optional<json> find_account_by_reference(db::Connection& conn, std::string_view book_id,
                                              std::string_view reference) {
    // No match is an ordinary empty result here, so the caller decides whether that is an error.
    std::optional<std::string> id = find_account_id_by_reference(conn, book_id, reference);
    if (!id) return std::nullopt;
    return get_account_fields(conn, book_id, *id);
}

// Looks for an account that can serve before it creates one: the default of the control kind, then
// the same code, then a fitting account of the same name. It may therefore write, and the account
// returned may have another code or name than the one wanted.
json create_default_account(db::Connection& conn, std::string_view book_id, const DefaultAccount& wanted,
                            const HeaderList& headers) {
    // Suppose the kind inferred is "receivables", the wanted code is "1100" and the book's flagged
    // receivables account has code "1250": the account with "1250" is returned, and "1100" is
    // neither looked up nor created.
    const std::string kind = inferred_control_account_kind(wanted.code, wanted.name);
    if (kind != "none") {
        // A book that keeps its receivables (or payables, ...) elsewhere posts there.
        if (auto id = default_control_account_id(conn, book_id, kind)) return get_account_fields(conn, book_id, *id);
    }
    // A match by code is returned whatever its status or type. resolve_typed_account and
    // resolve_cash_account check both afterwards, so a code already taken by an unfit account
    // leads to a refusal there and not to a second account with that code.
    if (auto id = find_account_id_by_code(conn, book_id, wanted.code)) return get_account_fields(conn, book_id, *id);

    // Names are compared by their normalized key, unlike the lower() comparison used for
    // references. No account is excluded from the search, as the wanted one does not exist yet.
    const std::string name_key = normalize_counterparty_name_key(wanted.name);
    if (auto match = find_book_scoped_counterparty_name_match(conn, NameKeyTable::Accounts, book_id, name_key,
                                                              std::nullopt)) {
        std::optional<json> named;
        try {
            named = get_account_fields(conn, book_id, match->id);
        } catch (const ApiError&) {
            // An unreadable match is passed over like an unfit one: a fresh account serves.
        }
        // Status, type and normal balance must all fit before the account is reused; the report
        // category is not compared. A mismatch falls through to creating a new account.
        if (named && string_member_or(*named, "status") == "active" &&
            string_member_or(*named, "type") == wanted.type &&
            string_member_or(*named, "normal_balance") == wanted.normal_balance) {
            // The lookup at the top found no default for this kind, so the reused account takes
            // that place and the next call finds it directly.
            if (kind != "none") assign_default_control_account(conn, book_id, kind, match->id);
            return std::move(*named);
        }
    }

    const std::string now = now_or_internal();
    // No kind is requested, so the statement kind is the one implied by the type, normal balance
    // and report category.
    std::string statement_kind =
        resolve_statement_account_kind(std::nullopt, wanted.type, wanted.normal_balance, wanted.report_category);
    // An account with a control kind is created as the default at once, because reaching this
    // point means the book has no default of that kind.
    json account = new_account_object(book_id, std::string(wanted.code), std::string(wanted.name),
                                      std::string(wanted.type), std::string(wanted.normal_balance),
                                      std::string(wanted.report_category), std::move(statement_kind), kind,
                                      kind != "none", false, now);
    insert_account_row(conn, account);
    const std::string id = account["id"].get<std::string>();
    // The row must exist by now, as this makes it the only default of its kind. It comes after the
    // insert for that reason.
    if (kind != "none") assign_default_control_account(conn, book_id, kind, id);
    write_audit(conn, std::string(book_id), "account", id, "create", headers, std::nullopt, account);
    return account;
}

std::string resolve_typed_account(db::Connection& conn, std::string_view book_id, const HeaderList& headers,
                                  const std::optional<std::string>& reference, std::string_view field,
                                  const DefaultAccount& default_account) {
    // A reference that is given but not found is refused; only an absent one leads to the default
    // account, which may be created on the spot. Both results go through the same check, so even a
    // default account is refused when it is inactive or of another type.
    const json account = reference ? found_account_or_refused(conn, book_id, *reference, field)
                                   : create_default_account(conn, book_id, default_account, headers);
    return checked_typed_account(account, field, default_account.type);
}

std::optional<std::string> resolve_optional_typed_account_reference(db::Connection& conn, std::string_view book_id,
                                                                    const std::optional<std::string>& reference,
                                                                    std::string_view field, std::string_view type) {
    // Unlike resolve_typed_account, an absent reference stays absent and no account is created.
    if (!reference) return std::nullopt;
    return checked_typed_account(found_account_or_refused(conn, book_id, *reference, field), field, type);
}

std::string resolve_cash_account(db::Connection& conn, std::string_view book_id, const HeaderList& headers,
                                 const std::optional<std::string>& reference) {
    // A reference that matches nothing is handled like an absent one: both end at the operating
    // cash account, found or created. An ambiguous name still raises its conflict.
    std::optional<json> account;
    if (reference) {
        if (auto id = find_account_id_by_reference(conn, book_id, *reference))
            account = get_account_fields(conn, book_id, *id);
    }
    if (!account) account = create_default_account(conn, book_id, kOperatingCashAccount, headers);
    // Type and category come before status, the other way round from checked_typed_account, so an
    // inactive expense account is reported as BANK_ACCOUNT_REQUIRED. The category must be one of
    // the cash words as a whole: "Bank" passes, "bank fees" does not.
    if (string_member_or(*account, "type") != "asset" ||
        !is_cash_account(string_member_or(*account, "report_category")))
        throw account_field_refused("account_id", "BANK_ACCOUNT_REQUIRED",
                                    "account_id must reference an active cash or bank asset account");
    if (string_member_or(*account, "status") != "active")
        throw account_field_refused("account_id", "ACCOUNT_INACTIVE", "account_id must be active");
    return (*account)["id"].get<std::string>();
}

// ---- Writes of the account routes ------------------------------------------------------

json create_account_from_payload(db::Connection& conn, std::string_view book_id, const HeaderList& headers,
                                 const json& payload) {
    const std::optional<std::string> requested_code = optional_present_string(payload, "code");
    std::string code = resolve_book_scoped_entity_code(conn, "accounts", "code", book_id, requested_code,
                                                       "ACCOUNT_CODE_EXISTS", "account code already exists",
                                                       "account_code", "ACC");
    // All four required texts are read before their values are judged, so a missing normal_balance
    // is reported ahead of an invalid type.
    std::string name = required_string(payload, "name");
    std::string type = required_string(payload, "type");
    std::string normal_balance = required_string(payload, "normal_balance");
    std::string report_category = required_string(payload, "report_category");
    ensure_unique_counterparty_name(conn, NameKeyTable::Accounts, book_id, name, std::nullopt, "ACCOUNT_NAME_EXISTS",
                                    "account");
    // The five types are compared exactly, so "Asset" with a capital letter is refused. The same
    // holds for the two normal balances below.
    if (type != "asset" && type != "liability" && type != "equity" && type != "revenue" && type != "expense")
        throw validation_failed("invalid account type", "type");
    if (normal_balance != "debit" && normal_balance != "credit")
        throw validation_failed("invalid normal_balance", "normal_balance");

    // The statement kind has to be settled first, because the control kind is checked against it.
    std::string statement_kind = resolve_statement_account_kind(optional_string(payload, "statement_account_kind"),
                                                                type, normal_balance, report_category);
    std::string control_kind = resolve_control_account_kind(optional_string(payload, "control_account_kind"), type,
                                                            normal_balance, statement_kind, code, name);
    // Only a JSON boolean true counts for either flag. The string "true" or the number 1 is
    // treated as not asked, without an error.
    const json* requested_default = payload_field(payload, "is_default_control_account");
    const json* requested_contra = payload_field(payload, "is_contra");
    // The flag can be set without being asked for: the first account of a control kind in the book
    // becomes its default. No account is excluded, since the new one has no row yet.
    const bool mark = should_mark_default_control_account(
        conn, book_id, control_kind, requested_default && requested_default->is_boolean() && requested_default->get<bool>(),
        std::nullopt);
    const bool is_contra = requested_contra && requested_contra->is_boolean() && requested_contra->get<bool>();
    const std::string now = now_or_internal();

    // code and name are moved only now, after the control kind has been worked out from them.
    // control_kind is copied because it is needed again for the default flag.
    json account = new_account_object(book_id, std::move(code), std::move(name), std::move(type),
                                      std::move(normal_balance), std::move(report_category), std::move(statement_kind),
                                      control_kind, mark, is_contra, now);
    insert_account_row(conn, account);
    const std::string id = account["id"].get<std::string>();
    // Takes the flag away from an earlier default of the kind, which the insert alone would leave
    // in place beside the new one.
    if (mark) assign_default_control_account(conn, book_id, control_kind, id);
    write_audit(conn, std::string(book_id), "account", id, "create", headers, std::nullopt, account);
    return account;
}

json patch_account_metadata(db::Connection& conn, std::string_view book_id, std::string_view account_id,
                            const HeaderList& headers, const json& payload) {
    // The mere presence of the key is refused, even with a null or unchanged value, so a status
    // change always goes through set_account_status and its own audit action.
    if (payload.is_object() && payload.contains("status"))
        throw ApiError::bad_request("ACCOUNT_STATUS_ACTION_REQUIRED",
                                    "account status changes must use /accounts/{account_id}:deactivate or "
                                    "/accounts/{account_id}:reactivate");
    // Raises the not-found error for a missing account and also serves as the state before the
    // change in the audit entry.
    const json current = get_account(conn, book_id, account_id);
    const std::string id(account_id);

    // A member that is absent or not a string keeps the current text. A blank string does count as
    // given: "  " is trimmed to nothing and refused below instead of falling back.
    auto text_or_current = [&](const char* key) {
        const json* given = payload_field(payload, key);
        std::string text = given && given->is_string() ? given->get<std::string>() : string_member_or(current, key);
        return std::string(trim_white_space(text));
    };
    const std::string name = text_or_current("name");
    const std::string report_category = text_or_current("report_category");
    if (name.empty()) throw validation_failed("name cannot be blank", "name");
    if (report_category.empty()) throw validation_failed("report_category cannot be blank", "report_category");
    // The account's own id is excluded, so a patch that keeps the name does not clash with itself.
    ensure_unique_counterparty_name(conn, NameKeyTable::Accounts, book_id, name, id, "ACCOUNT_NAME_EXISTS",
                                    "account");

    // Type, normal balance and code are taken from the current account only. A patch that sends
    // them changes nothing and raises no error.
    const std::string type = string_member_or(current, "type");
    const std::string normal_balance = string_member_or(current, "normal_balance");
    // Without a new kind in the payload, the current one stands in as the request. It is then
    // checked against the new category and name, rather than being derived afresh from them.
    auto requested_or_current = [&](const char* key) -> std::optional<std::string> {
        if (auto given = optional_string(payload, key)) return given;
        auto it = current.find(key);
        return it != current.end() && it->is_string() ? std::optional<std::string>(it->get<std::string>())
                                                      : std::nullopt;
    };
    const std::string statement_kind = resolve_statement_account_kind(
        requested_or_current("statement_account_kind"), type, normal_balance, report_category);
    const std::string control_kind =
        resolve_control_account_kind(requested_or_current("control_account_kind"), type, normal_balance, statement_kind,
                                     string_member_or(current, "code"), name);

    // Keeps "not given" apart from false, so leaving the flag out of a patch preserves the current
    // setting while an explicit false asks for its removal.
    auto flag = [](const json& object, const char* key) -> std::optional<bool> {
        const json* value = payload_field(object, key);
        return value && value->is_boolean() ? std::optional<bool>(value->get<bool>()) : std::nullopt;
    };
    const bool was_default = flag(current, "is_default_control_account").value_or(false);
    const bool requested_default = flag(payload, "is_default_control_account").value_or(was_default);
    // An explicit false does not always remove the flag. If the account is the only receivables
    // account of the book, no other account has the flag, so `mark` comes out true and it stays
    // the default. Its own id is excluded so that it does not count as that other account.
    const bool mark = should_mark_default_control_account(conn, book_id, control_kind, requested_default, id);
    // Kept from before the update, because the default of the old kind must be cleared under the
    // old name once the row carries the new one.
    const std::string previous_kind = string_member_or(current, "control_account_kind", "none");

    const std::string now = now_or_internal();
    try {
        auto& update = conn.cached(R"(
            UPDATE accounts
            SET name = ?1, report_category = ?2, statement_account_kind = ?3, control_account_kind = ?4,
                is_default_control_account = ?5, updated_at = ?6
            WHERE id = ?7 AND book_id = ?8)");
        update.bind_all(name, report_category, statement_kind, control_kind, mark ? 1 : 0, now, id, book_id).run();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    // A default that leaves its kind leaves the kind without one; it is not handed on.
    if (was_default && (previous_kind != control_kind || !mark))
        assign_default_control_account(conn, book_id, previous_kind, std::nullopt);
    // For a default moving from "receivables" to "payables" with `mark` true, the step above
    // leaves receivables without a default and this one takes the flag from any earlier payables
    // default.
    if (mark) assign_default_control_account(conn, book_id, control_kind, id);

    // Read again only after the flags have been moved, so the answer and the audit entry show the
    // final row. The balance is worked out anew too, since a changed statement kind can add or
    // drop current_balance.
    json after = get_account(conn, book_id, account_id);
    write_audit(conn, std::string(book_id), "account", id, "update", headers, current, after);
    return after;
}

json set_account_status(db::Connection& conn, std::string_view book_id, std::string_view account_id,
                        const HeaderList& headers, bool active) {
    // Refuses a missing account before anything is written, and supplies both the earlier state
    // for the audit entry and the balance reused below.
    const json before = get_account(conn, book_id, account_id);
    const std::string now = now_or_internal();
    try {
        auto& update = conn.cached("UPDATE accounts SET status = ?1, updated_at = ?2 WHERE id = ?3 AND book_id = ?4");
        // The current status is not compared first: deactivating an inactive account still sets a
        // new updated_at and writes another audit entry. The default flag of the control kind is
        // left as it is.
        update.bind_all(active ? "active" : "inactive", now, account_id, book_id).run();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    // The status plays no part in the statement kind and no line moved: the balance stands.
    json after = get_account_fields(conn, book_id, account_id);
    // Copied only when it was there before, so an account with statement kind "none" still shows
    // no balance. This avoids summing the balances a second time.
    if (auto balance = before.find("current_balance"); balance != before.end()) after["current_balance"] = *balance;
    write_audit(conn, std::string(book_id), "account", std::string(account_id), active ? "reactivate" : "deactivate",
                headers, before, after);
    return after;
}

}  // namespace corvane
