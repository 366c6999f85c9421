#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "http/message.h"
#include "routes/native_v1/recurring_templates/recurring_cadence.h"

// Recurring templates as stored: the kind of document they generate, the row and its
// runs, their JSON, and the check that turns a request's `template` into the stored
// payload. A stored value its reader refuses fails the read as a database error.

namespace corvane {

struct RecurringTemplateKind {
    enum class Value { invoice, bill, entry };
    Value value = Value::entry;

    // Trimmed and ASCII-lower-cased: "invoice", "bill", "entry" (also "journal",
    // "journal_entry", "journal-entry"); anything else "must be invoice, bill, or entry".
    static RecurringTemplateKind parse(std::string_view text, std::string_view field_path);
    std::string_view text() const;
};

struct RecurringTemplateRecord {
    std::string id, book_id, name;
    RecurringTemplateKind template_kind;
    RecurringCadence cadence;
    std::uint32_t interval_count = 1;
    std::string start_date;
    std::optional<std::string> end_date, next_run_date, last_run_date;
    std::string status;
    std::optional<std::string> description;
    nlohmann::json payload;
    std::int64_t run_count = 0;
    std::string created_at, updated_at;

    RecurringSchedule schedule() const;
};

// 404 "RECURRING_TEMPLATE_NOT_FOUND" when the book has no template with exactly that id.
RecurringTemplateRecord load_recurring_template_record(db::Connection& conn, std::string_view book_id,
                                                       std::string_view template_id);
// Every template of the book, unordered: the list layer sorts.
std::vector<RecurringTemplateRecord> load_book_recurring_templates(db::Connection& conn, std::string_view book_id);
// The active templates due on or before `as_of`, by next run date, creation time and id.
std::vector<RecurringTemplateRecord> load_due_recurring_templates(db::Connection& conn, std::string_view book_id,
                                                                  std::string_view as_of);

// The template JSON; with runs, its latest 20 runs newest first under "recent_runs".
nlohmann::json recurring_template_record_to_json(db::Connection& conn, const RecurringTemplateRecord& record,
                                                 bool include_runs);

// Where a payload to check comes from: a create or patch request that brings one, or the
// template's own stored payload checked again by a patch that brings none.
enum class TemplatePayloadSource { request, stored };

// The request's `template` checked against the book as of `start_date` and normalised
// into the payload a template stores; may create default accounts (audited with `headers`).
// An invoice or bill payload a request brings must be in the functional currency: stored
// payloads keep no exchange rate, so no run of another currency could post. Payloads
// already stored are checked as they always were, so a patch that brings none still passes.
nlohmann::json validate_and_normalize_recurring_template_payload(db::Connection& conn, std::string_view book_id,
                                                                 const HeaderList& headers,
                                                                 RecurringTemplateKind kind,
                                                                 std::string_view start_date,
                                                                 const nlohmann::json& value,
                                                                 TemplatePayloadSource source);

}  // namespace corvane
