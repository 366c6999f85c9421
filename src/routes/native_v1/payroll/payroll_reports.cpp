// The payroll reports: the components of posted runs in a pay-date range, filtered in
// memory, shown one by one (detail), per run (ledger) or summed per liability or employer
// burden group, each closed by one total row.
#include "routes/native_v1/payroll/payroll_reports.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <unordered_map>

#include "decimal/money.h"
#include "decimal/money_total.h"
#include "error/api_error.h"
#include "routes/native_v1/book_policies/effective_policy.h"
#include "routes/native_v1/chart_of_accounts/dimension_links.h"
#include "routes/native_v1/financial_reports/report_dates.h"
#include "routes/native_v1/financial_reports/report_envelope.h"
#include "routes/native_v1/payroll/payroll_report_components.h"
#include "routes/native_v1/payroll/payroll_runs.h"
#include "routes/native_v1/request_frame/canonical_json.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "text/ascii.h"

namespace corvane {

using nlohmann::json;

namespace payroll_reports {

// An exact sum of stored amounts: those written with two decimals as whole hundredths,
// any other as a decimal; a sum beyond the decimal's range is refused at the field.
class ExactSum {
public:
    explicit ExactSum(std::string_view field) : field_(field) {}

    void add_text(std::string_view amount) {
        if (!sum_.add_plain(amount)) add(decimal_from_text(amount, field_));
    }
    void add(const RangeComponents& components, const ComponentAmount& amount) {
        if (amount.decimal < 0)
            sum_.add_cents(amount.cents);
        else
            add(components.decimal(amount));
    }
    void add(const Decimal& amount) {
        try {
            sum_.add(amount);
        } catch (const DecimalOverflow&) {
            throw out_of_range();
        }
    }
    Decimal exact() const {
        try {
            return sum_.total();
        } catch (const DecimalOverflow&) {
            throw out_of_range();
        }
    }
    // The sum rounded to the book's scale, as a report writes it.
    Decimal rounded(std::uint32_t scale) const { return sum_in_range(Decimal(), exact(), scale, field_); }

private:
    ApiError out_of_range() const { return validation_failed("amount is out of range", std::string(field_)); }

    std::string_view field_;
    MoneyTotal sum_;
};

// The places of the amounts MoneyTotal keeps as whole hundredths.
constexpr std::uint32_t kHundredthsPlaces = 2;

// The money form of a stored amount at the book's scale: whole hundredths written directly
// when that scale is two places, any other text read as a decimal; both written as
// money_text writes the decimal ("0100.50" as "100.50").
// Whole hundredths as money_text writes them, into `out` (room for 24 characters); the end.
char* write_cents(char* out, std::int64_t cents) {
    const std::uint64_t magnitude = cents < 0 ? 0 - static_cast<std::uint64_t>(cents) : cents;
    if (cents < 0) *out++ = '-';
    out = std::to_chars(out, out + 20, magnitude / 100).ptr;
    *out++ = '.';
    *out++ = static_cast<char>('0' + magnitude % 100 / 10);
    *out++ = static_cast<char>('0' + magnitude % 10);
    return out;
}

void append_money(std::string& out, std::string_view amount, std::string_view field, std::uint32_t scale) {
    const std::optional<std::int64_t> cents =
        scale == kHundredthsPlaces ? MoneyTotal::plain_cents(amount) : std::nullopt;
    if (!cents) {
        out += money_text(decimal_from_text(amount, field), scale);
        return;
    }
    char text[24];
    out.append(text, write_cents(text, *cents));
}

void money_member(JsonObjectText& object, std::string_view name, std::string_view amount, std::string_view field,
                  std::uint32_t scale) {
    std::string& out = object.member(name);
    out += '"';
    append_money(out, amount, field, scale);
    out += '"';
}

// The captions of the accounts the rows name, read once per account.
class AccountCaptions {
public:
    explicit AccountCaptions(db::Connection& conn) : conn_(conn) {}

    // The account's label, or the fallback when no account of that id has a code or name.
    std::string_view label(OptionalText account_id, std::string_view fallback) {
        if (!account_id) return fallback;
        auto known = labels_.find(*account_id);
        if (known == labels_.end()) known = labels_.emplace(std::string(*account_id), load(*account_id)).first;
        return known->second.empty() ? fallback : std::string_view(known->second);
    }

private:
    std::string load(std::string_view account_id) {
        std::string label;
        for_each_cached_row(
            conn_, "SELECT code, name FROM accounts WHERE id = ?1",
            [&](const db::Statement& row) {
                label = payroll_report_account_label(row.column_optional_text(0), row.column_optional_text(1), "");
            },
            account_id);
        return label;
    }

    db::Connection& conn_;
    std::map<std::string, std::string, std::less<>> labels_;
};

void append_employee_label(std::string& out, OptionalText employee_code, std::string_view employee_name) {
    const std::string_view code = employee_code ? trim_white_space(*employee_code) : std::string_view();
    if (!code.empty()) out.append(code).append(" \u00b7 ");
    out.append(employee_name);
}

std::string folded(OptionalText text) { return text ? ascii_lower(trim_white_space(*text)) : std::string(); }

// The account, kind, code and dimension tests, shared by component rows and stored components.
class ComponentTests {
public:
    explicit ComponentTests(const PayrollReportFilters& filters) : filters_(filters), dimensions_(filters.dimensions) {
        if (filters.component_kind) kind_ = payroll_component_kind_from_db(*filters.component_kind);
        if (filters.component_code) code_ = ascii_lower(trim_white_space(*filters.component_code));
    }

    bool any() const {
        return filters_.account_id || filters_.component_kind || filters_.component_code ||
               !filters_.dimensions.empty();
    }

    bool pass(OptionalText expense_account, OptionalText liability_account, PayrollComponentKind component_kind,
              OptionalText component_code, OptionalText component_label, std::string_view dimension_json) {
        if (filters_.account_id && expense_account != filters_.account_id &&
            liability_account != filters_.account_id)
            return false;
        if (filters_.component_kind && (!kind_ || *kind_ != component_kind)) return false;
        if (filters_.component_code && code_ != folded(component_code) && code_ != folded(component_label))
            return false;
        return dimensions_.matches(dimension_json);
    }

    bool pass_run(const RunView& run) const {
        return !filters_.employee_id || run.employee_id == filters_.employee_id;
    }

    // The employee filter, then the others, whose answer is kept per shape.
    bool pass(const RangeComponents& components, std::size_t run, std::uint32_t shape) {
        if (!pass_run(components.run(run))) return false;
        if (shapes_.size() <= shape) shapes_.resize(components.shape_count());
        std::optional<bool>& passes = shapes_[shape];
        if (!passes) {
            const ComponentShape& c = components.shape(shape);
            passes = pass(view_of(c.expense_account_id), view_of(c.liability_account_id), *c.kind, view_of(c.code),
                          view_of(c.label), c.dimension_links_json);
        }
        return *passes;
    }

private:
    const PayrollReportFilters& filters_;
    DimensionFilterMatcher dimensions_;
    std::optional<PayrollComponentKind> kind_;
    std::string code_;
    std::vector<std::optional<bool>> shapes_;
};

// The common opening: the range checked, one policy in effect at each end, the restated
// flag, and the scale the report prints money at: the finer of the two ends', so that no
// amount of the range loses a place.
struct Opening {
    ReportRange range;
    bool restated = false;
    std::uint32_t scale = 0;
};

Opening open_report(db::Connection& conn, std::string_view book_id, std::string_view date_from,
                    std::string_view date_to) {
    Opening opening{parse_report_range(date_from, date_to), false};
    const std::uint32_t from_scale = effective_policy_info(conn, book_id, opening.range.from_text).scale;
    opening.scale = std::max(from_scale, effective_policy_info(conn, book_id, opening.range.to_text).scale);
    opening.restated = report_restatement_flag(conn, book_id, opening.range.to_text);
    return opening;
}

// Faults in the pages under [data, data + size) on a few threads at once, before they are
// first written: one thread faulting in the text of a large answer page by page spends
// more time on it than on writing the text. Advice only: refused, it changes nothing.
void fault_in(char* data, std::size_t size) {
    constexpr std::size_t kPage = 4096, kThreads = 4, kLeast = std::size_t{32} << 20;
    if (size < kLeast) return;
    const auto start = (reinterpret_cast<std::uintptr_t>(data) + kPage - 1) & ~std::uintptr_t{kPage - 1};
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~std::uintptr_t{kPage - 1};
    const std::size_t pages = (end - start) / kPage;
    on_threads(kThreads, [&](std::size_t part) {
        const std::uintptr_t from = start + pages * part / kThreads * kPage;
        const std::uintptr_t to = start + pages * (part + 1) / kThreads * kPage;
        madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    });
}

// The envelope's text with the rows written straight into it, member by member, without a
// JSON tree per row. The opening text is written first and rewritten in place when the
// rows are done, so that the generated time is that of the finished envelope and the
// rows, which may be many megabytes, are not copied.
class EnvelopeText {
public:
    EnvelopeText(std::string_view name, const Opening& opening)
        : name_(name), restated_(opening.restated), text_(opening_text()), opening_size_(text_.size()) {}


    JsonObjectText row() {
        if (rows_++) text_ += ',';
        return JsonObjectText(text_);
    }
    // Room for `rows` rows of `bytes` in all, commas between them included, which the
    // caller writes; a comma before the first when rows came before.
    char* rows_room(std::size_t bytes, std::size_t rows) {
        if (rows == 0) return text_.data() + text_.size();
        if (rows_) text_ += ',';
        rows_ += rows;
        const std::size_t at = text_.size();
        // The rest of the envelope (the total row and the closing) needs little more.
        text_.reserve(at + bytes + 256);
        fault_in(text_.data() + at, bytes);
        text_.resize(at + bytes);
        return text_.data() + at;
    }
    void add(const json& row) {
        if (rows_++) text_ += ',';
        append_json_text(text_, row);
    }

    std::string finish() {
        const std::string opening = opening_text();
        if (opening.size() == opening_size_)
            text_.replace(0, opening.size(), opening);
        else
            text_ = opening + text_.substr(opening_size_);
        text_ += "]}";
        return std::move(text_);
    }

private:
    // The envelope up to its rows: "rows" is its last key in byte order.
    std::string opening_text() const {
        std::string text =
            write_json_text(report_envelope(name_, {}, restated_, ReportBasis::accrual, ReportBasis::accrual));
        constexpr std::string_view kEmptyRows = "\"rows\":[]}";
        if (!text.ends_with(kEmptyRows)) throw ApiError::internal("report envelope must end with its rows");
        text.resize(text.size() - 2);
        return text;
    }

    std::string_view name_;
    bool restated_;
    std::string text_;
    std::size_t opening_size_;
    std::size_t rows_ = 0;
};

json total_row(const char* label, const Decimal& amount, std::uint32_t scale) {
    return {{"amount", money_text(amount, scale)}, {"label", label}, {"line", "total"}, {"row_kind", "total"}};
}

std::string_view summary_text(const ComponentShape& shape, std::string_view fallback) {
    if (shape.label && !shape.label->empty()) return *shape.label;
    if (shape.code) return *shape.code;
    return fallback;
}

const char* kind_caption(PayrollComponentKind kind) {
    switch (kind) {
        case PayrollComponentKind::earning:
            return "Earning";
        case PayrollComponentKind::employee_deduction:
            return "Deduction";
        case PayrollComponentKind::employer_contribution:
            return "Employer Contribution";
    }
    return "Earning";
}

// The display label of a component, as payroll_component_display_label gives it.
std::string_view display_label(const ComponentShape& shape) {
    return summary_text(shape, payroll_component_kind_label(*shape.kind));
}

}  // namespace payroll_reports

std::string payroll_report_account_label(const std::optional<std::string>& code, const std::optional<std::string>& name,
                                         std::string_view fallback) {
    const std::string_view c = code ? trim_white_space(*code) : std::string_view();
    const std::string_view n = name ? trim_white_space(*name) : std::string_view();
    if (!c.empty() && !n.empty()) return std::string(c) + " \u00b7 " + std::string(n);
    if (!c.empty()) return std::string(c);
    if (!n.empty()) return std::string(n);
    return std::string(fallback);
}

std::string payroll_report_employee_label(const std::optional<std::string>& employee_code,
                                          const std::string& employee_name) {
    std::string label;
    payroll_reports::append_employee_label(label, payroll_reports::view_of(employee_code), employee_name);
    return label;
}

std::string payroll_report_dimension_summary(const std::optional<std::string>& dimension_links_json) {
    if (!dimension_links_json || *dimension_links_json == "[]") return "No dimensions";
    const auto text = [](const json& link, const char* key) -> std::string {
        const auto value = link.find(key);
        if (value == link.end() || !value->is_string()) return {};
        return std::string(trim_white_space(value->get_ref<const std::string&>()));
    };
    std::string summary;
    for (const json& link : extract_dimensions_from_text(dimension_links_json)) {
        if (!link.is_object()) continue;
        const std::string dimension = text(link, "dimension_code");
        const std::string value_code = text(link, "dimension_value_code");
        const std::string value_name = text(link, "dimension_value_name");
        if (value_code.empty()) continue;
        std::string part = dimension.empty() ? value_code : dimension + ":" + value_code;
        if (!value_name.empty()) part += " \u00b7 " + value_name;
        summary += (summary.empty() ? "" : ", ") + part;
    }
    return summary.empty() ? "No dimensions" : summary;
}

namespace payroll_reports {

// The detail's rows. A row's text is put together from pieces written once: those of its
// component's shape and those of its run, around its amount and its number. The rows shown
// are gone through twice: first for their total, their pieces and the room they take, then
// to write them into text of that size.
class DetailRows {
public:
    DetailRows(db::Connection& conn, const PayrollReportFilters& filters, const Opening& opening,
               const RangeComponents& components)
        : envelope_("payroll-detail", opening),
          scale_(opening.scale),
          tests_(filters),
          accounts_(conn),
          components_(components),
          runs_(components.run_count()) {}

    // Writes the pieces of every run the employee filter keeps, ahead of the rows (while
    // the components are read); a run whose texts cannot be written is left to its first
    // row, which then fails as it would.
    void write_run_pieces() {
        for (std::size_t run = 0; run < runs_.size(); ++run) {
            if (!tests_.pass_run(components_.run(run))) continue;
            const std::size_t mark = run_pieces_.size();
            try {
                build(run, std::nullopt);
            } catch (const JsonWriteError&) {
                run_pieces_.resize(mark);
                runs_[run] = RunPieces{};
            }
        }
    }

    std::string write() {
        // The rows shown, their total, their pieces and their room; every failure is met here.
        const std::vector<KeptComponent>& kept = components_.kept();
        shapes_.resize(components_.shape_count());
        std::vector<std::uint32_t> shown;
        std::vector<std::size_t> chunk_offsets;  // of every kChunkRows-th row shown
        std::size_t size = 0;
        for (std::uint32_t index = 0; index < kept.size(); ++index) {
            const KeptComponent& row = kept[index];
            if (!tests_.pass(components_, row.run, row.shape)) continue;
            total_.add(components_, row.amount);
            if (!shapes_[row.shape].built || !runs_[row.run].built) build(row.run, row.shape);
            if (shown.size() % kChunkRows == 0) chunk_offsets.push_back(size);
            size += (shown.empty() ? 0 : 1) + kRowOpening.size() + amount_size(row.amount) + shapes_[row.shape].size() +
                    runs_[row.run].size() + digits(shown.size());
            shown.push_back(index);
        }
        char* const room = envelope_.rows_room(size, shown.size());
        // The text of each chunk of rows is written into its own part of the room; large
        // answers split the chunks among a few threads.
        const std::size_t chunks = chunk_offsets.size();
        const auto write_chunks = [&](std::size_t first, std::size_t last) {
            for (std::size_t chunk = first; chunk < last; ++chunk) {
                const std::size_t end_row = std::min(shown.size(), (chunk + 1) * kChunkRows);
                char* const end = chunk + 1 < chunks ? room + chunk_offsets[chunk + 1] : room + size;
                if (write_rows(kept, shown, chunk * kChunkRows, end_row, room + chunk_offsets[chunk]) != end)
                    throw ApiError::internal("payroll detail rows do not fill their room");
            }
        };
        const std::size_t threads = std::min<std::size_t>(kWriters, chunks);
        on_threads(threads, [&](std::size_t part) {
            write_chunks(chunks * part / threads, chunks * (part + 1) / threads);
        });
        envelope_.add(total_row("Total Components", total_.rounded(scale_), scale_));
        return envelope_.finish();
    }

private:
    static constexpr std::string_view kRowOpening = "{\"amount\":\"";
    static constexpr std::size_t kChunkRows = 16384;
    static constexpr std::size_t kWriters = 4;

    // Writes the shown rows [first, last) from `out` on, each after a comma but the very
    // first; the end of what was written. Reads only what the first pass built.
    char* write_rows(const std::vector<KeptComponent>& kept, const std::vector<std::uint32_t>& shown,
                     std::size_t first, std::size_t last, char* out) const {
        const auto put = [&out](std::string_view piece) {
            std::memcpy(out, piece.data(), piece.size());
            out += piece.size();
        };
        for (std::size_t number = first; number < last; ++number) {
            const KeptComponent& row = kept[shown[number]];
            const ShapePieces& s = shapes_[row.shape];
            const RunPieces& r = runs_[row.run];
            if (number) *out++ = ',';
            put(kRowOpening);
            if (const std::optional<Decimal> amount = decimal_amount(row.amount))
                put(money_text(*amount, scale_));
            else
                out = write_cents(out, row.amount.cents);
            put(s.to_employee);
            put(run_piece(r.offset, r.employee));
            put(s.to_entry);
            put(run_piece(r.offset + r.employee, r.entry));
            put(s.to_line);
            put(run_piece(r.offset + r.employee + r.entry, r.line));
            out = std::to_chars(out, out + 20, number).ptr;
            put(run_piece(r.offset + r.employee + r.entry + r.line, r.tail));
        }
        return out;
    }

    // From the amount's closing quote to the employee's value, from the employee to the
    // journal entry id's value, and from there to the line's value.
    struct ShapePieces {
        bool built = false;
        std::string to_employee, to_entry, to_line;
        std::size_t size() const { return to_employee.size() + to_entry.size() + to_line.size(); }
    };
    // The employee's value, the journal entry id's, the line's up to the row's number, and
    // from the number to the row's end, one after the other in run_pieces_.
    struct RunPieces {
        bool built = false;
        std::size_t offset = 0;
        std::uint32_t employee = 0, entry = 0, line = 0, tail = 0;
        std::size_t size() const { return std::size_t{employee} + entry + line + tail; }
    };

    std::string_view run_piece(std::size_t offset, std::uint32_t size) const {
        return std::string_view(run_pieces_).substr(offset, size);
    }

    static std::size_t digits(std::size_t number) {
        std::size_t count = 1;
        while (number >= 10) {
            number /= 10;
            ++count;
        }
        return count;
    }
    // The amount as a decimal, none when it is whole hundredths written as they are.
    std::optional<Decimal> decimal_amount(const ComponentAmount& amount) const {
        if (amount.decimal >= 0) return components_.decimal(amount);
        if (scale_ == kHundredthsPlaces) return std::nullopt;
        const std::uint64_t magnitude =
            amount.cents < 0 ? 0 - static_cast<std::uint64_t>(amount.cents) : static_cast<std::uint64_t>(amount.cents);
        return Decimal::from_parts(amount.cents < 0, magnitude, kHundredthsPlaces);
    }
    std::size_t amount_size(const ComponentAmount& amount) const {
        if (const std::optional<Decimal> decimal = decimal_amount(amount)) return money_text(*decimal, scale_).size();
        char text[24];
        return static_cast<std::size_t>(write_cents(text, amount.cents) - text);
    }
    // The pieces of the row's shape and run that are not written yet, written in the order
    // of the row's members, so that a text that cannot be written fails as the row would.
    void build(std::size_t run_index, std::optional<std::uint32_t> shape_index) {
        ShapePieces* shape = !shape_index || shapes_[*shape_index].built ? nullptr : &shapes_[*shape_index];
        RunPieces* run = runs_[run_index].built ? nullptr : &runs_[run_index];
        // The shapes are not looked at while the runs' pieces are written ahead: they grow
        // as the components are read.
        const ComponentShape* c = shape ? &components_.shape(*shape_index) : nullptr;
        const RunView& r = components_.run(run_index);
        std::size_t mark = run_pieces_.size();
        const auto run_piece_end = [&](std::uint32_t& size) {
            size = static_cast<std::uint32_t>(run_pieces_.size() - mark);
            mark = run_pieces_.size();
        };
        if (shape) {
            shape->to_employee = "\",\"component\":";
            append_json_string(shape->to_employee, display_label(*c));
            shape->to_employee += ",\"dimensions\":";
            append_json_string(shape->to_employee, dimensions(c->dimension_links_json));
            shape->to_employee += ",\"employee\":";
        }
        if (run) {
            run->offset = run_pieces_.size();
            scratch_.clear();
            append_employee_label(scratch_, r.employee_code, r.employee_name);
            append_json_string(run_pieces_, scratch_);
            run_piece_end(run->employee);
        }
        if (shape) {
            shape->to_entry = ",\"expense_account\":";
            append_json_string(shape->to_entry, accounts_.label(view_of(c->expense_account_id), "No expense account"));
            shape->to_entry += ",\"journal_entry_id\":";
        }
        if (run) {
            append_json_string(run_pieces_, r.journal_entry_id);
            run_piece_end(run->entry);
        }
        if (shape) {
            shape->to_line = ",\"kind\":";
            append_json_string(shape->to_line, kind_caption(*c->kind));
            shape->to_line += ",\"liability_account\":";
            append_json_string(shape->to_line,
                               accounts_.label(view_of(c->liability_account_id), "No liability account"));
            shape->to_line += ",\"line\":";
        }
        if (run) {
            // The line's text is written whole but for its number (plain digits) and closing quote.
            scratch_.assign("payroll-detail:").append(r.id).append(":");
            append_json_string(run_pieces_, scratch_);
            run_pieces_.pop_back();
            run_piece_end(run->line);
            run_pieces_ += "\",\"pay_date\":";
            append_json_string(run_pieces_, r.pay_date);
            run_pieces_ += ",\"row_kind\":\"account\"}";
            run_piece_end(run->tail);
            run->built = true;
        }
        if (shape) shape->built = true;
    }

    std::string_view dimensions(std::string_view links) {
        if (links == "[]") return "No dimensions";
        auto known = summaries_.find(links);
        if (known == summaries_.end())
            known = summaries_.emplace(std::string(links), payroll_report_dimension_summary(std::string(links))).first;
        return known->second;
    }

    EnvelopeText envelope_;
    std::uint32_t scale_;
    ComponentTests tests_;
    AccountCaptions accounts_;
    const RangeComponents& components_;
    ExactSum total_{kAmountField};
    std::vector<ShapePieces> shapes_;
    std::vector<RunPieces> runs_;
    std::string run_pieces_;
    std::string scratch_;
    std::map<std::string, std::string, std::less<>> summaries_;
};

constexpr const char* kTotalKeys[] = {"gross_pay", "withholding_tax", "employer_tax", "net_pay"};

}  // namespace payroll_reports

std::string payroll_detail_report(db::Connection& conn, std::string_view book_id, std::string_view date_from,
                                  std::string_view date_to, const PayrollReportFilters& filters,
                                  PayrollComponentRead read, db::Pool* pool) {
    namespace pr = payroll_reports;
    // Further connections only for a book of many components.
    const db::SharedSnapshot snapshot(
        conn, pr::stored_components(conn) >= std::int64_t{pr::kManyComponents} ? pool : nullptr, pr::kReaders - 1);
    const pr::Opening opening = pr::open_report(conn, book_id, date_from, date_to);
    std::optional<pr::RangeComponents> components;
    std::optional<pr::DetailRows> rows;
    try {
        components.emplace(conn);
        components->read_runs(book_id, opening.range, read, &snapshot);
        rows.emplace(conn, filters, opening, *components);
        // The runs' pieces are written while their components are read.
        pr::on_threads(2, [&](std::size_t part) {
            if (part == 0)
                components->keep_in_order(&snapshot);
            else
                rows->write_run_pieces();
        });
    } catch (const pr::UnusualStoredOrder&) {
        rows.reset();
        components.emplace(conn);
        components->keep_sorted(book_id, opening.range);
        rows.emplace(conn, filters, opening, *components);
    }
    return rows->write();
}

std::string employee_payroll_ledger_report(db::Connection& conn, std::string_view book_id, std::string_view date_from,
                                           std::string_view date_to, const PayrollReportFilters& filters) {
    namespace pr = payroll_reports;
    const pr::Opening opening = pr::open_report(conn, book_id, date_from, date_to);
    pr::ComponentTests tests(filters);
    std::vector<pr::ExactSum> totals;
    for (const char* key : pr::kTotalKeys) totals.emplace_back(key);
    pr::EnvelopeText envelope("employee-payroll-ledger", opening);
    std::string employee, period, line;
    for_each_cached_row(
        conn, R"SQL(
            SELECT id, journal_entry_id, employee_id, employee_name, employee_code, pay_date, pay_period_start,
                   pay_period_end, gross_pay, withholding_tax, employer_tax, net_pay
            FROM payroll_runs
            WHERE book_id = ?1 AND status = 'posted' AND pay_date >= ?2 AND pay_date <= ?3
            ORDER BY pay_date ASC, employee_name ASC, created_at ASC, id ASC)SQL",
        [&](const db::Statement& run) {
            if (filters.employee_id && run.column_text_view(2) != filters.employee_id) return;
            const std::string_view run_id = pr::text_at(run, 0);
            // A run without components stays; one with components needs one that passes.
            if (tests.any()) {
                const std::vector<PreparedPayrollComponent> components =
                    load_prepared_payroll_run_components(conn, run_id);
                const auto passes = [&](const PreparedPayrollComponent& c) {
                    return tests.pass(pr::view_of(c.expense_account_id), pr::view_of(c.liability_account_id), c.kind,
                                      pr::view_of(c.code), pr::view_of(c.label), c.dimension_json);
                };
                const bool kept = components.empty() || std::any_of(components.begin(), components.end(), passes);
                if (!kept) return;
            }
            std::string_view amounts[4];
            for (int i = 0; i < 4; ++i) {
                amounts[i] = pr::text_at(run, 8 + i);
                totals[i].add_text(amounts[i]);
            }
            employee = payroll_report_employee_label(run.column_optional_text(4), run.column_text(3));
            period.assign(pr::text_at(run, 6)).append(" to ").append(pr::text_at(run, 7));
            line.assign("employee-payroll-ledger:").append(run_id);
            JsonObjectText object = envelope.row();
            pr::money_member(object, "deductions", amounts[1], pr::kTotalKeys[1], opening.scale);
            object.text("employee", employee);
            pr::money_member(object, "employer_burden", amounts[2], pr::kTotalKeys[2], opening.scale);
            pr::money_member(object, "gross_pay", amounts[0], pr::kTotalKeys[0], opening.scale);
            object.text("journal_entry_id", pr::text_at(run, 1));
            object.text("line", line);
            pr::money_member(object, "net_pay", amounts[3], pr::kTotalKeys[3], opening.scale);
            object.text("pay_date", pr::text_at(run, 5));
            object.text("period", period);
            object.text("row_kind", "account");
            object.close();
        },
        book_id, opening.range.from_text, opening.range.to_text);
    const std::uint32_t scale = opening.scale;
    envelope.add({{"deductions", money_text(totals[1].rounded(scale), scale)},
                  {"employer_burden", money_text(totals[2].rounded(scale), scale)},
                  {"gross_pay", money_text(totals[0].rounded(scale), scale)},
                  {"label", "Total Payroll"},
                  {"line", "total"},
                  {"net_pay", money_text(totals[3].rounded(scale), scale)},
                  {"row_kind", "total"}});
    return envelope.finish();
}

namespace payroll_reports {

// The sum of the components of that shape, started at its first.
ExactSum& sum_of(std::vector<std::optional<ExactSum>>& sums, const RangeComponents& components,
                        std::uint32_t shape) {
    if (sums.size() <= shape) sums.resize(components.shape_count());
    if (!sums[shape]) sums[shape].emplace(kAmountField);
    return *sums[shape];
}

// The sums per shape merged per label, in ascending label order, each the exact sum rounded
// to the book's scale.
template <typename LabelOf>
auto labelled(const std::vector<std::optional<ExactSum>>& sums, const RangeComponents& components,
              std::uint32_t scale, LabelOf&& label_of) {
    using Key = decltype(label_of(std::declval<const ComponentShape&>()));
    std::map<Key, ExactSum> merged;
    for (std::uint32_t shape = 0; shape < sums.size(); ++shape) {
        if (!sums[shape]) continue;
        auto group = merged.try_emplace(label_of(components.shape(shape)), kAmountField).first;
        group->second.add(sums[shape]->exact());
    }
    std::map<Key, Decimal> groups;
    for (const auto& [key, sum] : merged) groups.emplace(key, sum.rounded(scale));
    return groups;
}

// Summed groups in ascending key order; the total adds the rounded row amounts as shown.
template <typename Key, typename WriteRow>
std::string grouped_report(std::string_view name, const Opening& opening, const std::map<Key, Decimal>& groups,
                           const char* total_label, WriteRow write_row) {
    EnvelopeText envelope(name, opening);
    Decimal total;
    for (const auto& [key, shown] : groups) {
        total = sum_in_range(total, shown, opening.scale, kAmountField);
        JsonObjectText object = envelope.row();
        write_row(object, key, money_text(shown, opening.scale));
        object.close();
    }
    envelope.add(total_row(total_label, total, opening.scale));
    return envelope.finish();
}

}  // namespace payroll_reports

std::string payroll_liability_summary_report(db::Connection& conn, std::string_view book_id, std::string_view date_from,
                                             std::string_view date_to, const PayrollReportFilters& filters,
                                             PayrollComponentRead read, db::Pool* pool) {
    namespace pr = payroll_reports;
    const pr::Opening opening = pr::open_report(conn, book_id, date_from, date_to);
    pr::ComponentTests tests(filters);
    std::vector<std::optional<pr::ExactSum>> sums;  // per shape
    std::optional<pr::RangeComponents> components;
    pr::for_each_component(components, conn, book_id, opening.range, read, pool,
                           [&](std::size_t run, std::uint32_t shape, const pr::ComponentAmount& amount) {
                               if (!components->shape(shape).liability_account_id ||
                                   !tests.pass(*components, run, shape))
                                   return;
                               pr::sum_of(sums, *components, shape).add(*components, amount);
                           });
    pr::AccountCaptions accounts(conn);
    const auto groups = pr::labelled(sums, *components, opening.scale, [&](const pr::ComponentShape& shape) {
        return std::array<std::string, 2>{
            std::string(accounts.label(pr::view_of(shape.liability_account_id), "Payroll liability")),
            std::string(pr::summary_text(shape, pr::kind_caption(*shape.kind)))};
    });
    return pr::grouped_report(
        "payroll-liability-summary", opening, groups, "Total Payroll Liability",
        [](JsonObjectText& row, const std::array<std::string, 2>& key, const std::string& amount) {
            const auto& [account, component] = key;
            row.text("amount", amount);
            row.text("component", component);
            row.text("liability_account", account);
            row.text("line", "liability:" + account + ":" + component);
            row.text("row_kind", "account");
        });
}

std::string employer_burden_summary_report(db::Connection& conn, std::string_view book_id, std::string_view date_from,
                                           std::string_view date_to, const PayrollReportFilters& filters,
                                           PayrollComponentRead read, db::Pool* pool) {
    namespace pr = payroll_reports;
    const pr::Opening opening = pr::open_report(conn, book_id, date_from, date_to);
    pr::ComponentTests tests(filters);
    std::vector<std::optional<pr::ExactSum>> sums;  // per shape
    std::optional<pr::RangeComponents> components;
    pr::for_each_component(components, conn, book_id, opening.range, read, pool,
                           [&](std::size_t run, std::uint32_t shape, const pr::ComponentAmount& amount) {
                               if (components->shape(shape).kind != PayrollComponentKind::employer_contribution ||
                                   !tests.pass(*components, run, shape))
                                   return;
                               pr::sum_of(sums, *components, shape).add(*components, amount);
                           });
    pr::AccountCaptions accounts(conn);
    const auto groups = pr::labelled(sums, *components, opening.scale, [&](const pr::ComponentShape& shape) {
        return std::array<std::string, 3>{
            std::string(pr::summary_text(shape, "Employer contribution")),
            std::string(accounts.label(pr::view_of(shape.expense_account_id), "Employer burden expense")),
            std::string(accounts.label(pr::view_of(shape.liability_account_id), "Payroll liability"))};
    });
    return pr::grouped_report(
        "employer-burden-summary", opening, groups, "Total Employer Burden",
        [](JsonObjectText& row, const std::array<std::string, 3>& key, const std::string& amount) {
            const auto& [component, expense, liability] = key;
            row.text("amount", amount);
            row.text("component", component);
            row.text("expense_account", expense);
            row.text("liability_account", liability);
            row.text("line", "employer-burden:" + component + ":" + expense + ":" + liability);
            row.text("row_kind", "account");
        });
}

}  // namespace corvane

