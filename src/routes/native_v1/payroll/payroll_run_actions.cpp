// The three writes of a payroll run: creation posts one entry and stores the run; reversal
// and replacement go through the "entry.reverse" approval and the journal's reversal, and
// a replacement posts the corrected run under the same id.
#include <algorithm>

#include "crypto/crypto.h"
#include "decimal/money.h"
#include "error/api_error.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/bank_reconciliation/statement_line_carry_over.h"
#include "routes/native_v1/book_policies/approval_gate.h"
#include "routes/native_v1/journal/entry_reversal.h"
#include "routes/native_v1/journal/entry_writer.h"
#include "routes/native_v1/journal/journal_entry.h"
#include "routes/native_v1/payroll/payroll_runs.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "state/timestamps.h"

namespace corvane {

using nlohmann::json;

namespace payroll_run_actions {

// An absent value becomes JSON null, so its key still appears in the answer; a present but empty
// string stays an empty string.
json nullable(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// The run in creation form.
json build_payroll_run_value(const std::string& run_id, std::string_view book_id, const std::string& entry_id,
                             const PreparedPayrollRunDraft& draft, const std::string& created_at) {
    // Amounts leave as text at the draft's one scale, the same conversion the SQL writes below
    // use, so the answer and the stored row agree.
    const auto money = [&](const Decimal& value) { return money_text(value, draft.scale); };
    // Indexed by the integer value of PayrollComponentKind: 0 earnings, 1 deductions, 2 employer
    // contributions. Reordering that enum would file components under the wrong key. Starting from
    // arrays makes an empty group show as [] and not null.
    json groups[3] = {json::array(), json::array(), json::array()};
    for (const PreparedPayrollComponent& component : draft.components)
        groups[static_cast<int>(component.kind)].push_back(payroll_component_to_json(component, draft.scale));
    // The groups are moved out here, so they can't be read afterwards. Both timestamps take the
    // creation time, and the status and null reversal id match the literals in the INSERT of
    // create_payroll_run_record.
    return {{"attachment_ids", draft.attachment_ids},
            {"book_id", book_id},
            {"created_at", created_at},
            {"deductions", std::move(groups[1])},
            {"description", nullable(draft.description)},
            {"earnings", std::move(groups[0])},
            {"employee_code", nullable(draft.employee_code)},
            {"employee_id", nullable(draft.employee_id)},
            {"employee_name", draft.employee_name},
            {"employer_contributions", std::move(groups[2])},
            {"employer_tax", money(draft.employer_tax)},
            {"external_reference", nullable(draft.external_reference)},
            {"gross_pay", money(draft.gross_pay)},
            {"id", run_id},
            {"journal_entry_id", entry_id},
            {"liability_breakdown", draft.liability_breakdown},
            {"net_pay", money(draft.net_pay)},
            {"pay_date", draft.pay_date},
            {"pay_period_end", draft.pay_period_end},
            {"pay_period_start", draft.pay_period_start},
            {"payroll_batch_id", nullable(draft.payroll_batch_id)},
            {"reversal_entry_id", nullptr},
            {"status", "posted"},
            {"updated_at", created_at},
            {"withholding_tax", money(draft.withholding_tax)}};
}

// The entry comes from the journal's own writer and not from the request, so a missing or non-text
// id is reported as an internal error, with a message naming the step that failed.
std::string entry_id_of(const json& entry, const char* missing_message) {
    const auto id = entry.find("id");
    if (id == entry.end() || !id->is_string()) throw ApiError::internal(missing_message);
    return id->get<std::string>();
}

// What reverse and replace check before either touches the ledger.
struct ActionWords {
    // Code and message for a run whose status is already "reversed".
    const char* refused_code;
    const char* refused_message;
    // Sent with SUBLEDGER_NOT_POSTED, when the run carries no journal entry id.
    const char* unposted_message;
    // Sent with ENTRY_NOT_POSTED, when the run has an entry but the entry's status is not
    // "posted".
    const char* entry_message;
};

// Reverse and replace pass exactly the same checks; these two constants change the wording of a
// refusal and nothing else.
constexpr ActionWords kReverse{"PAYROLL_REVERSE_NOT_ALLOWED", "reversed payroll runs cannot be reversed again",
                               "payroll run must be posted before it can be reversed",
                               "payroll reversal requires a posted source entry"};
constexpr ActionWords kReplace{"PAYROLL_REPLACE_NOT_ALLOWED", "reversed payroll runs cannot be replaced",
                               "payroll run must be posted before it can be replaced",
                               "payroll replacement requires a posted source entry"};

// Carries the result of the checks into the write.
struct CheckedRun {
    // The run as it stood before any change. It serves as the "before" side of the audit record,
    // and replacement also builds its payload from it.
    json before;
    // The entry to be reversed, kept separately because a replacement points the run at a new
    // entry.
    std::string entry_id;
};

// Runs the checks from cheapest to most binding: run status, entry id, entry status, and the
// approval last. A run that is refused therefore does not use up an approval.
CheckedRun check_run_for_action(db::Connection& conn, std::string_view book_id, const HeaderList& headers,
                                const json& body, std::string_view run_id, const ActionWords& words) {
    const std::optional<std::string> approval_id = optional_present_string(body, "approval_id");
    // The approval is weighed against the request without its own id, so {"approval_id": "a1",
    // "reason": "x"} and {"reason": "x"} give the same payload.
    const json approval_payload = payload_without_keys(body, {"approval_id"});
    CheckedRun checked{get_payroll_run(conn, book_id, run_id), {}};
    const json& run = checked.before;
    // A run without a status yields null here and passes on; the entry checks below still apply to
    // it.
    if (run.value("status", json()) == "reversed") throw ApiError::conflict(words.refused_code, words.refused_message);
    // A missing key and a null value are treated alike: with no entry there is nothing to reverse.
    const auto entry = run.find("journal_entry_id");
    if (entry == run.end() || !entry->is_string())
        throw ApiError::conflict("SUBLEDGER_NOT_POSTED", words.unposted_message);
    checked.entry_id = entry->get<std::string>();
    const JournalEntry posted = get_entry_from_conn(conn, book_id, checked.entry_id);
    // Stricter than the run check above: an entry without a status is refused as well.
    if (posted.value("status", json()) != "posted") throw ApiError::conflict("ENTRY_NOT_POSTED", words.entry_message);
    // The approval is tied to the journal entry's id and not to the run's. After a replacement the
    // run has another entry, so an approval for the old one does not name the new.
    consume_or_auto_approval(conn, headers, book_id, approval_id, "entry.reverse", checked.entry_id, approval_payload);
    return checked;
}

// Gives the reason used when the body has none. With both fields missing, "Reverse" produces
// "Reverse payroll run for employee on pay date".
std::string default_reason(const char* verb, const json& run) {
    const auto text = [&](const char* key, const char* fallback) {
        const auto value = run.find(key);
        return value != run.end() && value->is_string() ? value->get<std::string>() : std::string(fallback);
    };
    return std::string(verb) + " payroll run for " + text("employee_name", "employee") + " on " +
           text("pay_date", "pay date");
}

// The old entry's cash account: its only active asset account with a credit above zero.
// Amounts compare as decimals, so "0.00" is no credit.
std::optional<std::string> carried_cash_account(db::Connection& conn, std::string_view book_id,
                                                const std::string& entry_id) {
    std::vector<std::string> accounts;
    // The join keeps out accounts of other books, inactive accounts and non-asset accounts. The
    // credit is text, so its sign is tested in the callback and not in SQL.
    for_each_cached_row(
        conn, R"SQL(
            SELECT a.id, l.credit_functional FROM journal_lines l JOIN accounts a ON a.id = l.account_id
            WHERE l.entry_id = ?1 AND a.book_id = ?2 AND a.status = 'active' AND a.type = 'asset'
            ORDER BY a.code ASC, a.id ASC)SQL",
        [&](const db::Statement& row) {
            // A credit that can't be parsed is skipped like a zero one and raises no error.
            const std::optional<Decimal> credit = Decimal::parse(trim_white_space(row.column_text(1)));
            if (!credit || !credit->is_positive()) return;
            const std::string id = row.column_text(0);
            // Several credit lines on one account count once, so two payments from the same
            // account still give a clear answer.
            if (std::find(accounts.begin(), accounts.end(), id) == accounts.end()) accounts.push_back(id);
        },
        std::string(trim_white_space(entry_id)), book_id);
    // With two different accounts, or with none, no choice is made: the payload then has no
    // cash_account_id unless the body sends it.
    if (accounts.size() != 1) return std::nullopt;
    return accounts.front();
}

// Tests presence and not content: a key sent as null still counts and so still decides which form
// the replacement takes.
bool has_any_key(const json& body, std::initializer_list<const char*> keys) {
    if (!body.is_object()) return false;
    for (const char* key : keys)
        if (body.contains(key)) return true;
    return false;
}

// The one distinct non-blank account id of the components of that kind, else none.
std::optional<std::string> single_expense_account(const std::vector<PreparedPayrollComponent>& components,
                                                  PayrollComponentKind kind) {
    std::optional<std::string> found;
    for (const PreparedPayrollComponent& component : components) {
        if (component.kind != kind || !component.expense_account_id) continue;
        const std::string id(trim_white_space(*component.expense_account_id));
        if (id.empty()) continue;
        // Accounts A, blank, A give A, while A and B give none: one account can't stand for both.
        if (found && *found != id) return std::nullopt;
        found = id;
    }
    return found;
}

// A stored component object as component input: its stored dimension carrier goes back
// under dimension_json, which the component reader takes as stored text.
json component_input(json stored) {
    // Works on its own copy, so the stored run is left as it was; a value that isn't an object
    // comes back unchanged.
    if (stored.is_object()) {
        const auto dimensions = stored.find("dimensions");
        if (dimensions != stored.end() && dimensions->is_object()) {
            // The copy has to come before the erase, which destroys the object the iterator points
            // to.
            stored["dimension_json"] = *dimensions;
            stored.erase("dimensions");
        }
    }
    return stored;
}

// Turns the stored run back into a creation payload and lays the request body over it, so a caller
// can send just the changed fields. The result goes through prepare_payroll_run_draft like a new
// run. Must be called before the old components are deleted, since it reads them.
json build_payroll_replace_payload(db::Connection& conn, std::string_view book_id, const json& run, const json& body) {
    json payload = json::object();
    // Copied as stored, nulls included; the pay date lands here too, so required_date finds it
    // even when the body leaves it out.
    for (const char* key : {"employee_id", "employee_name", "employee_code", "payroll_batch_id", "external_reference",
                            "pay_period_start", "pay_period_end", "pay_date", "description", "attachment_ids"})
        if (run.contains(key)) payload[key] = run[key];
    if (auto cash = carried_cash_account(conn, book_id, string_member_or(run, "journal_entry_id")))
        payload["cash_account_id"] = *cash;
    const std::vector<PreparedPayrollComponent> stored =
        load_prepared_payroll_run_components(conn, string_member_or(run, "id"));

    // Chooses between component form and summary totals. The body decides first: {"gross_pay":
    // "5200.00"} means summary. A body with neither kind of key, such as a new description alone,
    // follows the form of the stored run.
    bool legacy = false;
    // Component keys win over summary keys when both are sent. The stored groups are not copied in
    // this case, so a body with just "earnings" gives a payload without deductions or employer
    // contributions.
    if (has_any_key(body, {"earnings", "deductions", "employer_contributions"})) {
        legacy = false;
    } else if (has_any_key(body, {"gross_pay", "withholding_tax", "employer_tax", "net_pay", "liability_allocations",
                                  "wages_expense_account_id", "tax_expense_account_id", "liability_account_id"})) {
        legacy = true;
    } else {
        // std::all_of is true for an empty range, so without the first test a run with no
        // components would count as summary form. One component lacking the mark is enough for
        // component form.
        legacy = !stored.empty() && std::all_of(stored.begin(), stored.end(), [](const PreparedPayrollComponent& c) {
            const auto mark = c.metadata.find("source_model");
            return c.metadata.is_object() && mark != c.metadata.end() && *mark == "legacy_summary";
        });
        if (!legacy)
            for (const char* key : {"earnings", "deductions", "employer_contributions"})
                if (run.contains(key)) {
                    json group = run[key];
                    // Reshapes each stored component into input form; a group that isn't an array
                    // is passed on as it is.
                    if (group.is_array())
                        for (json& component : group) component = component_input(std::move(component));
                    payload[key] = std::move(group);
                }
    }
    if (legacy) {
        // Starts from the stored totals; those the body names are overwritten at the end.
        for (const char* key : {"gross_pay", "withholding_tax", "employer_tax", "net_pay"})
            if (run.contains(key)) payload[key] = run[key];
        // The summary form has room for one wages account and one tax account, so each is filled
        // in just when the stored components agree on it.
        if (auto wages = single_expense_account(stored, PayrollComponentKind::earning))
            payload["wages_expense_account_id"] = *wages;
        if (auto tax = single_expense_account(stored, PayrollComponentKind::employer_contribution))
            payload["tax_expense_account_id"] = *tax;
        const json breakdown = run.value("liability_breakdown", json());
        // One liability goes back as a single account id, two or more as the full allocation list.
        // An empty breakdown sets neither key.
        if (breakdown.is_array() && breakdown.size() == 1) {
            const json& only = breakdown[0];
            if (only.is_object() && only.contains("account_id") && only["account_id"].is_string()) {
                const std::string id(trim_white_space(only["account_id"].get_ref<const std::string&>()));
                if (!id.empty()) payload["liability_account_id"] = id;
            }
        } else if (breakdown.is_array() && breakdown.size() >= 2) {
            payload["liability_allocations"] = breakdown;
        }
    }
    // Last, so the body wins over everything carried from the run. The overlay is shallow: an
    // array or object replaces the stored one whole, and an explicit null replaces a stored value.
    if (body.is_object())
        for (const auto& [key, value] : body.items()) payload[key] = value;
    return payload;
}

}  // namespace payroll_run_actions

json create_payroll_run_record(db::Connection& conn, std::string_view book_id, const HeaderList& headers,
                               const json& payload) {
    namespace act = payroll_run_actions;
    // The draft is prepared before anything is posted, so bad input fails while the ledger is
    // still untouched.
    const PreparedPayrollRunDraft draft = prepare_payroll_run_draft(conn, book_id, headers, payload);
    // Posted ahead of the run because the run's row stores the entry's id.
    const JournalEntry entry = create_posted_entry(conn, book_id, draft.entry_payload, headers);
    const std::string entry_id = act::entry_id_of(entry, "payroll journal entry id missing");
    // One timestamp serves the answer, the run's row and its components, so they can't drift
    // apart.
    const std::string now = now_rfc3339();
    const std::string run_id = crypto::uuid_v4();
    const json run = act::build_payroll_run_value(run_id, book_id, entry_id, draft, now);
    // ?19 is bound once and fills both created_at and updated_at. The arguments follow the
    // placeholder numbers, so a new column means renumbering both.
    run_cached(conn, R"SQL(
        INSERT INTO payroll_runs (id, book_id, journal_entry_id, reversal_entry_id, employee_id, employee_name,
            employee_code, payroll_batch_id, external_reference, pay_period_start, pay_period_end, pay_date,
            gross_pay, withholding_tax, employer_tax, net_pay, attachment_ids_json, liability_breakdown_json, status,
            description, created_at, updated_at)
        VALUES (?1, ?2, ?3, NULL, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, 'posted', ?18, ?19,
                ?19))SQL",
               run_id, book_id, entry_id, draft.employee_id, draft.employee_name, draft.employee_code,
               draft.payroll_batch_id, draft.external_reference, draft.pay_period_start, draft.pay_period_end,
               draft.pay_date, money_text(draft.gross_pay, draft.scale), money_text(draft.withholding_tax, draft.scale),
               money_text(draft.employer_tax, draft.scale), money_text(draft.net_pay, draft.scale),
               draft.attachment_ids.dump(),
               draft.liability_breakdown.dump(), draft.description, now);
    // The component rows carry the run's id, so they follow the row they belong to.
    insert_payroll_run_components(conn, run_id, book_id, draft.components, draft.scale, now);
    // There is no earlier state to record, hence the nullopt. The value audited and returned is
    // the one built above, not one read back as in the other two actions.
    write_audit(conn, std::string(book_id), "payroll_run", run_id, "create", headers, std::nullopt, run);
    return run;
}

json reverse_payroll_run(db::Connection& conn, std::string_view book_id, const HeaderList& headers, const json& body,
                         std::string_view run_id) {
    namespace act = payroll_run_actions;
    const act::CheckedRun checked = act::check_run_for_action(conn, book_id, headers, body, run_id, act::kReverse);
    const std::string reversal_date = optional_action_date(body, "reversal_date");
    // The default text is built from the run as it was before the change.
    const std::string reason = action_reason(body, act::default_reason("Reverse", checked.before));
    // The journal writes the opposing entry; the run's row is touched only after this has
    // succeeded.
    const JournalEntry reversal =
        reverse_entry(conn, book_id, checked.entry_id, {{"reason", reason}, {"reversal_date", reversal_date}}, headers);
    const std::string reversal_id = act::entry_id_of(reversal, "reversal payroll entry id missing");
    // journal_entry_id stays, so the run then names both its entry and the reversal. The new
    // status is what makes check_run_for_action refuse a later reverse or replace.
    run_cached(conn,
               "UPDATE payroll_runs SET reversal_entry_id = ?3, status = 'reversed', updated_at = ?4 "
               "WHERE book_id = ?1 AND id = ?2",
               book_id, run_id, reversal_id, now_rfc3339());
    // Read back so the audit record and the answer show the stored row, new timestamp included.
    json after = get_payroll_run(conn, book_id, run_id);
    write_audit(conn, std::string(book_id), "payroll_run", run_id, "reverse", headers, checked.before, after);
    return after;
}

json replace_payroll_run(db::Connection& conn, std::string_view book_id, const HeaderList& headers, const json& body,
                         std::string_view run_id) {
    namespace act = payroll_run_actions;
    const act::CheckedRun checked = act::check_run_for_action(conn, book_id, headers, body, run_id, act::kReplace);
    // Built while the old entry is still in place and the old components still exist, as both are
    // sources for it.
    const json payload = act::build_payroll_replace_payload(conn, book_id, checked.before, body);
    // Read before the reversal because it also dates it: the old entry is reversed on the
    // corrected run's pay date, not on the old one.
    const std::string new_pay_date = required_date(payload, "pay_date");
    // Taken before the reversal, so the snapshots show the bank line matches as they stood on the
    // old entry; the remap below needs them.
    const std::vector<BankLineMatchSnapshot> snapshots =
        matched_bank_line_snapshots_for_entry(conn, book_id, checked.entry_id);
    const std::string reason = action_reason(body, act::default_reason("Replace", checked.before));
    // The reversal's id is not kept on the run: its row goes back to a null reversal_entry_id,
    // since the run stays posted under its new entry.
    reverse_entry(conn, book_id, checked.entry_id, {{"reason", reason}, {"reversal_date", new_pay_date}}, headers);
    // Prepared after the reversal, so the draft is worked out on books where the old run no longer
    // weighs. A failure from here on comes after a ledger write, so the caller has to supply a
    // transaction, as the route's Tx does.
    const PreparedPayrollRunDraft draft = prepare_payroll_run_draft(conn, book_id, headers, payload);
    const JournalEntry entry = create_posted_entry(conn, book_id, draft.entry_payload, headers);
    const std::string entry_id = act::entry_id_of(entry, "replacement payroll entry id missing");
    // Needs both entry ids, so it can't run until the new entry is posted.
    remap_bank_line_matches_after_entry_replacement(conn, book_id, snapshots, checked.entry_id, entry_id, headers);
    const std::string now = now_rfc3339();
    // The row is updated in place: id and created_at stay, and links to the run keep working.
    // Setting the status to 'posted' leaves the corrected run open to a further reverse or
    // replace.
    run_cached(conn, R"SQL(
        UPDATE payroll_runs SET journal_entry_id = ?3, reversal_entry_id = NULL, employee_id = ?4, employee_name = ?5,
            employee_code = ?6, payroll_batch_id = ?7, external_reference = ?8, pay_period_start = ?9,
            pay_period_end = ?10, pay_date = ?11, gross_pay = ?12, withholding_tax = ?13, employer_tax = ?14,
            net_pay = ?15, attachment_ids_json = ?16, liability_breakdown_json = ?17, status = 'posted',
            description = ?18, updated_at = ?19
        WHERE book_id = ?1 AND id = ?2)SQL",
               book_id, run_id, entry_id, draft.employee_id, draft.employee_name, draft.employee_code,
               draft.payroll_batch_id, draft.external_reference, draft.pay_period_start, draft.pay_period_end,
               draft.pay_date, money_text(draft.gross_pay, draft.scale), money_text(draft.withholding_tax, draft.scale),
               money_text(draft.employer_tax, draft.scale), money_text(draft.net_pay, draft.scale),
               draft.attachment_ids.dump(),
               draft.liability_breakdown.dump(), draft.description, now);
    // The old components go first; otherwise the run would hold both sets and its reports would
    // count them twice.
    run_cached(conn, "DELETE FROM payroll_run_components WHERE payroll_run_id = ?1", run_id);
    insert_payroll_run_components(conn, run_id, book_id, draft.components, draft.scale, now);
    json after = get_payroll_run(conn, book_id, run_id);
    // The pair of states shows the change under one run id, with the old entry id in the first and
    // the new one in the second.
    write_audit(conn, std::string(book_id), "payroll_run", run_id, "replace", headers, checked.before, after);
    return after;
}

}  // namespace corvane
