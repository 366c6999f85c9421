#pragma once

// The components of the posted payroll runs of a pay-date range as the payroll reports read
// them: each component as its run, its shape (the stored values its rows show or are
// filtered by, kept once for all components that share them: a handful per book) and its
// amount, handed over in the reports' order or in none. Only the payroll reports include this.

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "db/shared_snapshot.h"
#include "decimal/decimal.h"
#include "decimal/money_total.h"
#include "routes/native_v1/financial_reports/report_dates.h"
#include "routes/native_v1/payroll/payroll_components.h"
#include "routes/native_v1/payroll/payroll_reports.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"

namespace corvane::payroll_reports {

inline constexpr std::string_view kAmountField = "payroll_run_components.amount";

// From this many components on, a report's work is shared among up to kReaders threads,
// the detail's reading among as many connections.
inline constexpr std::size_t kManyComponents = 32768;
inline constexpr std::size_t kReaders = 4;
// The parts of a read shared among readers, per reader.
inline constexpr std::size_t kPartsPerReader = 8;

using OptionalText = std::optional<std::string_view>;

inline OptionalText view_of(const std::optional<std::string>& text) {
    return text ? OptionalText(*text) : std::nullopt;
}

inline std::string_view text_at(const db::Statement& row, int column) {
    return row.column_text_view(column).value_or(std::string_view());
}

// A column's text as column_text_view reads it, asking SQLite for the type only when the
// text is missing: these reads run once per column of hundreds of thousands of rows.
inline OptionalText column_text(const db::Statement& row, int column) {
    const unsigned char* text = sqlite3_column_text(row.raw(), column);
    if (text == nullptr) return row.column_type(column) == SQLITE_NULL ? OptionalText() : std::string_view();
    return std::string_view(reinterpret_cast<const char*>(text),
                            static_cast<std::size_t>(sqlite3_column_bytes(row.raw(), column)));
}

// Whether two texts hold the same bytes, compared eight at a time in place: the shapes and
// run ids of hundreds of thousands of components are compared one by one, mostly equal,
// and a call of memcmp for each costs more than the comparison.
inline bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    std::size_t i = 0;
    for (; i + 8 <= a.size(); i += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        if (x != y) return false;
    }
    for (; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// Runs work(part) for every part in [0, parts): the first on this thread, each other on a
// thread of its own, or on this one when no thread can be started. Rethrows the first
// part's failure once all are done.
template <typename Work>
void on_threads(std::size_t parts, Work&& work) {
    std::vector<std::exception_ptr> failures(parts);
    std::vector<char> started(parts, 0);
    std::vector<std::thread> threads;
    threads.reserve(parts);
    const auto run = [&](std::size_t part) {
        try {
            work(part);
        } catch (...) {
            failures[part] = std::current_exception();
        }
    };
    for (std::size_t part = 1; part < parts; ++part) {
        try {
            threads.emplace_back(run, part);
            started[part] = 1;
        } catch (const std::system_error&) {
            // Run below, on this thread.
        }
    }
    for (std::size_t part = 0; part < parts; ++part)
        if (!started[part]) run(part);
    for (std::thread& thread : threads) thread.join();
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

// Runs work(reader, part) for every part in [0, parts) on `readers` threads (on_threads),
// each reader taking the next part when done with one. Rethrows the failure of the earliest
// part that failed, as doing the parts in order would have met it first: the parts before
// it were all taken, and done to their end. No part is begun after a failure.
template <typename Work>
void in_parts(std::size_t readers, std::size_t parts, Work&& work) {
    std::vector<std::exception_ptr> failures(parts);
    std::atomic<std::size_t> next = 0;
    std::atomic<bool> failed = false;
    on_threads(readers, [&](std::size_t reader) {
        for (std::size_t part = next++; part < parts && !failed; part = next++) {
            try {
                work(reader, part);
            } catch (...) {
                failures[part] = std::current_exception();
                failed = true;
            }
        }
    });
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

// Appends the text to a key of several texts, told apart by their sizes (absent from empty).
inline void append_key_part(std::string& key, OptionalText part) {
    const std::size_t size = part ? part->size() : 0;
    key += part ? '+' : '-';
    key.append(reinterpret_cast<const char*>(&size), sizeof size);
    if (part) key += *part;
}

// The employee's label: "{code} · {name}", or the name when the code is blank.
void append_employee_label(std::string& out, OptionalText employee_code, std::string_view employee_name);

// The fields of a run its component rows share.
struct RunView {
    std::string_view id;
    std::string_view journal_entry_id;
    OptionalText employee_id;
    std::string_view employee_name;
    OptionalText employee_code;
    std::string_view pay_date;
};

// The stored values of a component that its rows show or are filtered by.
struct ComponentShape {
    std::string kind_text;
    std::optional<PayrollComponentKind> kind;  // none: a kind no report shows
    std::optional<std::string> code;
    std::optional<std::string> label;
    std::optional<std::string> expense_account_id;
    std::optional<std::string> liability_account_id;
    std::string dimension_links_json;
};

// A component's amount: whole hundredths when stored with exactly two decimals, otherwise
// the decimal read from its text, kept aside.
struct ComponentAmount {
    std::int64_t cents = 0;
    std::int32_t decimal = -1;
};

// A component kept in the reports' order.
struct KeptComponent {
    std::uint32_t run = 0;
    std::uint32_t shape = 0;
    ComponentAmount amount;
};

// The shapes met so far, each kept once.
class ComponentShapes {
public:
    // The index of the shape of these stored values, added when new. `hint` picks the slot
    // of a small cache of recent shapes, checked before the index.
    std::uint32_t find(std::string_view kind, OptionalText code, OptionalText label, OptionalText expense,
                       OptionalText liability, std::string_view dimensions, std::size_t hint) {
        std::uint32_t& recent = recent_[hint % recent_.size()];
        if (recent != 0 && same(shapes_[recent - 1], kind, code, label, expense, liability, dimensions))
            return recent - 1;
        // The shapes are found by a hash of their texts (the key), each compared in full.
        key_.clear();
        for (const OptionalText part : {OptionalText(kind), code, label, expense, liability, OptionalText(dimensions)})
            append_key_part(key_, part);
        const std::size_t hash = std::hash<std::string_view>{}(key_);
        for (auto [at, end] = index_.equal_range(hash); at != end; ++at)
            if (same(shapes_[at->second], kind, code, label, expense, liability, dimensions)) {
                recent = at->second + 1;
                return at->second;
            }
        ComponentShape shape;
        shape.kind_text = kind;
        shape.kind = payroll_component_kind_from_db(kind);
        if (code) shape.code.emplace(*code);
        if (label) shape.label.emplace(*label);
        if (expense) shape.expense_account_id.emplace(*expense);
        if (liability) shape.liability_account_id.emplace(*liability);
        shape.dimension_links_json = dimensions;
        shapes_.push_back(std::move(shape));
        const auto index = static_cast<std::uint32_t>(shapes_.size() - 1);
        index_.emplace(hash, index);
        recent = index + 1;
        return index;
    }

    const ComponentShape& operator[](std::uint32_t index) const { return shapes_[index]; }
    std::size_t size() const { return shapes_.size(); }

private:
    static bool same_optional(const std::optional<std::string>& kept, OptionalText text) {
        return kept ? text && same_text(*text, *kept) : !text;
    }
    static bool same(const ComponentShape& shape, std::string_view kind, OptionalText code, OptionalText label,
                     OptionalText expense, OptionalText liability, std::string_view dimensions) {
        return same_text(shape.kind_text, kind) && same_optional(shape.code, code) &&
               same_optional(shape.label, label) && same_optional(shape.expense_account_id, expense) &&
               same_optional(shape.liability_account_id, liability) &&
               same_text(shape.dimension_links_json, dimensions);
    }

    std::vector<ComponentShape> shapes_;
    std::unordered_multimap<std::size_t, std::uint32_t> index_;
    std::array<std::uint32_t, 256> recent_{};  // a shape's index + 1; 0 when empty
    std::string key_;
};

// The components of the range in the reports' order, sorted by SQLite: the answer when a
// stored run id, name, display order or component id is not of its usual type.
inline constexpr std::string_view kSortedSelection = R"SQL(
    SELECT r.id, r.journal_entry_id, r.employee_id, r.employee_name, r.employee_code, r.pay_date,
           c.component_kind, c.code, c.label, c.amount, c.expense_account_id, c.liability_account_id,
           c.dimension_links_json
    FROM payroll_run_components c
    JOIN payroll_runs r ON r.id = c.payroll_run_id
    WHERE r.book_id = ?1 AND r.status = 'posted' AND r.pay_date >= ?2 AND r.pay_date <= ?3
    ORDER BY r.pay_date ASC, r.employee_name ASC, c.display_order ASC, c.id ASC)SQL";

// The highest rowid of the component table, which stands for the number of components: it is
// found at once, and only the speed of a report depends on it.
inline std::int64_t stored_components(db::Connection& conn) {
    std::int64_t stored = 0;
    for_each_cached_row(conn, "SELECT max(rowid) FROM payroll_run_components",
                        [&](const db::Statement& row) { stored = row.column_int64(0); });
    return stored;
}

// A stored value whose type the in-memory match or merge does not compare as SQLite would.
struct UnusualStoredOrder {};

// The components of the posted runs of a range, read without letting SQLite sort them:
// the runs of the range first, in (pay date, employee name) order, then their components,
// either each run's through the component index or, when the range holds a large share of
// the table's runs, the whole index read through once in run id order and matched to the
// runs (a search of the index per run costs several times more than reading it through).
// Kept in order, the components of runs sharing a pay date and name are merged by
// (display order, id). When a stored value is not of its usual type, keep_sorted reads the
// selection as SQLite sorts it instead. Given the connections of a shared snapshot, a large
// range's runs (by pay date) and whole index (by run id) are read in parts on all of them.
class RangeComponents {
public:
    explicit RangeComponents(db::Connection& conn) : conn_(conn) {}
    RangeComponents(const RangeComponents&) = delete;
    RangeComponents& operator=(const RangeComponents&) = delete;

    // The runs of the range; throws UnusualStoredOrder when a run id or name is not text.
    // With the connections of `snapshot` the range is read in parts, by pay date, at once.
    void read_runs(std::string_view book_id, const ReportRange& range, PayrollComponentRead read,
                   const db::SharedSnapshot* snapshot = nullptr) {
        static const std::string kRange = run_read("pay_date <= ?3"), kPart = run_read("pay_date < ?3");
        const auto keep_run = [](std::vector<Run>& runs, std::string& texts) {
            return [&runs, &texts](const db::Statement& row) {
                if (row.column_type(0) != SQLITE_TEXT || row.column_type(3) != SQLITE_TEXT) throw UnusualStoredOrder{};
                add_run(runs, texts, row, 0);
            };
        };
        const std::int64_t first_day = days_from_civil(range.from);
        const std::int64_t days = days_from_civil(range.to) - first_day + 1;
        const std::size_t readers = snapshot == nullptr ? 1 : std::min(snapshot->size(), kReaders);
        const std::size_t parts = std::min<std::size_t>(readers * kPartsPerReader, static_cast<std::size_t>(days));
        if (readers == 1 || parts <= 1) {
            for_each_cached_row(conn_, kRange, keep_run(runs_, run_texts_), book_id, range.from_text, range.to_text);
        } else {
            // Equal spans of days, each from its first day up to the next part's, the last
            // up to the range's end: together they hold every text the range holds.
            std::vector<std::string> starts{range.from_text};
            for (std::size_t part = 1; part < parts; ++part)
                starts.push_back(format_date(civil_from_days(first_day + days * static_cast<std::int64_t>(part) /
                                                                             static_cast<std::int64_t>(parts))));
            struct RunPart {
                std::vector<Run> runs;
                std::string texts;
            };
            std::vector<RunPart> read_parts(parts);
            in_parts(readers, parts, [&](std::size_t reader, std::size_t part) {
                RunPart& out = read_parts[part];
                const auto on_row = keep_run(out.runs, out.texts);
                if (part + 1 < parts)
                    for_each_cached_row((*snapshot)[reader], kPart, on_row, book_id, starts[part], starts[part + 1]);
                else
                    for_each_cached_row((*snapshot)[reader], kRange, on_row, book_id, starts[part], range.to_text);
            });
            // The parts one after the other, their texts' places moved along.
            std::size_t run_count = 0, text_size = 0;
            for (const RunPart& part : read_parts) {
                run_count += part.runs.size();
                text_size += part.texts.size();
            }
            runs_.reserve(run_count);
            run_texts_.reserve(text_size);
            for (RunPart& part : read_parts) {
                const std::size_t offset = run_texts_.size();
                run_texts_.append(part.texts);
                std::string().swap(part.texts);
                for (Run& run : part.runs) {
                    for (Span* span : {&run.id, &run.journal_entry_id, &run.employee_id, &run.employee_name,
                                       &run.employee_code, &run.pay_date})
                        span->offset += offset;
                }
                runs_.insert(runs_.end(), part.runs.begin(), part.runs.end());
                std::vector<Run>().swap(part.runs);
            }
        }
        whole_table_ = read == PayrollComponentRead::whole_table;
        if (read == PayrollComponentRead::chosen) {
            // The highest rowid stands for the table's size: it is found at once, and only
            // the speed of the answer depends on it.
            std::int64_t all_runs = 0;
            for_each_cached_row(conn_, "SELECT max(rowid) FROM payroll_runs",
                                [&](const db::Statement& row) { all_runs = row.column_int64(0); });
            whole_table_ = static_cast<std::int64_t>(runs_.size()) * 4 >= all_runs;
        }
        if (whole_table_) {
            // As many components as the table holds at most, so that the kept ones are not
            // copied as they grow (room never written costs nothing).
            expected_ = stored_components(conn_);
        }
        make_views();
        // Runs sharing a pay date and name are merged; the others keep the index's order.
        for (std::size_t start = 0, end = 0; start < runs_.size(); start = end) {
            end = group_end(start);
            if (end - start > 1)
                for (std::size_t run = start; run < end; ++run) runs_[run].merged = true;
        }
    }

    // Hands each component of a known kind of the runs read to
    // on_component(run index, shape index, amount, row), each run's in (display order, id)
    // order. Every amount handed over is a decimal, whether or not a report shows its row.
    template <typename OnComponent>
    void read(OnComponent&& on_component) {
        if (!whole_table_) {
            static const std::string kByRun = component_read("WHERE payroll_run_id = ?1");
            Place place;
            for (std::size_t run = 0; run < runs_.size(); ++run)
                for_each_cached_row(
                    conn_, kByRun,
                    [&](const db::Statement& row) { take_row(parts_[0], place, run, row, on_component); },
                    views_[run].id);
            return;
        }
        const std::vector<RunId> by_id = runs_by_id();
        read_index(conn_, parts_[0], by_id, 0, by_id.size(), on_component);
    }

    // Reads and keeps every component of the runs read, in the reports' order; throws
    // UnusualStoredOrder when a display order is not an integer or a component id not text.
    // A whole index of many components is read in parts, by run id, on the connections of
    // `snapshot` at once, each part on a thread of its own.
    void keep_in_order(const db::SharedSnapshot* snapshot = nullptr) {
        std::size_t readers = 1;
        if (whole_table_ && snapshot != nullptr && expected_ >= static_cast<std::int64_t>(kManyComponents))
            readers = std::min({snapshot->size(), kReaders, std::max<std::size_t>(runs_.size(), 1)});
        // The runs in id order in several parts per reader, each reader taking the next part
        // when done: the number of components differs from run to run.
        const std::size_t parts = readers == 1 ? 1 : std::min(readers * kPartsPerReader, runs_.size());
        parts_.resize(parts);
        const std::size_t reserved = static_cast<std::size_t>(std::min<std::int64_t>(expected_, kMostReserved));
        for (Part& part : parts_) part.kept.reserve(reserved / parts);
        const auto keeper = [&](std::size_t part_index) {
            return [this, part_index](std::size_t run_index, std::uint32_t shape, const ComponentAmount& amount,
                                      const db::Statement& row) {
                // The types are read before the values, which may convert them.
                if (row.column_type(8) != SQLITE_INTEGER || row.column_type(9) != SQLITE_TEXT)
                    throw UnusualStoredOrder{};
                Part& part = parts_[part_index];
                Run& run = runs_[run_index];
                if (run.count == 0) {
                    run.first = part.kept.size();
                    run.part = static_cast<std::uint32_t>(part_index);
                }
                if (run.first + run.count != part.kept.size()) throw UnusualStoredOrder{};
                ++run.count;
                Kept kept{static_cast<std::uint32_t>(run_index), shape, amount};
                if (run.merged) {
                    kept.display_order = sqlite3_column_int64(row.raw(), 8);
                    const std::string_view id = column_text(row, 9).value_or(std::string_view());
                    kept.id_key = id_key(id);
                    kept.id_offset = part.ids.size();
                    kept.id_size = id.size();
                    part.ids.append(id);
                }
                part.kept.push_back(kept);
            };
        };
        if (parts == 1) {
            read(keeper(0));
        } else {
            const std::vector<RunId> by_id = runs_by_id();
            in_parts(readers, parts, [&](std::size_t reader, std::size_t part) {
                read_index((*snapshot)[reader], parts_[part], by_id, by_id.size() * part / parts,
                           by_id.size() * (part + 1) / parts, keeper(part));
            });
            merge_parts();
        }
        // The groups of runs sharing a pay date and name, each with the place of its first
        // component in the order; the groups are sorted on a few threads at once.
        struct Group {
            std::size_t first_run, end_run, at;
        };
        std::vector<Group> groups;
        std::size_t at = 0;
        for (std::size_t start = 0, end = 0; start < runs_.size(); start = end) {
            end = group_end(start);
            groups.push_back(Group{start, end, at});
            for (std::size_t run = start; run < end; ++run) at += runs_[run].count;
        }
        ordered_.resize(at);
        const auto order_groups = [&](std::size_t first, std::size_t last) {
            std::vector<const Kept*> group;
            for (std::size_t g = first; g < last; ++g) {
                group.clear();
                for (std::size_t run = groups[g].first_run; run < groups[g].end_run; ++run) {
                    const Kept* kept = parts_[runs_[run].part].kept.data() + runs_[run].first;
                    for (std::size_t i = 0; i < runs_[run].count; ++i) group.push_back(kept + i);
                }
                if (groups[g].end_run - groups[g].first_run > 1)
                    std::sort(group.begin(), group.end(), [&](const Kept* x, const Kept* y) {
                        if (x->display_order != y->display_order) return x->display_order < y->display_order;
                        if (x->id_key != y->id_key) return x->id_key < y->id_key;
                        return id_of(*x) < id_of(*y);
                    });
                KeptComponent* out = ordered_.data() + groups[g].at;
                for (const Kept* kept : group) {
                    // The shapes and decimals of every part are the first part's from here on.
                    const Part& part = parts_[runs_[kept->run].part];
                    ComponentAmount amount = kept->amount;
                    if (amount.decimal >= 0) amount.decimal += part.decimals_at;
                    const std::uint32_t shape = part.shape_of.empty() ? kept->shape : part.shape_of[kept->shape];
                    *out++ = KeptComponent{kept->run, shape, amount};
                }
            }
        };
        const std::size_t threads = at < kManyComponents ? 1 : kReaders;
        on_threads(threads, [&](std::size_t part) {
            order_groups(groups.size() * part / threads, groups.size() * (part + 1) / threads);
        });
        // The components were read in the order of their runs' ids; from here on they are
        // gone through in the reports' order, one after the other.
        parts_.resize(1);
        std::vector<Kept>().swap(parts_[0].kept);
        std::string().swap(parts_[0].ids);
        kept_all_ = true;
    }

    // Reads and keeps every component of the range in the order SQLite sorts them.
    void keep_sorted(std::string_view book_id, const ReportRange& range) {
        std::string last_run, run_key;
        for_each_cached_row(
            conn_, kSortedSelection,
            [&](const db::Statement& row) {
                Part& part = parts_[0];
                const std::uint32_t shape = part.shapes.find(
                    text_at(row, 6), row.column_text_view(7), row.column_text_view(8), row.column_text_view(10),
                    row.column_text_view(11), text_at(row, 12), 0);
                if (!part.shapes[shape].kind) return;
                const ComponentAmount amount = amount_of(part, text_at(row, 9));
                // A new run wherever the run's fields change.
                run_key.clear();
                for (int column = 0; column < 6; ++column) append_key_part(run_key, row.column_text_view(column));
                if (runs_.empty() || run_key != last_run) {
                    last_run.swap(run_key);
                    add_run(runs_, run_texts_, row, 0);
                }
                ordered_.push_back(KeptComponent{static_cast<std::uint32_t>(runs_.size() - 1), shape, amount});
            },
            book_id, range.from_text, range.to_text);
        make_views();
        kept_all_ = true;
    }

    // The kept components in order.
    const std::vector<KeptComponent>& kept() const { return ordered_; }
    // Whether the components were read and kept (by keep_in_order or keep_sorted).
    bool kept_all() const { return kept_all_; }
    // Whether the components are read from the whole index rather than run by run.
    bool whole_table() const { return whole_table_; }

    std::size_t run_count() const { return runs_.size(); }
    const RunView& run(std::size_t index) const { return views_[index]; }
    const ComponentShape& shape(std::uint32_t index) const { return parts_[0].shapes[index]; }
    std::size_t shape_count() const { return parts_[0].shapes.size(); }
    const Decimal& decimal(const ComponentAmount& amount) const { return parts_[0].decimals[amount.decimal]; }

private:
    // Texts are kept in one buffer for all runs, as offsets into it.
    struct Span {
        std::size_t offset = 0;
        std::uint32_t size = 0;
        bool present = false;
    };
    struct Run {
        Span id, journal_entry_id, employee_id, employee_name, employee_code, pay_date;
        bool merged = false;     // shares its pay date and name with another run
        std::uint32_t part = 0;  // the part whose kept components are its
        std::size_t first = 0;   // its kept components, which follow each other
        std::size_t count = 0;
    };
    struct Kept {
        std::uint32_t run = 0;
        std::uint32_t shape = 0;
        ComponentAmount amount;
        // Of the components of merged runs only.
        std::int64_t display_order = 0;
        std::uint64_t id_key = 0;  // the id's first eight bytes, which mostly decide ties
        std::size_t id_offset = 0;
        std::size_t id_size = 0;
    };

    // What one reader of the components keeps: readers of different parts of the index
    // share nothing while they read. The first part's shapes and decimals serve the report;
    // the other parts' are added to them once all are read.
    struct Part {
        ComponentShapes shapes;
        std::vector<Decimal> decimals;
        std::vector<Kept> kept;
        std::string ids;                      // of the components of merged runs
        std::vector<std::uint32_t> shape_of;  // its shapes' indexes among the first part's
        std::int32_t decimals_at = 0;         // where its decimals follow the first part's
    };

    // The runs sorted by id, as the component index orders them (byte order).
    // Ids are compared by their first sixteen bytes as numbers before the whole ids.
    struct RunId {
        std::uint64_t head, next;
        std::string_view id;
        std::size_t run;
        bool operator<(const RunId& other) const {
            if (head != other.head) return head < other.head;
            if (next != other.next) return next < other.next;
            return id < other.id;
        }
    };
    // Many runs are sorted in quarters on threads of their own, then merged.
    std::vector<RunId> runs_by_id() const {
        std::vector<RunId> by_id;
        by_id.reserve(runs_.size());
        for (std::size_t run = 0; run < runs_.size(); ++run) {
            const std::string_view id = views_[run].id;
            by_id.push_back(RunId{id_key(id), id_key(id, 8), id, run});
        }
        if (by_id.size() < kManyComponents) {
            std::sort(by_id.begin(), by_id.end());
            return by_id;
        }
        const auto quarter = [&](std::size_t part) { return by_id.begin() + by_id.size() * part / 4; };
        on_threads(4, [&](std::size_t part) { std::sort(quarter(part), quarter(part + 1)); });
        on_threads(2, [&](std::size_t half) {
            std::inplace_merge(quarter(2 * half), quarter(2 * half + 1), quarter(2 * half + 2));
        });
        std::inplace_merge(quarter(0), quarter(2), quarter(4));
        return by_id;
    }

    // The component index read, with a condition on the run id.
    static std::string component_read(std::string_view where) {
        return std::string(R"SQL(
            SELECT payroll_run_id, component_kind, code, label, amount, expense_account_id, liability_account_id,
                   dimension_links_json, display_order, id
            FROM payroll_run_components )SQL")
            .append(where)
            .append(" ORDER BY payroll_run_id, display_order, id");
    }

    // A component's place in its run: the components of most runs of a book follow the
    // same plan, so that place mostly finds its shape among the recent ones.
    struct Place {
        std::size_t previous = SIZE_MAX, place = 0;
    };
    template <typename OnComponent>
    void take_row(Part& part, Place& at, std::size_t run, const db::Statement& row, OnComponent& on_component) {
        at.place = run == at.previous ? at.place + 1 : 0;
        at.previous = run;
        const std::uint32_t shape =
            part.shapes.find(column_text(row, 1).value_or(std::string_view()), column_text(row, 2),
                             column_text(row, 3), column_text(row, 5), column_text(row, 6),
                             column_text(row, 7).value_or(std::string_view()), at.place);
        if (!part.shapes[shape].kind) return;
        on_component(run, shape, amount_of(part, column_text(row, 4).value_or(std::string_view())), row);
    }

    // The components of the runs by_id[first, last) from the index, which orders them by
    // their runs' ids as by_id does: each run id met is looked for once, walking alongside.
    // The part's bounds are the ids of its first run and of the next part's.
    template <typename OnComponent>
    void read_index(db::Connection& conn, Part& part, const std::vector<RunId>& by_id, std::size_t first,
                    std::size_t last, OnComponent&& on_component) {
        static const std::string kAll = component_read(""), kFrom = component_read("WHERE payroll_run_id >= ?1"),
                                 kBefore = component_read("WHERE payroll_run_id < ?1"),
                                 kBetween = component_read("WHERE payroll_run_id >= ?1 AND payroll_run_id < ?2");
        std::size_t next = first;
        std::string last_id;
        std::optional<std::size_t> id_run;
        bool started = false;
        Place place;
        const auto on_row = [&](const db::Statement& row) {
            // Only a text id equals a run's (text) id.
            if (row.column_type(0) != SQLITE_TEXT) return;
            const std::string_view run_id = column_text(row, 0).value_or(std::string_view());
            if (!started || !same_text(run_id, last_id)) {
                started = true;
                last_id.assign(run_id);
                const RunId met{id_key(run_id), id_key(run_id, 8), run_id, 0};
                while (next < last && by_id[next] < met) ++next;
                id_run = std::nullopt;
                if (next < last && same_text(by_id[next].id, run_id)) id_run = by_id[next].run;
            }
            if (id_run) take_row(part, place, *id_run, row, on_component);
        };
        const bool from = first > 0, before = last < by_id.size();
        if (from && before)
            for_each_cached_row(conn, kBetween, on_row, by_id[first].id, by_id[last].id);
        else if (from)
            for_each_cached_row(conn, kFrom, on_row, by_id[first].id);
        else if (before)
            for_each_cached_row(conn, kBefore, on_row, by_id[last].id);
        else
            for_each_cached_row(conn, kAll, on_row);
    }

    // The shapes and decimals of the parts after the first added to the first part's.
    void merge_parts() {
        Part& first = parts_[0];
        for (std::size_t index = 1; index < parts_.size(); ++index) {
            Part& part = parts_[index];
            for (std::uint32_t shape = 0; shape < part.shapes.size(); ++shape) {
                const ComponentShape& c = part.shapes[shape];
                part.shape_of.push_back(first.shapes.find(c.kind_text, view_of(c.code), view_of(c.label),
                                                          view_of(c.expense_account_id),
                                                          view_of(c.liability_account_id), c.dimension_links_json,
                                                          shape));
            }
            part.decimals_at = static_cast<std::int32_t>(first.decimals.size());
            first.decimals.insert(first.decimals.end(), part.decimals.begin(), part.decimals.end());
        }
    }

    static ComponentAmount amount_of(Part& part, std::string_view text) {
        ComponentAmount amount;
        if (const std::optional<std::int64_t> cents = MoneyTotal::plain_cents(text)) {
            amount.cents = *cents;
        } else {
            amount.decimal = static_cast<std::int32_t>(part.decimals.size());
            part.decimals.push_back(decimal_from_text(text, kAmountField));
        }
        return amount;
    }

    // Eight bytes of the id from `from` on as a number that orders as the bytes do (a
    // shorter id padded with zeros: equal numbers are told apart by the whole ids).
    static std::uint64_t id_key(std::string_view id, std::size_t from = 0) {
        std::uint64_t key = 0;
        for (std::size_t i = from; i < from + 8; ++i)
            key = key << 8 | (i < id.size() ? static_cast<unsigned char>(id[i]) : 0u);
        return key;
    }
    std::string_view id_of(const Kept& kept) const {
        return std::string_view(parts_[runs_[kept.run].part].ids).substr(kept.id_offset, kept.id_size);
    }

    // The run's six fields from column `first` on, its texts kept in `texts`.
    static void add_run(std::vector<Run>& runs, std::string& texts, const db::Statement& row, int first) {
        Run run;
        run.id = keep(texts, column_text(row, first));
        run.journal_entry_id = keep(texts, column_text(row, first + 1));
        run.employee_id = keep(texts, column_text(row, first + 2));
        run.employee_name = keep(texts, column_text(row, first + 3));
        run.employee_code = keep(texts, column_text(row, first + 4));
        run.pay_date = keep(texts, column_text(row, first + 5));
        runs.push_back(run);
    }

    // The runs of the book's posted runs from pay date ?2 on, up to the condition on ?3,
    // in (pay date, employee name) order.
    static std::string run_read(std::string_view until) {
        return std::string(R"SQL(
            SELECT id, journal_entry_id, employee_id, employee_name, employee_code, pay_date
            FROM payroll_runs
            WHERE book_id = ?1 AND status = 'posted' AND pay_date >= ?2 AND )SQL")
            .append(until)
            .append(" ORDER BY pay_date, employee_name");
    }

    // The end of the group of runs from `start` sharing its pay date and employee name.
    std::size_t group_end(std::size_t start) const {
        std::size_t end = start + 1;
        while (end < views_.size() && same_text(views_[end].pay_date, views_[start].pay_date) &&
               same_text(views_[end].employee_name, views_[start].employee_name))
            ++end;
        return end;
    }

    static Span keep(std::string& texts, OptionalText value) {
        if (!value) return Span{};
        Span span{texts.size(), static_cast<std::uint32_t>(value->size()), true};
        texts.append(*value);
        return span;
    }
    std::string_view text(const Span& span) const {
        return std::string_view(run_texts_).substr(span.offset, span.size);
    }
    OptionalText optional_text(const Span& span) const {
        return span.present ? OptionalText(text(span)) : std::nullopt;
    }
    // The runs' texts are complete before any view of them is taken.
    void make_views() {
        views_.clear();
        views_.reserve(runs_.size());
        for (const Run& run : runs_)
            views_.push_back(RunView{text(run.id), text(run.journal_entry_id), optional_text(run.employee_id),
                                     text(run.employee_name), optional_text(run.employee_code), text(run.pay_date)});
    }

    // The most components room is made for ahead (a rowid may be far above the row count).
    static constexpr std::int64_t kMostReserved = std::int64_t{1} << 21;


    db::Connection& conn_;
    bool whole_table_ = false;
    bool kept_all_ = false;
    std::int64_t expected_ = 0;
    std::string run_texts_;
    std::vector<Run> runs_;
    std::vector<RunView> views_;
    std::vector<Part> parts_ = std::vector<Part>(1);
    std::vector<KeptComponent> ordered_;
};

// Hands every component of a known kind of the range to
// on_component(run index, shape index, amount), in no particular order (the summaries);
// `components` holds their runs and shapes. The runs and components of a large range are
// read in parts on a few connections of `pool` at once, and kept before they are handed over.
template <typename OnComponent>
void for_each_component(std::optional<RangeComponents>& components, db::Connection& conn, std::string_view book_id,
                        const ReportRange& range, PayrollComponentRead read, db::Pool* pool,
                        OnComponent&& on_component) {
    const db::SharedSnapshot snapshot(conn, stored_components(conn) >= std::int64_t{kManyComponents} ? pool : nullptr,
                                      kReaders - 1);
    try {
        components.emplace(conn);
        components->read_runs(book_id, range, read, &snapshot);
        if (snapshot.size() > 1 && components->whole_table()) components->keep_in_order(&snapshot);
    } catch (const UnusualStoredOrder&) {
        components.emplace(conn);
        components->keep_sorted(book_id, range);
    }
    if (components->kept_all()) {
        for (const KeptComponent& kept : components->kept()) on_component(kept.run, kept.shape, kept.amount);
        return;
    }
    components->read([&](std::size_t run, std::uint32_t shape, const ComponentAmount& amount, const db::Statement&) {
        on_component(run, shape, amount);
    });
}

}  // namespace corvane::payroll_reports
