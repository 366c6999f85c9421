/*
 * Answers a read request with a preview of open cash documents and, for the first of them, the
 * counter-documents it can be applied to. get_apply_workspace settles which cash document is
 * preferred, and preview_candidates puts it at the front. That front document then decides the
 * party, currency, control account and decimal places for the counter-documents and the two
 * figures. Both lists are read through scan, whose callback filters rows and stops the reading
 * once enough are kept. The side record supplies table, column and key names.
 */
#include "routes/native_v1/cash_application/apply_workspace.h"

#include <algorithm>
#include <functional>

#include "error/api_error.h"
#include "decimal/money.h"
#include "routes/native_v1/book_policies/effective_policy.h"
#include "routes/native_v1/book_policies/policy_records.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/cash_application/cash_application_support.h"
#include "routes/native_v1/cash_application/cash_on_offer.h"
#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/posted_documents/posted_document_kind.h"
#include "routes/native_v1/recognition_schedules/source_schedule_links.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "http/query_fields.h"
#include "state/app_state.h"

namespace corvane {

using nlohmann::json;

namespace apply_workspace {

// Used twice: it stops the ordered read, and it cuts the list again after the preferred item was
// added, when up to five items may be held.
constexpr size_t kPreviewLimit = 4;

// A parameter that is missing, empty or only white space counts as not given, so a blank id never
// narrows a query.
std::optional<std::string> trimmed_param(const QueryFields& fields, std::string_view name) {
    const std::optional<std::string> text = fields.text(name);
    if (!text) return std::nullopt;
    const std::string_view trimmed = trim_white_space(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Runs the query (conditions after the side's select, oldest first) and hands each row's
// object to `keep` until it answers false.
void scan(db::Connection& conn, const std::string& sql, const std::vector<std::optional<std::string>>& values,
          json (*to_json)(const db::Statement&), const std::function<bool(json)>& keep) {
    try {
        // Cached per connection; the next use resets it, also after an early stop.
        db::Statement& select = conn.cached(sql);
        // Values are bound from ?1 upwards, so their order must match the numbered placeholders in
        // the SQL.
        int index = 1;
        for (const std::optional<std::string>& value : values) select.bind(index++, value);
        // The row is turned into JSON before `keep` is called, so `keep` may run other queries on
        // this connection. It must not run the same SQL text, which would reuse this cached
        // statement in the middle of its rows.
        while (select.step())
            if (!keep(to_json(select))) break;
        // Ends the read at once; after an early stop SQLite would otherwise hold the read open
        // until the next use.
        select.reset();
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
}

// The places of the workspace's figures: the selected document's under the policy of its
// date; with nothing selected both figures are zero, at the book's latest scale.
std::uint32_t figure_places(db::Connection& conn, std::string_view book_id, const ApplyWorkspaceSide& side,
                            const std::vector<json>& cash_items) {
    if (cash_items.empty()) {
        const std::optional<json> latest = latest_book_policy_json(conn, book_id);
        const json* scale = latest ? payload_field(*latest, "scale") : nullptr;
        // A missing policy, a missing scale or one that is not an integer gives zero places.
        return scale != nullptr && scale->is_number_integer() ? static_cast<std::uint32_t>(scale->get<std::int64_t>())
                                                              : 0;
    }
    const json& selected = cash_items.front();
    const PolicyInfo policy =
        effective_policy_info(conn, book_id, document_string(selected, side.cash_date_key).value_or(""));
    return cash_money_places(policy, document_string(selected, "currency").value_or(""));
}

// The id breaks ties between rows created at the same moment, so the cut to the preview's size
// picks the same rows on each read.
std::string ordered(std::string_view alias) {
    return " ORDER BY " + std::string(alias) + ".created_at ASC, " + std::string(alias) + ".id ASC";
}

// What the cash document can still apply.
Decimal cash_offer(CashOnOffer& offers, const ApplyWorkspaceSide& side, const json& cash) {
    // An unapplied amount that is absent or not a text counts as zero; a text that is no decimal
    // goes to the reader, which reports it under this field.
    const json* unapplied = payload_field(cash, "unapplied_amount");
    const Decimal amount = decimal_from_text(unapplied && unapplied->is_string()
                                                 ? unapplied->get_ref<const std::string&>()
                                                 : std::string("0"),
                                             "unapplied_amount");
    return offers.document_offer(document_string(cash, side.party_param).value_or(""),
                                 document_string(cash, "currency").value_or(""), amount);
}

// An open cash document with cash to offer and no live recognition schedule.
bool is_cash_candidate(db::Connection& conn, std::string_view book_id, const ApplyWorkspaceSide& side,
                       CashOnOffer& offers, const json& cash) {
    // Documents with nothing to offer drop out here, before the schedule query is spent on them.
    if (!cash_offer(offers, side, cash).is_positive()) return false;
    const std::optional<std::string> id = document_string(cash, "id");
    // Without an id the schedules cannot be looked up, so such a document is no candidate.
    return id && load_active_source_linked_recognition_schedules(conn, book_id, side.schedule_source_kind, *id)
                     .empty();
}

// Up to the preview's size of candidates in order, plus the preferred one (found by its
// own query) when it is not among them; preview_workspace_items then puts it first.
std::vector<json> preview_candidates(const std::function<void(const std::optional<std::string>&,
                                                              const std::function<bool(json)>&)>& read,
                                     const std::optional<std::string>& preferred_id) {
    // Example with the limit of four: the candidates are a to f and f is preferred. The first read
    // keeps a, b, c, d and stops, the second adds f, and the final step returns f, a, b, c.
    std::vector<json> items;
    bool preferred_seen = false;
    read(std::nullopt, [&](json item) {
        preferred_seen = preferred_seen || (preferred_id && document_string(item, "id") == *preferred_id);
        items.push_back(std::move(item));
        // False at the fourth item ends the scan, so later rows are neither read nor checked.
        return items.size() < kPreviewLimit;
    });
    // Skipped when the first read already met the preferred item, which would otherwise be listed
    // twice.
    if (preferred_id && !preferred_seen)
        read(preferred_id, [&](json item) {
            items.push_back(std::move(item));
            return false;
        });
    return preview_workspace_items(std::move(items), preferred_id, kPreviewLimit);
}

}  // namespace apply_workspace

std::vector<json> preview_workspace_items(std::vector<json> items, const std::optional<std::string>& chosen,
                                          size_t limit) {
    if (chosen) {
        const auto found = std::find_if(items.begin(), items.end(),
                                        [&](const json& item) { return document_string(item, "id") == *chosen; });
        // Rotating only the range up to the found item keeps the others in order: a, b, c, d with
        // c chosen becomes c, a, b, d. An id that is not in the list changes nothing.
        if (found != items.end()) std::rotate(items.begin(), found, found + 1);
    }
    if (items.size() > limit) items.resize(limit);
    return items;
}

Decimal workspace_open_amount(const json& document) {
    std::optional<std::string> text = document_string(document, "gross_amount_due");
    // A blank gross amount falls back as an absent one does: "  " next to an amount_due of "12.50"
    // gives 12.50. A gross text that is not blank is used even if it cannot be parsed.
    if (!text || trim_white_space(*text).empty()) text = document_string(document, "amount_due");
    return decimal_from_text(text.value_or("0"), "amount_due");
}

HttpResponse get_apply_workspace(Request& req, const ApplyWorkspaceSide& side) {
    using namespace apply_workspace;
    const std::string& book_id = req.param("book_id");
    const QueryFields fields(req.query, {side.cash_param, side.counter_param, side.party_param});
    db::PooledConnection conn = req.app().connection();
    // The scope is checked before the book is looked up, so a caller without it gets the scope
    // error whether or not the book exists.
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    const std::optional<std::string> cash_param = trimmed_param(fields, side.cash_param);
    const std::optional<std::string> counter_param = trimmed_param(fields, side.counter_param);
    const std::optional<std::string> party_param = trimmed_param(fields, side.party_param);

    CashOnOffer offers(*conn, side.application_side(), book_id);
    // One statement per narrowing, so a lookup by id uses the key and a scan the
    // (book_id, created_at, id) index.
    const std::string cash_alias(side.cash_alias);
    // The status condition is part of each variant, so a document asked for by id must still be
    // open to be selected.
    const std::string cash_base = std::string(side.cash_select) + " WHERE " + cash_alias + ".book_id = ?1 AND " +
                                  cash_alias + ".status IN ('unapplied', 'partial')";
    const std::string cash_all = cash_base + ordered(cash_alias);
    const std::string cash_by_id = cash_base + " AND " + cash_alias + ".id = ?2";
    // The column name comes from the side and cannot be a bound value, hence the quoting; the
    // party id itself is bound as ?2.
    const std::string cash_by_party =
        cash_base + " AND " + cash_alias + "." + quote_sql_identifier(side.party_param) + " = ?2" + ordered(cash_alias);
    // The candidates in order, narrowed to one id or one party.
    const auto read_cash = [&](const std::optional<std::string>& id, const std::optional<std::string>& party,
                               const std::function<bool(json)>& keep) {
        // An id takes precedence over a party. The one extra value is ?2 in both narrowed queries,
        // while cash_all takes only the book.
        const std::string& sql = id ? cash_by_id : party ? cash_by_party : cash_all;
        std::vector<std::optional<std::string>> values{book_id};
        if (id || party) values.push_back(id ? id : party);
        scan(*conn, sql, values, side.cash_to_json, [&](json cash) {
            // A row that is no candidate answers true and the scan goes on; `keep` sees candidates
            // only and alone decides when to stop.
            return !is_cash_candidate(*conn, book_id, side, offers, cash) || keep(std::move(cash));
        });
    };
    std::optional<std::string> preferred_cash;
    const auto first_id = [&](const std::optional<std::string>& id, const std::optional<std::string>& party) {
        read_cash(id, party, [&](json cash) {
            preferred_cash = document_string(cash, "id");
            return false;
        });
    };
    // The requested id is tried first. If it is unknown, closed or has nothing to offer, it is
    // passed over without an error and the party's oldest candidate is used instead. With neither,
    // the overall oldest candidate ends up in front.
    if (cash_param) first_id(cash_param, std::nullopt);
    if (!preferred_cash && party_param) first_id(std::nullopt, party_param);
    const std::vector<json> cash_items = preview_candidates(
        [&](const std::optional<std::string>& id, const std::function<bool(json)>& keep) {
            read_cash(id, std::nullopt, keep);
        },
        preferred_cash);

    std::vector<json> counter_items;
    Decimal allocatable;
    Decimal balance;
    const std::uint32_t places = figure_places(*conn, book_id, side, cash_items);
    if (!cash_items.empty()) {
        // The preferred document if there is one, since the preview moved it to the front; the
        // rest of the answer depends on this choice.
        const json& selected = cash_items.front();
        allocatable = cash_offer(offers, side, selected);
        const std::string counter_alias(side.counter_alias);
        // Party and currency are also conditions of the lookup by id, so a requested
        // counter-document of another customer or currency is not found and the ordinary list is
        // shown.
        const std::string counter_base =
            std::string(side.counter_select) + " WHERE " + counter_alias + ".book_id = ?1 AND " + counter_alias + "." +
            quote_sql_identifier(side.party_param) + " = ?2 AND " + counter_alias + ".currency = ?3 AND " +
            counter_alias + ".status NOT IN ('paid', 'void')";
        const std::string counter_all = counter_base + ordered(counter_alias);
        const std::string counter_by_id = counter_base + " AND " + counter_alias + ".id = ?4";
        const std::string party = document_string(selected, side.party_param).value_or("");
        const std::string currency = document_string(selected, "currency").value_or("");
        std::optional<std::string> control;
        if (!side.control_match_key.empty()) {
            control = document_string(selected, side.control_match_key);
            // A blank control account is treated as none, and the counter-documents are then not
            // narrowed by account.
            if (control && trim_white_space(*control).empty()) control.reset();
        }
        const auto read_counters = [&](const std::optional<std::string>& id, const std::function<bool(json)>& keep) {
            std::vector<std::optional<std::string>> values{book_id, party, currency};
            if (id) values.push_back(id);
            scan(*conn, id ? counter_by_id : counter_all, values, side.counter_to_json, [&](json counter) {
                // complete_counters works on a list in place, so the single object is wrapped. It
                // has to run before the checks below, which read the fields it fills in.
                std::vector<json> one{std::move(counter)};
                side.complete_counters(*conn, book_id, one);
                try {
                    if (!workspace_open_amount(one.front()).is_positive()) return true;
                } catch (const ApiError&) {
                    return true;  // an unreadable open amount leaves the invoice out
                }
                if (control && std::string(trim_white_space(document_string(one.front(), side.control_match_key)
                                                                .value_or(""))) != trim_white_space(*control))
                    return true;
                return keep(std::move(one.front()));
            });
        };
        std::optional<std::string> preferred_counter;
        if (counter_param)
            read_counters(counter_param, [&](json) {
                // Set only when the requested counter-document passed the filters above; otherwise
                // no item is moved to the front.
                preferred_counter = counter_param;
                return false;
            });
        counter_items = preview_candidates(read_counters, preferred_counter);
        // Each at the places it is settled at, as :apply reads it.
        for (const json& counter : counter_items) balance += round_money(workspace_open_amount(counter), places);
    }

    json body = json::object();
    body[std::string(side.counter_list_key)] = counter_items;
    body[std::string(side.balance_key)] = money_text(balance, places);
    body[std::string(side.cash_list_key)] = cash_items;
    body[std::string(side.allocatable_key)] = money_text(allocatable, places);
    return json_body_response(200, body);
}

}  // namespace corvane
