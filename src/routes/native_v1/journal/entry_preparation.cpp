/*
 * Turns a request payload, with its lines as JSON or as typed fields, into a checked
 * PreparedEntry, or throws the first refusal met. Header dates come first, because the book policy
 * they select gives the scale and functional currency by which each line is rounded. The lines
 * then pass through one template that reads both kinds through the same member names and adds to
 * shared totals and line numbers. Accounts and tax codes are looked up after all lines have
 * passed, and the balance is tested last. A poster that builds its own lines can run the balancing
 * functions first, so that rounding leaves no gap for that last test to refuse.
 */
#include "routes/native_v1/journal/entry_preparation.h"

#include <limits>
#include <map>
#include <set>
#include <utility>

#include "error/api_error.h"
#include "decimal/money.h"
#include "routes/native_v1/book_policies/effective_policy.h"
#include "routes/native_v1/books/book_records.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/chart_of_accounts/account_service.h"
#include "routes/native_v1/chart_of_accounts/dimension_links.h"
#include "routes/native_v1/fiscal_periods/posting_period_lock.h"
#include "routes/native_v1/request_frame/dates.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/tax_engine/document_tax_postings.h"
#include "routes/native_v1/tax_engine/tax_codes.h"
#include "routes/native_v1/tax_engine/tax_detail.h"
#include "text/ascii.h"
#include "text/json_reader.h"
#include "text/text_keyed_values.h"

namespace corvane {

// The highest running total add_to_total lets through; a total equal to it still passes. It is
// parsed once, on first use, and the same object is handed out afterwards.
const Decimal& ledger_total_limit() {
    static const Decimal limit = *Decimal::parse("9223372036854.775807");
    return limit;
}

namespace {

using nlohmann::json;

// Debits and credits are summed apart and never netted, so each side is held to the ledger limit
// on its own. One of these is kept per source currency and one for the functional currency.
struct SideTotals {
    Decimal debit;
    Decimal credit;
};

// The index counts from zero, unlike a line number that is filled in: an error on the first line
// names "lines[0]", though its default line_no is 1.
std::string line_path(std::size_t index) { return "lines[" + std::to_string(index) + "]"; }

// What a line keeps of its tax detail: the code it names and the stored text.
struct LineTaxDetail {
    // The code is kept beside the text so that prepare_line can compare it with the line's own
    // tax_code_id without parsing the text again.
    std::string tax_code_id;
    std::string text;
};

// The details and dimensions of an entry's lines read back, by their text: a document's
// lines often carry the same ones, and reading one back is a function of its text alone
// while the entry is prepared (nothing changes the dimension values meanwhile).
class ReadBackDetails {
public:
    std::optional<std::string> dimension_json(db::Connection& conn, std::string_view book_id, const json* dimensions,
                                              const std::string& field) {
        // A line without links is still normalised, as an empty object, so it passes the same
        // function as a payload line that leaves the member out. No key is built for it.
        if (dimensions == nullptr) return normalize_line_dimension_json(conn, book_id, json::object(), field);
        key_.clear();
        append_json_value_key(*dimensions, key_);
        // A refusal is not kept: the next line with the same links is refused again.
        return dimensions_.of(key_, [&] {
            // The links are wrapped under "dimensions" because the normaliser takes a whole line
            // object, not the bare value.
            return normalize_line_dimension_json(conn, book_id, json{{"dimensions", *dimensions}}, field);
        });
    }

    // The breakdown is written to text, and that text is the key. What the line stores is the text
    // from reading it back, not the key itself, so a typed line goes through the reader before it
    // is kept.
    LineTaxDetail of(const DocumentTaxBreakdown& breakdown, std::string_view label) {
        const std::string text = document_tax_detail_text(breakdown);
        return read_.of(text, [&] {
            ReadBackTaxDetail read = document_tax_detail_read_back(breakdown, text, label);
            return LineTaxDetail{std::move(read.detail.tax_code_id), std::move(read.text)};
        });
    }

private:
    TextKeyedValues<LineTaxDetail> read_;
    TextKeyedValues<std::optional<std::string>> dimensions_;
    // A buffer for the key of the dimensions at hand, cleared on each use, so that a long document
    // does not build a new string for each line.
    std::string key_;
};

// A line's members as its JSON payload gives them.
class PayloadLine {
public:
    // `built` for a line a poster built and handed over beside its payload: a functional
    // amount it sets is its own, zero included (the line that takes a document's rounding).
    explicit PayloadLine(const json& line, bool built = false) : line_(line), built_(built) {}
    bool is_object() const { return line_.is_object(); }
    // Tells a deliberate zero from an amount left out. With source 100.00 at rate 1.5, a caller's
    // debit_functional of 0 counts as not given and becomes 150.00, while the same zero on a built
    // line stays zero. A JSON null counts as not given in both cases.
    bool functional_set(std::string_view key) const {
        const json* value = built_ ? payload_field(line_, key) : nullptr;
        return value != nullptr && !value->is_null();
    }
    std::optional<std::string> text(std::string_view key) const { return optional_string(line_, key); }
    const json* number(std::string_view key) const { return payload_field(line_, key); }
    Decimal decimal(std::string_view key, const std::string& field, bool zero_when_missing) const {
        return decimal_from_value(payload_field(line_, key), field, zero_when_missing);
    }
    // Presence alone counts here, so a member set to null is present too.
    bool has(std::string_view key) const { return line_.contains(key); }
    // The detail's code and its stored text, its amounts at the line's places.
    std::optional<LineTaxDetail> tax_detail(const std::string& field, std::uint32_t places) const {
        const json* value = payload_field(line_, "tax_detail");
        if (value == nullptr || value->is_null()) return std::nullopt;
        // The places are the line's currency's, never those the caller wrote a number with.
        const DocumentTaxBreakdown detail = document_tax_detail_from_value(*value, field, places);
        std::string text = document_tax_detail_text(detail);
        return LineTaxDetail{std::move(detail.tax_code_id), std::move(text)};
    }
    std::optional<std::string> dimension_json(db::Connection& conn, std::string_view book_id,
                                              const std::string& field) const {
        return normalize_line_dimension_json(conn, book_id, line_, field);
    }

private:
    const json& line_;
    bool built_;
};

// The same members read from the fields of a payload, as the payload would give them.
class FieldsLine {
public:
    // Holds references to both the fields and the shared details, so it must not outlive either;
    // prepare_entry makes one per line and drops it after the call.
    FieldsLine(const EntryLineFields& line, ReadBackDetails& details) : line_(line), details_(details) {}
    bool is_object() const { return true; }
    std::optional<std::string> text(std::string_view key) const {
        if (key == "account_id") return non_blank(line_.account_id);
        if (key == "source_currency") return non_blank(line_.source_currency);
        if (key == "description") return line_.description ? non_blank(*line_.description) : std::nullopt;
        if (key == "tax_code_id") return line_.tax ? non_blank(line_.tax->tax_code_id) : std::nullopt;
        if (key == "tax_override_reason")
            return line_.tax && line_.tax->tax_override_reason ? non_blank(*line_.tax->tax_override_reason)
                                                               : std::nullopt;
        // An unknown key is a programming error, not bad input. A new text member read in
        // prepare_line must be added here as well, or typed lines throw while JSON lines go on
        // working.
        throw std::logic_error("entry line fields have no text member " + std::string(key));
    }
    std::int64_t line_no() const { return line_.line_no; }
    Decimal decimal(std::string_view key, const std::string& field, bool zero_when_missing) const {
        if (key == "exchange_rate") return decimal_from_string_value(line_.exchange_rate, field, zero_when_missing);
        // The typed line has one amount and a flag for its side. Asked for the other side, it
        // falls through to the last return and is read as a missing value, just as a payload
        // without that member would be.
        if (key == (line_.debit ? "debit_source" : "credit_source"))
            return decimal_from_string_value(line_.amount, field, zero_when_missing);
        if (!line_.functional.empty() && key == (line_.debit ? "debit_functional" : "credit_functional"))
            return decimal_from_string_value(line_.functional, field, zero_when_missing);
        if (key == "tax_amount_override" && line_.tax && line_.tax->tax_amount_override)
            return decimal_from_string_value(decimal_to_text(*line_.tax->tax_amount_override), field,
                                             zero_when_missing);
        // The ratio is written out as text and read again, so it takes the same reader as a ratio
        // sent by a caller.
        if (key == "tax_claimable_ratio" && line_.tax)
            return decimal_from_string_value(decimal_to_scale_text(line_.tax->tax_claimable_ratio, kRatioPlaces),
                                             field, zero_when_missing);
        return decimal_from_value(nullptr, field, zero_when_missing);
    }
    bool functional_set(std::string_view key) const {
        return !line_.functional.empty() && key == (line_.debit ? "debit_functional" : "credit_functional");
    }
    bool has(std::string_view key) const {
        // A typed line with tax always states its ratio, so a ratio of zero is stored as zero and
        // not left unset.
        if (key == "tax_claimable_ratio") return line_.tax != nullptr;
        throw std::logic_error("entry line fields do not tell member " + std::string(key));
    }
    // The breakdown was worked out at the document's places.
    std::optional<LineTaxDetail> tax_detail(const std::string& field, std::uint32_t) const {
        if (line_.tax == nullptr) return std::nullopt;
        return details_.of(*line_.tax, field);
    }
    std::optional<std::string> dimension_json(db::Connection& conn, std::string_view book_id,
                                              const std::string& field) const {
        return details_.dimension_json(conn, book_id, line_.dimensions, field);
    }

private:
    // What optional_string gives for a string member.
    static std::optional<std::string> non_blank(std::string_view text) {
        const std::string_view trimmed = trim_white_space(text);
        if (trimmed.empty()) return std::nullopt;
        return std::string(trimmed);
    }

    const EntryLineFields& line_;
    ReadBackDetails& details_;
};

// Works for either line class, as both answer text() alike; text that is blank after trimming
// counts as missing in a typed line. The error names the full path, such as "lines[2].account_id".
template <typename Line>
std::string required_line_text(const Line& line, std::string_view key, const std::string& path) {
    if (auto text = line.text(key)) return *text;
    throw validation_failed(std::string(key) + " is required", path + "." + std::string(key));
}

// What the lines of one entry share while they are prepared: one buffer for the field paths
// the readers are handed (only an error keeps one), and the last source currency with its
// upper-case form (a document's lines nearly all name one).
struct LineScratch {
    std::string field;
    std::string currency;
    std::string upper_currency;

    // The path of `member` of the line at `path`, valid until the next call.
    const std::string& field_of(const std::string& path, std::string_view member) {
        field.assign(path).append(".").append(member);
        return field;
    }
    // Converts again only when the code differs from the previous one. The emptiness test covers
    // the first call, when there is no previous code. The returned reference changes with the next
    // different code, so callers copy it.
    const std::string& upper(const std::string& code) {
        if (upper_currency.empty() || code != currency) {
            upper_currency = uppercase_code(code);
            currency = code;
        }
        return upper_currency;
    }
};

// The stored tables take no negative amount: refused at its own field path.
template <typename Line>
Decimal non_negative_amount(const Line& line, std::string_view key, const std::string& path, LineScratch& scratch) {
    const std::string& field = scratch.field_of(path, key);
    // A missing side is read as zero, so the two sides can be compared as numbers without asking
    // which was sent. The field reference stays good until the throw because nothing calls
    // field_of in between.
    Decimal value = line.decimal(key, field, true);
    if (value.is_negative()) throw validation_failed(std::string(key) + " must not be negative", field);
    return value;
}

std::int64_t line_number(const FieldsLine& line, std::size_t) { return line.line_no(); }

// Takes an integer line_no as given, zero and negatives included. A missing one, a string, a
// fraction or a number above the signed 64-bit range gives way to the position plus one. The
// fallback can meet a number given elsewhere: if the first line says 2 and the second says
// nothing, both come to 2 and prepare_line refuses the second.
std::int64_t line_number(const PayloadLine& line, std::size_t index) {
    const json* value = line.number("line_no");
    if (value && value->is_number_integer()) {
        // The JSON library counts unsigned numbers as integers too, so they are told apart first:
        // reading a large unsigned value straight as signed would wrap it to a negative line
        // number.
        if (value->is_number_unsigned()) {
            const auto number = value->get<std::uint64_t>();
            if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return static_cast<std::int64_t>(number);
        } else {
            return value->get<std::int64_t>();
        }
    }
    return static_cast<std::int64_t>(index) + 1;
}

// The field `member` of the line at `path`; written only for an error, as every line passes here.
std::string line_field(const std::string& path, std::string_view member) { return path + "." + std::string(member); }

// Adds an amount to a running total, refusing totals the ledger cannot sum.
void add_to_total(Decimal& total, const Decimal& amount, const std::string& path, std::string_view member) {
    total += amount;
    // Testing the upper bound is enough, since prepare_line adds only amounts already refused when
    // negative, so a total never falls. Testing after each addition lets the error name the line
    // that went over.
    if (total > ledger_total_limit())
        throw validation_failed("amount exceeds the range of the ledger", line_field(path, member));
}

// The product is returned unrounded and the callers round it. It can overflow the decimal type
// before there is any total to test, so the overflow is turned into the same refusal that
// add_to_total gives.
Decimal functional_amount(const Decimal& source, const Decimal& rate, const std::string& path, std::string_view member) {
    try {
        return source * rate;
    } catch (const DecimalOverflow&) {
        throw validation_failed("amount exceeds the range of the ledger", line_field(path, member));
    }
}

// What the stored line rules demand beyond the payload's own tests: after rounding, one
// source side is above zero, and at most one functional side. A source amount worth less
// than one unit of the book's scale moves nothing in the functional currency: its line keeps
// the source amount it moves and a functional amount of zero, so every total of the ledger
// stays the sum of its lines' own roundings.
void ensure_rounded_sides(const PreparedLine& line, const std::string& path) {
    // The source sides were tested before rounding, but rounding can empty one: 0.004 at two
    // places becomes 0.00, and the line would move nothing.
    if (line.debit_source.is_zero() && line.credit_source.is_zero())
        throw validation_failed("a line must have a debit or credit amount", path);
    if (line.debit_functional.is_positive() && line.credit_functional.is_positive())
        throw validation_failed("a line cannot have both debit and credit functional amounts", path);
}

template <typename Line>
PreparedLine prepare_line(db::Connection& conn, std::string_view book_id, const Line& line, std::size_t index,
                          std::uint32_t scale, std::string_view functional_currency,
                          std::set<std::int64_t>& line_numbers,
                          std::map<std::string, SideTotals>& source_totals, SideTotals& functional_totals,
                          LineScratch& scratch, bool mirrors_posted_line) {
    const std::string path = line_path(index);
    if (!line.is_object()) throw validation_failed("line must be an object", path);

    // Apart from the shared totals, line numbers and scratch, a line is prepared on its own. A
    // throw leaves those half updated, which does no harm as the whole entry is given up with it.
    PreparedLine prepared;
    prepared.account_id = required_line_text(line, "account_id", path);

    prepared.line_no = line_number(line, index);
    if (!line_numbers.insert(prepared.line_no).second)
        throw validation_failed("line_no must be unique", path + ".line_no");

    prepared.source_currency = scratch.upper(required_line_text(line, "source_currency", path));

    prepared.exchange_rate = line.decimal("exchange_rate", scratch.field_of(path, "exchange_rate"), false);
    if (!prepared.exchange_rate.is_positive())
        throw ApiError::bad_request("FX_RATE_REQUIRED",
                                    line_field(path, "exchange_rate") + ": exchange_rate must be greater than zero");
    // The rate is stored in its shortest form; beyond the stored digits it cannot be kept.
    if (prepared.exchange_rate.normalized().scale() > kStoredRateDigits)
        throw validation_failed("exchange_rate must have at most 12 decimal places", line_field(path, "exchange_rate"));

    Decimal debit_source = non_negative_amount(line, "debit_source", path, scratch);
    Decimal credit_source = non_negative_amount(line, "credit_source", path, scratch);
    if (debit_source.is_positive() && credit_source.is_positive())
        throw validation_failed("a line cannot have both debit and credit amounts", path);
    if (debit_source.is_zero() && credit_source.is_zero())
        throw validation_failed("a line must have a debit or credit amount", path);

    Decimal debit_functional = non_negative_amount(line, "debit_functional", path, scratch);
    Decimal credit_functional = non_negative_amount(line, "credit_functional", path, scratch);
    // A functional amount above zero is kept as given and not compared with the rate. Otherwise it
    // is derived from the source amount before that is rounded: 1.004 at rate 100 gives 100.40,
    // where the rounded 1.00 would give 100.00. An amount given on the opposite side is not
    // dropped; beside a derived amount above zero, ensure_rounded_sides refuses the line.
    if (debit_source.is_positive() && debit_functional.is_zero() && !line.functional_set("debit_functional"))
        debit_functional = functional_amount(debit_source, prepared.exchange_rate, path, "debit_functional");
    if (credit_source.is_positive() && credit_functional.is_zero() && !line.functional_set("credit_functional"))
        credit_functional = functional_amount(credit_source, prepared.exchange_rate, path, "credit_functional");

    // Source amounts in another currency keep that currency's minor units. A reversal cancels
    // exactly what was posted, at the places it was kept with (an earlier build kept sen).
    std::uint32_t source_places = currency_places(scale, prepared.source_currency, functional_currency);
    // Places are only ever widened here. If the currency now has 0 places and the posted amount
    // was 12.34, the line is kept at 2 places; rounding to 12 would leave 0.34 of the original
    // standing. The side not used is zero and does not get in the way.
    if (mirrors_posted_line)
        source_places = std::max({source_places, debit_source.scale(), credit_source.scale()});
    // Kept with the line because its tax override and tax detail are rounded to the same places
    // further down.
    prepared.source_places = source_places;
    prepared.debit_source = round_money(debit_source, source_places);
    prepared.credit_source = round_money(credit_source, source_places);
    prepared.debit_functional = round_money(debit_functional, scale);
    prepared.credit_functional = round_money(credit_functional, scale);
    ensure_rounded_sides(prepared, path);

    // Totals take the rounded amounts, the same ones the line keeps, so the balance test sees what
    // will be stored. A currency met for the first time starts from zero on both sides.
    SideTotals& currency_totals = source_totals[prepared.source_currency];
    add_to_total(currency_totals.debit, prepared.debit_source, path, "debit_source");
    add_to_total(currency_totals.credit, prepared.credit_source, path, "credit_source");
    add_to_total(functional_totals.debit, prepared.debit_functional, path, "debit_functional");
    add_to_total(functional_totals.credit, prepared.credit_functional, path, "credit_functional");

    prepared.tax_code_id = line.text("tax_code_id");
    // Missing and zero read alike here, so an override of zero means no override. That is why a
    // reason beside a zero override is refused below rather than stored without an amount to
    // explain.
    const Decimal override_amount = line.decimal("tax_amount_override", scratch.field_of(path, "tax_amount_override"), true);
    const Decimal ratio = line.decimal("tax_claimable_ratio", scratch.field_of(path, "tax_claimable_ratio"), true);
    prepared.tax_override_reason = line.text("tax_override_reason");
    if (override_amount.is_negative())
        throw validation_failed("tax_amount_override must not be negative", path + ".tax_amount_override");
    if (override_amount.is_positive() && !prepared.tax_code_id)
        throw validation_failed("tax_amount_override requires tax_code_id", path + ".tax_amount_override");
    if (override_amount.is_positive() && !prepared.tax_override_reason)
        throw validation_failed("tax_override_reason is required when tax_amount_override is set",
                                path + ".tax_override_reason");
    if (prepared.tax_override_reason && override_amount.is_zero())
        throw validation_failed("tax_override_reason requires tax_amount_override", path + ".tax_override_reason");
    // The range is tested even when the line names no tax code, though the ratio is then not kept.
    if (ratio.is_negative() || ratio > Decimal(1))
        throw validation_failed("tax_claimable_ratio must be between 0 and 1", path + ".tax_claimable_ratio");

    if (override_amount.is_positive()) prepared.tax_amount_override = round_money(override_amount, source_places);
    // With a tax code there are three outcomes: a ratio of 0.333333 is stored as 0.3333, a ratio
    // stated as zero is stored as zero, and one left out stays unset. Collapsing the last two
    // would lose the difference between "nothing claimable" and "not stated".
    if (prepared.tax_code_id) {
        if (ratio.is_positive())
            prepared.tax_claimable_ratio = ratio.round_dp(4);
        else if (line.has("tax_claimable_ratio"))
            prepared.tax_claimable_ratio = Decimal();
    }

    if (std::optional<LineTaxDetail> detail = line.tax_detail(scratch.field_of(path, "tax_detail"), source_places)) {
        // The codes are compared only when the line names one itself; a detail on a line without a
        // code is kept as it is.
        if (prepared.tax_code_id && detail->tax_code_id != *prepared.tax_code_id)
            throw validation_failed("tax_detail.tax_code_id must match tax_code_id", path + ".tax_detail.tax_code_id");
        prepared.tax_detail_json = std::move(detail->text);
    }

    prepared.description = line.text("description");
    // The one step of a line that is handed the connection, so it comes after every test that
    // needs only the line's own values.
    prepared.dimension_json = line.dimension_json(conn, book_id, scratch.field_of(path, "dimensions"));
    return prepared;
}

// Both kinds of lines: the payload's own "lines" when `lines` is none.
PreparedEntry prepare_entry(db::Connection& conn, std::string_view book_id, const json& payload,
                            const std::vector<EntryLineInput>* lines, bool allow_inactive_references) {
    ensure_book_exists(conn, book_id);

    PreparedEntry entry;
    entry.book_id = std::string(book_id);
    const CivilDate transaction_date = parse_date(required_string(payload, "transaction_date"));
    const CivilDate posting_date = parse_date(required_string(payload, "posting_date"));
    // The same day is allowed for both dates; only an earlier posting date is refused.
    if (posting_date < transaction_date)
        throw validation_failed("posting_date cannot be earlier than transaction_date", "posting_date");
    entry.transaction_date = format_date(transaction_date);
    entry.posting_date = format_date(posting_date);

    // The two dates serve different lookups. A document dated 30 June and posted on 2 July takes
    // the scale and currency of the policy in force on 30 June, but needs the period of 2 July to
    // be open.
    const PolicyInfo policy = effective_policy_info(conn, book_id, entry.transaction_date);
    entry.policy_id = policy.id;
    entry.scale = policy.scale;
    // Line currencies are upper-cased as well, so the comparison of the two in currency_places
    // does not depend on how either was written.
    entry.functional_currency = ascii_upper(policy.functional_currency);
    ensure_posting_period_open(conn, book_id, entry.posting_date, false);

    entry.source_ref = required_string(payload, "source_ref");
    entry.source_type = required_string(payload, "source_type");
    entry.description = required_string(payload, "description");
    entry.document_number = optional_string(payload, "document_number");
    entry.attachment_ids = optional_string_array(payload_field(payload, "attachment_ids"), "attachment_ids");
    entry.external_doc_ids = optional_string_array(payload_field(payload, "external_doc_ids"), "external_doc_ids");
    ensure_attachment_ids(conn, book_id, entry.attachment_ids);

    // This test must come before the payload's lines are used below: indexing a constant JSON
    // object with a key it lacks is undefined. When typed lines are handed over, the payload's own
    // "lines" is not looked at.
    if (!lines) {
        const json* payload_lines = payload_field(payload, "lines");
        if (!payload_lines || !payload_lines->is_array() || payload_lines->size() < 2)
            throw validation_failed("at least two lines are required", "lines");
    } else if (lines->size() < 2) {
        throw validation_failed("at least two lines are required", "lines");
    }

    std::set<std::int64_t> line_numbers;
    std::map<std::string, SideTotals> source_totals;  // byte order of the currency codes
    SideTotals functional_totals;
    std::vector<std::string> account_ids;
    const std::size_t line_count = lines ? lines->size() : payload["lines"].size();
    entry.lines.reserve(line_count);
    account_ids.reserve(line_count);
    LineScratch scratch;
    // The two line classes share no base type, so a generic lambda picks the matching
    // prepare_line. The position passed in gives the error path and, for a JSON line, the default
    // line number.
    auto prepare = [&](const auto& line, std::size_t index) {
        entry.lines.push_back(prepare_line(conn, book_id, line, index, entry.scale, entry.functional_currency,
                                           line_numbers, source_totals, functional_totals, scratch,
                                           allow_inactive_references));
        account_ids.push_back(entry.lines.back().account_id);
    };
    if (lines) {
        // One for the whole loop, so that lines carrying the same tax detail or dimensions share
        // the work. It lives no longer than the loop, as its results hold only while the dimension
        // values stand still.
        ReadBackDetails read_back_details;
        for (std::size_t index = 0; index < lines->size(); ++index) {
            // A handed-over list may mix both forms. Its JSON lines are marked as built, so a
            // functional zero set by balance_functional_rounding survives; lines from the payload
            // below are not.
            if (const auto* fields = std::get_if<EntryLineFields>(&(*lines)[index]))
                prepare(FieldsLine(*fields, read_back_details), index);
            else
                prepare(PayloadLine(std::get<json>((*lines)[index]), true), index);
        }
    } else {
        const json& payload_lines = payload["lines"];
        for (std::size_t index = 0; index < payload_lines.size(); ++index) prepare(PayloadLine(payload_lines[index]), index);
    }

    // Run once all lines have passed their own tests, so a malformed line is reported ahead of a
    // missing account, whichever comes first in the entry.
    ensure_posting_accounts_with_policy(conn, book_id, account_ids, allow_inactive_references);
    // Holds views into the strings of entry.lines, which is sound only because no line is added or
    // moved from here on. Each code is looked up once, and an error points to the first line that
    // names it.
    std::set<std::string_view> checked_tax_codes;
    for (std::size_t index = 0; index < entry.lines.size(); ++index) {
        const auto& tax_code_id = entry.lines[index].tax_code_id;
        if (tax_code_id && checked_tax_codes.insert(*tax_code_id).second)
            ensure_tax_code_active_with_policy(conn, book_id, *tax_code_id, line_path(index) + ".tax_code_id",
                                               allow_inactive_references);
    }

    // Each side is a sum of amounts already at their currency's places.
    for (const auto& [currency, totals] : source_totals) {
        // Each currency must balance by itself and exactly. A debit of 100 USD against a credit of
        // 90 EUR is refused even when both are worth the same in the functional currency. The
        // map's order decides which currency is named when several fail.
        if (totals.debit != totals.credit)
            throw ApiError::bad_request("ENTRY_NOT_BALANCED_SOURCE",
                                        "entry does not balance in source currency " + currency);
    }
    // Lines rounded one by one can miss each other. At two places and rate 1.01, three debits of
    // 0.33 come to 0.33 each, 0.99 together, while one credit of 0.99 comes to 1.00, and the entry
    // is refused here.
    if (functional_totals.debit.round_dp(entry.scale) != functional_totals.credit.round_dp(entry.scale))
        throw ApiError::bad_request("ENTRY_NOT_BALANCED_FUNCTIONAL", "entry does not balance in functional currency");
    return entry;
}

}  // namespace

namespace {

// One side and amount of a line about to be balanced.
struct SourceSide {
    bool debit = true;
    // The amount as the line gives it, not yet rounded, as in prepare_line.
    Decimal source;
    Decimal rate;
};

// The side is chosen by which member is present, not by its amount, so a line handed in should
// carry only the side it moves.
SourceSide payload_source_side(const json& line, const std::string& path) {
    const bool debit = payload_field(line, "debit_source") != nullptr;
    const char* source_key = debit ? "debit_source" : "credit_source";
    return {debit, decimal_from_value(payload_field(line, source_key), line_field(path, source_key), false),
            decimal_from_value(payload_field(line, "exchange_rate"), line_field(path, "exchange_rate"), false)};
}

SourceSide fields_source_side(const EntryLineFields& line, const std::string& path) {
    return {line.debit,
            decimal_from_string_value(line.amount, line_field(path, line.debit ? "debit_source" : "credit_source"), false),
            decimal_from_string_value(line.exchange_rate, line_field(path, "exchange_rate"), false)};
}

// Each line's functional amount rounded on its own, handed to `keep` with the line's index,
// except the one at `absorbing`; it is handed the remainder that balances the others, zero
// included when the others balance already (its own amount is then worth less than one unit
// beside theirs), and nothing when that would fall on its other side: no rounding makes such
// a gap, and the journal refuses the entry as it is.
template <typename SideOf, typename Keep>
void balance_rounded_sides(std::size_t count, std::size_t absorbing, std::uint32_t scale, SideOf side_of, Keep keep) {
    SideTotals others;
    bool absorbing_debit = true;
    for (std::size_t index = 0; index < count; ++index) {
        const std::string path = line_path(index);
        const SourceSide side = side_of(index, path);
        if (index == absorbing) {
            // Only its side is noted. Its own product is left out of the totals, since the
            // remainder is to take its place.
            absorbing_debit = side.debit;
            continue;
        }
        const Decimal functional =
            functional_amount(side.source, side.rate, path, side.debit ? "debit_functional" : "credit_functional")
                .round_dp(scale);
        (side.debit ? others.debit : others.credit) += functional;
        keep(index, side.debit, functional);
    }
    // An index past the end means that no line absorbs the difference; the other lines have been
    // handed to `keep` by then.
    if (absorbing >= count) return;
    // With debits of 0.33 three times and a credit of 0.99 at rate 1.01 and two places, an
    // absorbing credit gets 0.99 instead of 1.00. If one of the debits absorbs instead, it gets
    // 1.00 - 0.66 = 0.34.
    const Decimal rest = absorbing_debit ? others.credit - others.debit : others.debit - others.credit;
    if (!rest.is_negative()) keep(absorbing, absorbing_debit, rest);
}

}  // namespace

// Writes the functional amount into every line in place, replacing one already there, except that
// the absorbing line is left untouched when its remainder would be negative.
void balance_functional_rounding(json& lines, std::size_t absorbing, std::uint32_t scale) {
    balance_rounded_sides(
        lines.size(), absorbing, scale,
        [&](std::size_t index, const std::string& path) { return payload_source_side(lines[index], path); },
        [&](std::size_t index, bool debit, const Decimal& functional) {
            lines[index][debit ? "debit_functional" : "credit_functional"] = decimal_to_scale_text(functional, scale);
        });
}

// Writes only the absorbing line. The others keep no functional amount from here, and prepare_line
// derives theirs from amount and rate when none is set, so this has to run before the entry is
// prepared.
void balance_functional_rounding(std::vector<EntryLineInput>& lines, std::size_t absorbing, std::uint32_t scale) {
    balance_rounded_sides(
        lines.size(), absorbing, scale,
        [&](std::size_t index, const std::string& path) {
            if (const auto* fields = std::get_if<EntryLineFields>(&lines[index]))
                return fields_source_side(*fields, path);
            return payload_source_side(std::get<json>(lines[index]), path);
        },
        [&](std::size_t index, bool debit, const Decimal& functional) {
            if (index != absorbing) return;
            // A remainder of zero still gives text that is not empty, which is how functional_set
            // knows that a typed line's zero was meant.
            const std::string text = decimal_to_scale_text(functional, scale);
            if (auto* fields = std::get_if<EntryLineFields>(&lines[index]))
                fields->functional = text;
            else
                std::get<json>(lines[index])[debit ? "debit_functional" : "credit_functional"] = text;
        });
}

// The flag excuses an inactive account, never a missing one: an id that is unknown, or belongs to
// another book, is refused either way. Accounts are tested in line order, so the first bad one is
// reported.
void ensure_posting_accounts_with_policy(db::Connection& conn, std::string_view book_id,
                                         const std::vector<std::string>& account_ids,
                                         bool allow_inactive_references) {
    // A document posts many lines to few accounts: each is looked at once, for its status only.
    std::set<std::string_view> seen;
    for (const auto& account_id : account_ids) {
        if (!seen.insert(account_id).second) continue;
        bool found = false;
        bool active = false;
        try {
            auto& read = conn.cached("SELECT status = 'active' FROM accounts WHERE id = ?1 AND book_id = ?2");
            read.bind_all(account_id, book_id);
            found = read.step();
            active = found && read.column_int64(0) == 1;
            // The statement is cached and used again for the next account, so its result is copied
            // out first and it is then reset; SQLite refuses new bindings on a statement that is
            // still being stepped.
            read.reset();
        } catch (const db::DbError& e) {
            throw internal_db(e);
        }
        if (!found) throw ApiError::not_found("ACCOUNT_NOT_FOUND", "account not found");
        if (!allow_inactive_references && !active)
            throw ApiError::bad_request("ACCOUNT_INACTIVE", "account is inactive: " + account_id);
    }
}

// There is no flag for inactive references here, so a reversal too may name only active
// attachments. An empty list passes without a query.
void ensure_attachment_ids(db::Connection& conn, std::string_view book_id, const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
        std::optional<std::string> status;
        bool found = false;
        try {
            auto& row = conn.cached("SELECT retention_status FROM attachments WHERE id = ?1 AND book_id = ?2");
            row.bind_all(id, book_id);
            found = row.step();
            if (found) status = row.column_optional_text(0);
            row.reset();
        } catch (const db::DbError& e) {
            throw internal_db(e);
        }
        if (!found) throw ApiError::not_found("ATTACHMENT_NOT_FOUND", "attachment not found: " + id);
        // A stored status of NULL leaves the optional empty, which does not equal "active", so
        // such an attachment is refused as well.
        if (status != "active") throw ApiError::bad_request("ATTACHMENT_RETAINED", "attachment is not active: " + id);
    }
}

// Reads the lines from the payload itself. The flag does more than its name says: besides allowing
// inactive accounts and tax codes, it marks the lines as mirroring posted ones, which lets their
// source amounts keep more places than the currency has today.
PreparedEntry prepare_entry_with_reference_policy(db::Connection& conn, std::string_view book_id,
                                                  const nlohmann::json& payload, bool allow_inactive_references) {
    return prepare_entry(conn, book_id, payload, nullptr, allow_inactive_references);
}

// Takes the header from the payload and the lines from the list alone.
PreparedEntry prepare_entry_with_reference_policy(db::Connection& conn, std::string_view book_id,
                                                  const nlohmann::json& payload,
                                                  const std::vector<EntryLineInput>& lines,
                                                  bool allow_inactive_references) {
    return prepare_entry(conn, book_id, payload, &lines, allow_inactive_references);
}

// The JSON form of a typed line, with the member names FieldsLine answers to, so the two must
// change together. Only the side that moves is written: a credit of 25.00 gives "credit_source"
// and no "debit_source", which payload_source_side relies on to tell the side.
nlohmann::json entry_line_payload(const EntryLineFields& line) {
    json payload = json::object();
    payload["line_no"] = line.line_no;
    payload["account_id"] = line.account_id;
    payload["source_currency"] = line.source_currency;
    payload["exchange_rate"] = line.exchange_rate;
    payload[line.debit ? "debit_source" : "credit_source"] = line.amount;
    // Left out when empty, so that the reader derives it from the rate. A zero such as "0.00" is
    // written, but only a PayloadLine marked as built keeps it as zero.
    if (!line.functional.empty()) payload[line.debit ? "debit_functional" : "credit_functional"] = line.functional;
    if (line.dimensions != nullptr) payload["dimensions"] = *line.dimensions;
    if (line.description) payload["description"] = *line.description;
    if (line.tax != nullptr) add_document_tax_fields_to_line_payload(payload, *line.tax);
    return payload;
}

}  // namespace corvane
