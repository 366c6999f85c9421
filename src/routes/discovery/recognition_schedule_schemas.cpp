/*
 * Builds the schema text of recognition schedules from member lists, through the helpers of
 * schema_members. The functions share no state: a call puts its text together afresh and returns
 * it. Nested shapes such as the line and the journal entry are referred to by schema name through
 * ref_to, so a renamed schema has to be renamed in these references too. Requests limit what a
 * client may send, while results describe the same fields more loosely, for example amounts as
 * plain strings.
 */
#include "routes/discovery/recognition_schedule_schemas.h"

namespace corvane::recognition_shapes {

using namespace schema_members;

namespace recognition_members {

constexpr std::string_view kKinds =
    "prepaid_expense, deferred_revenue, accrued_expense, accrued_revenue, amortization, other";
// Shared by requests and results. The request appends two more spellings, so it takes six words
// where a schedule reads back as one of these four.
constexpr std::string_view kCadences = "daily, weekly, monthly, yearly";

}  // namespace recognition_members

using namespace recognition_members;

std::string schedule_request(Payload payload) {
    // One member list serves both bodies. On create, the description and the two source document
    // fields are plain strings; on patch they are nullable as well.
    const bool create = payload == Payload::create;
    // In period_count, minimum and maximum bind only the integer form, so the pattern repeats the
    // range for digit strings: 1 to 999 without a leading zero, 1000 to 1199, then 1200. "1199"
    // matches the second branch; "1201" and "012" match none.
    Members members = {
        {"name", kText},
        {"schedule_kind", described(one_of(kKinds), "other when absent.")},
        {"recognition_method", described(one_of("straight_line"), "The only method.")},
        {"cadence", described(one_of(std::string(kCadences) + ", annual, annually"), "monthly when absent.")},
        {"interval_count", positive_count()},
        {"start_date", kDate},
        {"period_count", "type: [integer, string]\nminimum: 1\nmaximum: 1200\n"
                         "pattern: ^([1-9][0-9]{0,2}|1[01][0-9]{2}|1200)$\n"
                         "description: Number of lines, 1 to 1200, or its digits as a string."},
        {"amount_total", described(ledger_money(Sign::positive, Given::text_only),
                                   "Amount to recognise, greater than zero; rounded to the book's scale on the start "
                                   "date (a value that rounds to zero is refused).")},
        {"debit_account_id", kText},
        {"credit_account_id", kText},
        {"dimensions", kDimensionLinks},
        {"description", create ? kString : kNullableString},
        {"source_document_kind", create ? kString : kNullableString},
        {"source_document_id", create ? kString : kNullableString},
        {"status", described(kString, "active or paused.")},
    };
    // Only create offers a code. It is not among the required names below, because an absent one
    // gets a default.
    if (create) members.insert(members.begin(), Member{"code", described(kNullableText, "SCH-0001 style when absent.")});
    return request(payload,
                   {"name", "start_date", "period_count", "amount_total", "debit_account_id", "credit_account_id"},
                   members);
}

std::string schedule_line() {
    return record({
        {"amount_total", kString},
        {"book_id", kString},
        {"created_at", kDateTime},
        {"id", kString},
        {"journal_entry_id", kNullableString},
        {"line_no", kInteger},
        {"recognition_date", kDate},
        {"reversal_entry_id", kNullableString},
        {"schedule_id", kString},
        {"status", one_of("pending, posted, reversed, cancelled")},
        {"updated_at", kDateTime},
    });
}

std::string schedule() {
    Members members = {
        {"amount_total", kString},
        {"book_id", kString},
        {"cadence", one_of(kCadences)},
        {"code", kString},
        {"created_at", kDateTime},
        {"credit_account_id", kString},
        {"debit_account_id", kString},
        {"description", kNullableString},
        {"dimensions", kDimensionLinks},
        {"id", kString},
        {"interval_count", kInteger},
        {"line_count", kInteger},
        {"name", kString},
        {"next_due_date", kNullableDate},
        {"period_count", kInteger},
        {"posted_line_count", kInteger},
        {"recognition_method", kString},
        {"recognized_amount", kString},
        {"remaining_amount", kString},
        {"schedule_kind", kString},
        {"source_document_id", kNullableString},
        {"source_document_kind", kNullableString},
        {"start_date", kDate},
        {"status", one_of("active, paused, completed, cancelled")},
        {"updated_at", kDateTime},
    };
    // Taken before `lines` is added, which keeps `lines` out of the required names: list items
    // omit it and must still fit this schema.
    const std::vector<std::string> required = names_of(members);
    members.push_back({"lines", described(array_of(ref_to("RecognitionScheduleLine")),
                                          "Every line in line order; left out of list items.")});
    // `lines` was appended behind updated_at, so the members are sorted again before they are
    // written.
    return object(required, sorted(members));
}

std::string post_due_request() {
    // No member is required: an empty object posts what is due by today's UTC date.
    return object({}, {{"as_of", described(kDate, "Lines dated on or before it post; today's UTC date when absent.")}});
}

std::string post_due_result() {
    // Pairs a journal entry with the schedule line it came from, so a client need not match the
    // two by id.
    return record({
        {"generated", array_of(record({{"entry", ref_to("JournalEntry")}, {"line", ref_to("RecognitionScheduleLine")}}))},
        {"schedule", ref_to("RecognitionSchedule")},
    });
}

std::string reverse_request() {
    return object({"reversal_date"},
                  {{"reversal_date", kDate},
                   {"reason", kString},
                   {"approval_id", described(kNullableText, "An approved entry.reverse request on the line's entry.")}});
}

std::string reverse_result() {
    return record({{"reversed_entry", ref_to("JournalEntry")}, {"schedule", ref_to("RecognitionSchedule")}});
}

}  // namespace corvane::recognition_shapes
