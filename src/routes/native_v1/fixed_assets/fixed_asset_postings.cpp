// The two events that post: a depreciation run and a disposal. Each posts one entry
// through the journal, records one event row, moves the asset and audits the change.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "decimal/money.h"
#include "error/api_error.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/book_policies/effective_policy.h"
#include "routes/native_v1/chart_of_accounts/account_service.h"
#include "routes/native_v1/fixed_assets/fixed_asset_records.h"
#include "routes/native_v1/fixed_assets/fixed_asset_service.h"
#include "routes/native_v1/journal/entry_writer.h"
#include "routes/native_v1/request_frame/dates.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "state/timestamps.h"

namespace corvane {

using nlohmann::json;

namespace fixed_asset_postings {

// Asset amounts are worked and stored at the policy's scale, so the register holds what
// the journal posts.
struct Scale {
    // Taken from the effective policy's scale. With 2, amounts in one event are rounded and
    // written to two decimal places, so sums and comparisons between them stay exact.
    std::uint32_t places;
    Decimal money(const Decimal& value) const { return round_money(value, places); }
    std::string text(const Decimal& value) const { return money_text(value, places); }

    // An event row of a posting on those dates, every amount zero.
    FixedAssetRunRow event_row(const std::string& entry_id, const std::string& as_of,
                               const std::string& posting_date) const {
        // Depreciation later fills in months and depreciation_amount, a disposal fills in
        // run_type, note and the three disposal amounts. Whatever an event does not set keeps the
        // value given here or the FixedAssetRunRow default.
        FixedAssetRunRow run;
        run.journal_entry_id = entry_id;
        run.as_of = as_of;
        run.posting_date = posting_date;
        // Zero is written as text at the policy's scale, because the run's JSON reader treats a
        // null amount as a database error.
        run.depreciation_amount = run.proceeds_amount = run.carrying_amount = run.gain_loss_amount = text(Decimal{});
        return run;
    }
};

// The event's dates: as_of (today's UTC date by default) and a posting date not before it.
struct EventDates {
    // Becomes the entry's transaction_date and the run's as_of. Depreciation also looks up the
    // policy by this date, while a disposal uses the posting date for that.
    std::string as_of;
    std::string posting_date;
};

// as_of is read first because the posting date is checked against it, and an error there is
// reported in terms of "as_of".
EventDates read_event_dates(const json& payload) {
    EventDates dates;
    dates.as_of = optional_date(payload, "as_of").value_or(today_iso());
    dates.posting_date = posting_date_on_or_after(payload, dates.as_of, "as_of");
    return dates;
}

// Only a JSON integer within the signed 64-bit range counts; anything else means one month.
std::int64_t requested_months(const json& payload) {
    // This default survives a missing field, a string such as "3", a fraction such as 2.5 and an
    // unsigned number too large for int64.
    std::int64_t months = 1;
    if (const json* value = payload_field(payload, "months")) {
        // The unsigned case must be tested first: nlohmann's is_number_integer is also true for
        // unsigned values, so 9223372036854775808 would otherwise reach the signed conversion and
        // lose its value. Here it leaves months at 1.
        if (value->is_number_unsigned()) {
            const auto given = value->get<std::uint64_t>();
            if (given <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                months = static_cast<std::int64_t>(given);
        } else if (value->is_number_integer()) {
            months = value->get<std::int64_t>();
        }
    }
    // Zero and negative integers do arrive as given, so they are refused here instead of being
    // turned into one month.
    if (months < 1) throw validation_failed("months must be a positive integer", "months");
    return months;
}

// The run amount: the monthly amount rounded before it is multiplied, capped at what
// remains; a monthly amount that rounds to nothing takes the whole remainder.
Decimal depreciation_run_amount(const Scale& scale, const Decimal& basis, const Decimal& remaining,
                                std::int64_t useful_life_months, std::int64_t months) {
    // The caller must have checked that the life is at least 1, since it is the divisor. A basis
    // of 100.00 over 3 months at two places gives 33.33, so three one-month runs book 99.99 and a
    // fourth run takes the last 0.01 through the cap below.
    const Decimal monthly = divide_rounded(basis, Decimal(useful_life_months), scale.places);
    Decimal amount;
    try {
        // months comes from the request with no upper limit, so this product can overflow even for
        // a modest monthly amount.
        amount = scale.money(monthly * Decimal(months));
    } catch (const DecimalOverflow&) {
        // Beyond the decimal's range the product is far above any remainder.
        return remaining;
    }
    // This test has to come before the comparison: a zero amount is smaller than any positive
    // remainder and would otherwise be returned, giving an entry with no value.
    if (!amount.is_positive()) return remaining;
    // With a monthly 100.00, 5 months and 300.00 remaining, 500.00 is cut to 300.00, so
    // accumulated depreciation cannot pass the basis through a run.
    return amount < remaining ? amount : remaining;
}

// amount_key picks the side, "debit_source" or "credit_source", and the other key is left out of
// the line. The rate is fixed at "1" because both events pass the policy's functional currency as
// the source currency.
json entry_line(const Scale& scale, int line_no, const std::string& account_id, std::string_view amount_key,
                const Decimal& amount, const std::string& currency, const json& dimensions) {
    return {{"line_no", line_no},
            {"account_id", account_id},
            {std::string(amount_key), scale.text(amount)},
            {"source_currency", currency},
            {"exchange_rate", "1"},
            {"dimensions", dimensions}};
}

// The id of the entry create_posted_entry answered.
std::string posted_entry_id(const json& entry, std::string_view missing_message) {
    // The id links the run row, and for a disposal the asset row, to the entry. Checking it before
    // those writes keeps them from being stored with no entry behind them.
    const auto id = entry.find("id");
    if (id == entry.end() || !id->is_string()) throw ApiError::internal(std::string(missing_message));
    return id->get<std::string>();
}

// The value is passed on as received, and the same value goes on each line of the entry. A request
// without the field gives JSON null.
json request_dimensions(const json& payload) {
    const json* value = payload_field(payload, "dimensions");
    return value ? *value : json(nullptr);
}

// The event's own row, then the asset's audit row: the answer {"asset", "run"}. The asset
// row is already changed, at `now`.
json record_asset_event(db::Connection& conn, std::string_view book_id, const HeaderList& headers,
                        const FixedAssetRecord& asset, const json& before, std::string_view audit_action,
                        FixedAssetRunRow run, std::string_view now) {
    // Callers leave asset_id to this function, so the run cannot name a different asset from the
    // audit row.
    run.asset_id = asset.id;
    const std::string run_id = insert_fixed_asset_run(conn, book_id, run, now);
    // The asset is read again rather than patched in memory, so the audit and the answer show the
    // stored row. This is why the caller's UPDATE has to run first.
    json after = get_fixed_asset(conn, book_id, asset.id);
    write_audit(conn, std::string(book_id), "fixed_asset", asset.id, audit_action, headers, before, after);
    // The asset JSON is moved out only after the audit has used it. The run is also read back,
    // which adds the asset's code and name from the join.
    return {{"asset", std::move(after)}, {"run", get_fixed_asset_run(conn, book_id, run_id)}};
}

// The asset an event starts from and its JSON before the event; an asset whose use has
// ended is refused with the action's own conflict.
struct AssetInUse {
    // Holds the values from before the event. It is not refreshed after the UPDATE, so later steps
    // work out new amounts from these old ones.
    FixedAssetRecord record;
    json before;
};

// The code and message are parameters because the same refusal is reported as
// "FIXED_ASSET_ARCHIVED" by depreciation and "FIXED_ASSET_DISPOSAL_LOCKED" by disposal. An id not
// found in the book fails earlier with a 404.
AssetInUse asset_in_use(db::Connection& conn, std::string_view book_id, std::string_view asset_id,
                        std::string_view closed_code, std::string_view closed_message) {
    FixedAssetRecord record = get_fixed_asset_record(conn, book_id, asset_id);
    // The two tests overlap but neither covers the other: the first also catches "archived", the
    // second also catches an asset that has a disposal entry whatever its status says.
    if (fixed_asset_status_is_closed(record.status) || fixed_asset_is_disposed(record))
        throw ApiError::conflict(std::string(closed_code), std::string(closed_message));
    // The snapshot is built before the record is moved into the result, as a moved-from record
    // would give emptied fields.
    json before = fixed_asset_to_json(record);
    return {std::move(record), std::move(before)};
}

// given is matched against the request, stored goes into disposal_type and the run's run_type, and
// status becomes the asset's new status. These three can differ for the same kind.
struct DisposalKind {
    std::string_view given;
    std::string_view stored;
    std::string_view status;
    std::string_view description_prefix;
};

// "dispose" is accepted as another word for "write_off" and is stored as such, so stored data
// holds three kinds for four request words. A new status here must also be known to
// fixed_asset_status_is_closed, or the asset would count as still in use by status.
constexpr DisposalKind kDisposalKinds[] = {
    {"sale", "sale", "sold", "Dispose asset {} via sale"},
    {"scrap", "scrap", "scrapped", "Scrap asset {}"},
    {"write_off", "write_off", "disposed", "Write off asset {}"},
    {"dispose", "write_off", "disposed", "Write off asset {}"},
};

const DisposalKind& read_disposal_kind(const json& payload) {
    // A missing disposal_type, or one that is not a string, means a write-off. A string that
    // matches no row is refused instead.
    std::string given = "write_off";
    if (const json* value = payload_field(payload, "disposal_type"); value && value->is_string())
        given = std::string(trim_white_space(value->get_ref<const std::string&>()));
    // Matching is exact after trimming: " sale " is found, "Sale" is not. The returned reference
    // points into the constant table, so it stays valid after the call.
    for (const DisposalKind& kind : kDisposalKinds)
        if (kind.given == given) return kind;
    throw validation_failed("disposal_type must be sale, scrap, or write_off", "disposal_type");
}

std::string default_disposal_description(const DisposalKind& kind, const std::string& code) {
    std::string text(kind.description_prefix);
    // Each prefix in the table must contain "{}": without it find returns npos and replace throws
    // std::out_of_range. For code FA-7 a scrap reads "Scrap asset FA-7".
    return text.replace(text.find("{}"), 2, code);
}

}  // namespace fixed_asset_postings

// Refusals come first, then the amounts, then the writes: journal entry, asset UPDATE, run row,
// audit row. The later writes depend on the earlier ones, so the order matters. No transaction is
// begun here, so the caller must hold one if the four are to succeed or fail together.
json depreciate_fixed_asset(db::Connection& conn, std::string_view book_id, std::string_view asset_id,
                            const HeaderList& headers, const json& payload) {
    namespace post = fixed_asset_postings;
    const post::AssetInUse in_use = post::asset_in_use(conn, book_id, asset_id, "FIXED_ASSET_ARCHIVED",
                                                       "disposed or archived fixed assets cannot be depreciated");
    const FixedAssetRecord& asset = in_use.record;
    const std::int64_t months = post::requested_months(payload);
    const post::EventDates dates = post::read_event_dates(payload);

    const PolicyInfo policy = effective_policy_info(conn, book_id, dates.as_of);
    const post::Scale scale{policy.scale};
    const Decimal cost = decimal_from_text(asset.cost, "cost");
    const Decimal residual_value = decimal_from_text(asset.residual_value, "residual_value");
    const Decimal accumulated = decimal_from_text(asset.accumulated_depreciation, "accumulated_depreciation");
    // Guards the division in depreciation_run_amount. A bad life can come only from the stored row
    // here, hence an internal error and not a validation error.
    if (asset.useful_life_months < 1) throw ApiError::internal("fixed asset useful_life_months must be positive");
    // A cost of 1300.00 with a residual value of 100.00 gives a basis of 1200.00. If 900.00 is
    // already accumulated, 300.00 remains.
    const Decimal basis = scale.money(cost - residual_value);
    const Decimal remaining = scale.money(basis - accumulated);
    // Also stops an asset whose residual value is equal to or above its cost, since its basis is
    // zero or negative from the start.
    if (!remaining.is_positive())
        throw ApiError::conflict("FIXED_ASSET_FULLY_DEPRECIATED", "fixed asset has no remaining depreciable basis");
    const Decimal amount = post::depreciation_run_amount(scale, basis, remaining, asset.useful_life_months, months);

    // Accounts are resolved after the amount is known, so a fully depreciated asset is refused
    // before any account problem is reported.
    const std::string expense_account =
        resolve_typed_account(conn, book_id, headers, asset.depreciation_expense_account_id,
                              "depreciation_expense_account_id", kDepreciationExpenseAccount);
    const std::string accumulated_account =
        resolve_typed_account(conn, book_id, headers, asset.accumulated_depreciation_account_id,
                              "accumulated_depreciation_account_id", kAccumulatedDepreciationAccount);
    const json dimensions = post::request_dimensions(payload);
    const std::string description = optional_string(payload, "description").value_or("Depreciation for " + asset.code);
    // Both lines carry the same amount, so the entry balances whatever rounding or capping was
    // applied.
    const json entry = create_posted_entry(
        conn, book_id,
        {{"transaction_date", dates.as_of},
         {"posting_date", dates.posting_date},
         {"source_type", "fixed_asset_depreciation"},
         {"source_ref", "fixed-asset:" + asset.code},
         {"description", description},
         {"lines", json::array({post::entry_line(scale, 1, expense_account, "debit_source", amount,
                                                 policy.functional_currency, dimensions),
                                post::entry_line(scale, 2, accumulated_account, "credit_source", amount,
                                                 policy.functional_currency, dimensions)})}},
        headers);
    const std::string entry_id = post::posted_entry_id(entry, "fixed asset depreciation journal entry id missing");

    // Continuing the numbers above, 900.00 plus a capped run of 300.00 gives 1200.00, which
    // reaches the basis and sets "fully_depreciated".
    const Decimal new_accumulated = scale.money(accumulated + amount);
    // One timestamp serves the asset's updated_at and the run's created_at and updated_at, so the
    // rows of one event can be matched by time.
    const std::string now = now_rfc3339();
    run_cached(conn, "UPDATE fixed_assets SET accumulated_depreciation = ?3, status = ?4, updated_at = ?5 "
                     "WHERE book_id = ?1 AND id = ?2",
               book_id, asset_id, scale.text(new_accumulated),
               new_accumulated >= basis ? "fully_depreciated" : "active", now);
    FixedAssetRunRow run = scale.event_row(entry_id, dates.as_of, dates.posting_date);
    // This is the number requested, even when the amount was capped: 5 months may stand beside an
    // amount worth only 3.
    run.months = months;
    run.depreciation_amount = scale.text(amount);
    return post::record_asset_event(conn, book_id, headers, asset, in_use.before, "depreciate", std::move(run), now);
}

// Follows the same order of writes as depreciate_fixed_asset, with the same need for a transaction
// held by the caller. A "fully_depreciated" asset is accepted, because that status does not end
// its use.
json dispose_fixed_asset(db::Connection& conn, std::string_view book_id, std::string_view asset_id,
                         const HeaderList& headers, const json& payload) {
    namespace post = fixed_asset_postings;
    const post::AssetInUse in_use = post::asset_in_use(conn, book_id, asset_id, "FIXED_ASSET_DISPOSAL_LOCKED",
                                                       "archived or disposed fixed assets cannot be disposed again");
    const FixedAssetRecord& asset = in_use.record;
    const post::DisposalKind& kind = post::read_disposal_kind(payload);
    const post::EventDates dates = post::read_event_dates(payload);

    const PolicyInfo policy = effective_policy_info(conn, book_id, dates.posting_date);
    const post::Scale scale{policy.scale};
    // Cost and accumulated depreciation are rounded before they are subtracted, so the carrying
    // amount agrees with the figures that are posted.
    const Decimal cost = scale.money(decimal_from_text(asset.cost, "cost"));
    const Decimal accumulated =
        scale.money(decimal_from_text(asset.accumulated_depreciation, "accumulated_depreciation"));
    // Held at zero when accumulated depreciation exceeds the cost, so the gain or loss is never
    // measured from a negative value.
    const Decimal carrying = scale.money(std::max(cost - accumulated, Decimal{}));
    const Decimal proceeds = scale.money(
        optional_decimal(payload_field(payload, "proceeds_amount"), "proceeds_amount", scale.places)
            .value_or(Decimal{}));
    if (proceeds.is_negative())
        throw validation_failed("proceeds_amount must be zero or positive", "proceeds_amount");
    // The stored kind is compared, not the request word. An explicit zero passes for any kind, and
    // a sale without proceeds is allowed and turns the whole carrying amount into a loss.
    if (proceeds.is_positive() && kind.stored != "sale")
        throw validation_failed("proceeds_amount is only allowed for sale disposals", "proceeds_amount");

    const std::string asset_account =
        resolve_typed_account(conn, book_id, headers, asset.asset_account_id, "asset_account_id", kFixedAssetAccount);
    std::optional<std::string> accumulated_account;
    // An asset that was never depreciated needs no accumulated depreciation account, so none is
    // looked up for it.
    if (accumulated.is_positive())
        accumulated_account =
            resolve_typed_account(conn, book_id, headers, asset.accumulated_depreciation_account_id,
                                  "accumulated_depreciation_account_id", kAccumulatedDepreciationAccount);
    // At most one of gain and loss is positive. With cost 1000.00, accumulated 700.00 and proceeds
    // 350.00, carrying is 300.00 and the gain 50.00; with proceeds 200.00 the loss is 100.00.
    const Decimal gain = scale.money(std::max(proceeds - carrying, Decimal{}));
    const Decimal loss = scale.money(std::max(carrying - proceeds, Decimal{}));
    // An account stays empty when its amount is zero, so a request is not refused over an account
    // the entry would not use.
    std::optional<std::string> gain_account, loss_account, cash_account;
    if (gain.is_positive())
        gain_account = resolve_typed_account(conn, book_id, headers, optional_string(payload, "gain_account_id"),
                                             "gain_account_id", kGainOnAssetDisposalAccount);
    if (loss.is_positive())
        loss_account = resolve_typed_account(conn, book_id, headers, optional_string(payload, "loss_account_id"),
                                             "loss_account_id", kLossOnAssetDisposalAccount);
    if (proceeds.is_positive())
        cash_account = resolve_cash_account(conn, book_id, headers, optional_string(payload, "cash_account_id"));
    const std::string description =
        optional_string(payload, "description").value_or(post::default_disposal_description(kind, asset.code));

    // Lines that carry nothing drop out; the rest are numbered in order.
    const json dimensions = post::request_dimensions(payload);
    json lines = json::array();
    // Numbers come from the current array size, so skipped lines leave no gaps. The lambda holds
    // lines by reference and must not be called once lines has been moved into the entry.
    const auto add_line = [&](const std::optional<std::string>& account, std::string_view side, const Decimal& value) {
        if (account && value.is_positive())
            lines.push_back(post::entry_line(scale, static_cast<int>(lines.size()) + 1, *account, side, value,
                                             policy.functional_currency, dimensions));
    };
    // In the gain example the debits are 700.00 and 350.00 and the credits 1000.00 and 50.00, both
    // 1050.00. In the loss example 700.00, 200.00 and 100.00 are debited against 1000.00.
    add_line(accumulated_account, "debit_source", accumulated);
    add_line(cash_account, "debit_source", proceeds);
    add_line(loss_account, "debit_source", loss);
    add_line(asset_account, "credit_source", cost);
    add_line(gain_account, "credit_source", gain);
    const json entry = create_posted_entry(conn, book_id,
                                           {{"transaction_date", dates.as_of},
                                            {"posting_date", dates.posting_date},
                                            {"source_type", "fixed_asset_disposal"},
                                            {"source_ref", "fixed-asset-disposal:" + asset.code},
                                            {"description", description},
                                            {"lines", std::move(lines)}},
                                           headers);
    const std::string entry_id = post::posted_entry_id(entry, "fixed asset disposal journal entry id missing");

    const std::string now = now_rfc3339();
    // disposed_at takes the posting date, not the time of the request. Storing the entry id makes
    // fixed_asset_is_disposed true from now on, while cost and accumulated depreciation stay as
    // they were.
    run_cached(conn, "UPDATE fixed_assets SET status = ?3, disposed_at = ?4, disposal_type = ?5, "
                     "disposal_entry_id = ?6, updated_at = ?7 WHERE book_id = ?1 AND id = ?2",
               book_id, asset_id, kind.status, dates.posting_date, kind.stored, entry_id, now);
    FixedAssetRunRow run = scale.event_row(entry_id, dates.as_of, dates.posting_date);
    run.run_type = std::string(kind.stored);
    run.proceeds_amount = scale.text(proceeds);
    run.carrying_amount = scale.text(carrying);
    // Signed: a gain of 50.00 is stored as 50.00, a loss of 100.00 as -100.00.
    run.gain_loss_amount = scale.text(gain - loss);
    run.note = description;
    return post::record_asset_event(conn, book_id, headers, asset, in_use.before, "dispose", std::move(run), now);
}

}  // namespace corvane
