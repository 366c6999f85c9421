#include "routes/native_v1/journal/entry_list_routes.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "error/api_error.h"
#include "http/query_fields.h"
#include "routes/handlers.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/chart_of_accounts/dimension_links.h"
#include "routes/native_v1/journal/entry_members.h"
#include "routes/native_v1/journal/journal_entry.h"
#include "routes/native_v1/journal/line_search_text.h"
#include "routes/native_v1/lists/record_list.h"
#include "routes/native_v1/lists/resource_list.h"
#include "routes/native_v1/lists/sql_values.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/canonical_json.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"
#include "state/entry_list_order.h"
#include "state/entry_search_texts.h"
#include "state/list_row_counts.h"
#include "state/trust_arrival.h"
#include "text/ascii.h"
#include "text/unicode.h"

namespace corvane {

using nlohmann::json;

namespace {

const ResourceListSpec kEntryListSpec{
    "created_at",
    "created_at",
    {"created_at", "posting_date", "document_number", "entry_no", "status", "source_type", "source_ref"},
    false,
};

const EntryMember* find_entry_member(std::string_view name) {
    for (const EntryMember& member : kEntryMembers)
        if (member.name == name) return &member;
    return nullptr;
}

using entry_search_text::append_optional_text;
using entry_search_text::append_search_piece;
using entry_search_text::append_text;
using entry_search_text::LineSearchText;

// A byte that `term` does not contain, to stand between the two kept ends of a line's text
// so that no match is found across the part left out.
std::optional<char> byte_absent_from(std::string_view term) {
    std::array<bool, 256> present{};
    for (char c : term) present[static_cast<unsigned char>(c)] = true;
    for (size_t byte = 0; byte < present.size(); ++byte)
        if (!present[byte]) return static_cast<char>(byte);
    return std::nullopt;
}

// The position of each id in a list of distinct ids: an open-addressing table of positions,
// a fraction of the size and build time of a node map for a quarter of a million entries.
class EntryPositions {
public:
    explicit EntryPositions(const std::vector<std::string>& ids) : ids_(ids) {
        size_t capacity = 16;
        while (capacity < ids.size() * 2) capacity *= 2;
        mask_ = capacity - 1;
        slots_.assign(capacity, kEmpty);
        for (size_t index = 0; index < ids.size(); ++index) {
            size_t slot = hash_of(ids[index]) & mask_;
            while (slots_[slot] != kEmpty) slot = (slot + 1) & mask_;
            slots_[slot] = static_cast<std::uint32_t>(index);
        }
    }

    std::optional<std::uint32_t> find(std::string_view id) const {
        for (size_t slot = hash_of(id) & mask_; slots_[slot] != kEmpty; slot = (slot + 1) & mask_)
            if (ids_[slots_[slot]] == id) return slots_[slot];
        return std::nullopt;
    }

private:
    static constexpr std::uint32_t kEmpty = UINT32_MAX;
    static size_t hash_of(std::string_view id) { return std::hash<std::string_view>{}(id); }
    const std::vector<std::string>& ids_;
    std::vector<std::uint32_t> slots_;
    size_t mask_ = 0;
};

// The lines' share of the listed entries' search texts for one search term, read in one
// pass over journal_lines in storage order: on a long book an index seek per entry costs
// several times the whole scan. A line whose text holds the term marks its entry. Of any
// other line only what a match crossing into a neighbouring piece can touch is kept: the
// first and last (term length - 1) bytes, or the whole text when it is that short. Joined
// in line order in place of the lines, those give every match the full text gives.
class ScannedLineTexts {
public:
    ScannedLineTexts(db::Connection& conn, const std::vector<std::string>& ids, std::string_view term,
                     LineSearchText& texts)
        : holds_term_(ids.size(), false) {
        const EntryPositions entry_of(ids);
        const size_t edge = term.size() - 1;
        const std::optional<char> gap = byte_absent_from(term);
        // Pieces are joined by single spaces: a term without one never crosses into a neighbour.
        const bool crosses_pieces = term.find(' ') != std::string_view::npos;

        db::Statement scan =
            conn.prepare("SELECT entry_id, " + std::string(kJournalLineColumns) + " FROM journal_lines");
        JournalLineRow line;
        std::string text;
        // Lines are mostly stored beside their entry's other lines: the last look-up often answers.
        std::string last_entry_id;
        std::optional<std::uint32_t> last_entry;
        while (scan.step()) {
            const std::optional<std::string_view> entry_id = scan.column_text_view(0);
            if (!entry_id) continue;
            if (*entry_id != last_entry_id) {
                last_entry_id.assign(*entry_id);
                last_entry = entry_of.find(*entry_id);
            }
            if (!last_entry || holds_term_[*last_entry]) continue;
            read_journal_line_row(scan, 1, line);
            text.clear();
            texts.append(text, line);
            if (text.find(term) != std::string::npos) {
                holds_term_[*last_entry] = true;
                continue;
            }
            if (!crosses_pieces) continue;
            Part part{*last_entry, line.line_no, kept_.size(), 0};
            if (!gap || text.size() <= 2 * edge) {
                kept_ += text;
            } else {
                kept_.append(text, 0, edge);
                kept_ += *gap;
                kept_.append(text, text.size() - edge, edge);
            }
            part.length = kept_.size() - part.offset;
            parts_.push_back(part);
        }
        std::sort(parts_.begin(), parts_.end(), [](const Part& a, const Part& b) {
            return std::tie(a.entry, a.line_no) < std::tie(b.entry, b.line_no);
        });
    }

    bool holds_term(size_t entry) const { return holds_term_[entry]; }

    // The kept texts of the entry's lines, in line order, as pieces of a search text.
    void append(std::string& blob, size_t entry) const {
        auto part = std::lower_bound(parts_.begin(), parts_.end(), entry,
                                     [](const Part& p, size_t wanted) { return p.entry < wanted; });
        for (; part != parts_.end() && part->entry == entry; ++part)
            append_search_piece(blob, std::string_view(kept_).substr(part->offset, part->length));
    }

private:
    struct Part {
        std::uint32_t entry;
        std::int64_t line_no;
        size_t offset;
        size_t length;
    };
    std::vector<bool> holds_term_;
    std::vector<Part> parts_;
    std::string kept_;
};

// What the kept search texts tell of one search term: for each listed entry whether its
// text holds the term, or nothing when it has no kept text. Read in one pass over the
// texts, or with one look-up per entry when the list holds a small share of the file.
class KeptSearchMatches {
public:
    KeptSearchMatches(db::Connection& conn, std::string_view book_id, const std::vector<std::string>& ids,
                      std::string_view term, bool one_pass)
        : matches_(ids.size(), kUnknown) {
        if (one_pass) {
            const EntryPositions entry_of(ids);
            db::Statement& scan = conn.cached(
                "SELECT entry_id, search_text, text_digest FROM journal_entry_search_texts WHERE book_id = ?1");
            scan.bind(1, book_id);
            while (scan.step())
                if (auto entry = entry_of.find(scan.column_text_view(0).value_or("")))
                    matches_[*entry] = holds_if_kept(scan, ids[*entry], book_id, term);
            scan.reset();
        } else {
            db::Statement& read = conn.cached(
                "SELECT entry_id, search_text, text_digest FROM journal_entry_search_texts "
                "WHERE entry_id = ?1 AND book_id = ?2");
            for (size_t index = 0; index < ids.size(); ++index) {
                read.bind(1, ids[index]);
                read.bind(2, book_id);
                if (read.step()) matches_[index] = holds_if_kept(read, ids[index], book_id, term);
                read.reset();
            }
        }
        unknown_ = static_cast<size_t>(std::count(matches_.begin(), matches_.end(), kUnknown));
    }

    std::optional<bool> holds_term(size_t index) const {
        if (matches_[index] == kUnknown) return std::nullopt;
        return matches_[index] == kHolds;
    }

    // How many listed entries have no kept text.
    size_t unknown() const { return unknown_; }

private:
    static constexpr std::int8_t kUnknown = -1, kLacks = 0, kHolds = 1;
    static std::int8_t holds(std::optional<std::string_view> text, std::string_view term) {
        return text && text->find(term) != std::string_view::npos ? kHolds : kLacks;
    }
    // A text whose digest does not match is none: the entry is read in full.
    static std::int8_t holds_if_kept(const db::Statement& row, std::string_view entry_id, std::string_view book_id,
                                     std::string_view term) {
        const std::optional<std::string_view> text = row.column_text_view(1);
        if (row.column_type(2) != SQLITE_INTEGER ||
            row.column_int64(2) != entry_search_text_digest(entry_id, book_id, text.value_or("")))
            return kUnknown;
        return holds(text, term);
    }
    std::vector<std::int8_t> matches_;
    size_t unknown_ = 0;
};

// How the list reads the entries' lines: not at all, in full beside each entry (for
// filters on "lines", and for a search of a book that holds a small share of the file's
// entries), or as one scan for a search term.
enum class EntryLines { none, joined, scanned };

// What a page of the entry list reads besides the entries' own columns.
struct EntryListReads {
    bool lines_filter = false;  // a filter names "lines"
    bool links_filter = false;  // a filter names "attachment_ids" or "external_doc_ids"
    std::optional<std::string> search;
    EntrySearchLines search_lines = EntrySearchLines::by_share;
    bool one_pass = false;  // the list holds a fair share of the file's entries
};

// The book's entries read once, in (created_at, id) order, the way the list visits them:
// each entry's members while it is visited, afterwards only its id. The ids and creation
// times come first; the entries' rows are read only once a filter, the search or the sort
// asks for another member. Lines and document links are read only when the search or a
// filter looks at them. Only the page's entries are built as JSON.
class EntryListSource final : public ResourceListSource {
public:
    EntryListSource(db::Connection& conn, std::string_view book_id, const std::optional<std::string>& status,
                    const EntryListReads& reads)
        : conn_(conn), book_id_(book_id) {
        static const std::string kScope = " WHERE e.book_id = ?1 AND (?2 IS NULL OR e.status = ?2)";
        static const std::string kOrder = " ORDER BY e.created_at, e.id";
        try {
            // The index on (book_id, created_at, id) answers this alone: a search sorted by
            // creation time reads no entry row.
            db::Statement& ids = conn_.cached("SELECT e.id, e.created_at FROM journal_entries e" + kScope + kOrder);
            bind_scope(ids, status);
            while (ids.step()) {
                ids_.push_back(ids.column_text(0));
                created_at_.push_back(ids.column_text(1));
            }
            ids.reset();
            entries_ = conn_.prepare("SELECT " + std::string(kJournalEntryColumns) + " FROM journal_entries e" +
                                     kScope + kOrder);
            bind_scope(entries_, status);
            const std::optional<std::string>& search = reads.search;
            EntryLines lines = reads.lines_filter ? EntryLines::joined : EntryLines::none;
            bool with_links = reads.links_filter;
            if (search) {
                kept_.emplace(conn_, book_id_, ids_, *search, reads.one_pass);
                // Entries without a kept text are read in full one by one while they are
                // few; else their lines and links are read for all, as the search needs them.
                live_entries_ = reads.search_lines == EntrySearchLines::by_share && kept_->unknown() <= kMaxLiveEntries;
                if (!live_entries_) {
                    if (!reads.lines_filter) lines = reads.one_pass ? EntryLines::scanned : EntryLines::joined;
                    with_links = true;
                }
            }
            if (lines == EntryLines::scanned) {
                scanned_lines_.emplace(conn_, ids_, *search, line_texts_);
            } else if (lines != EntryLines::none) {
                lines_ = conn_.prepare("SELECT l.* FROM journal_entries e JOIN (SELECT entry_id, " +
                                       std::string(kJournalLineColumns) +
                                       " FROM journal_lines) l ON l.entry_id = e.id" + kScope + kOrder +
                                       ", l.line_no");
                bind_scope(*lines_, status);
                line_pending_ = lines_->step();
            }
            if (with_links) {
                links_ = conn_.prepare(
                    "SELECT d.entry_id, d.attachment_id, d.external_doc_id FROM journal_entries e "
                    "JOIN document_links d ON d.entry_id = e.id AND d.book_id = e.book_id" +
                    kScope + kOrder + ", d.created_at, d.id");
                bind_scope(*links_, status);
                link_pending_ = links_->step();
            }
        } catch (const db::DbError& e) {
            throw internal_db(e);
        }
    }

    size_t size() const override { return ids_.size(); }

    const json* field(size_t index, std::string_view name) const override {
        if (name == "id") return &scratch_text(ids_.at(index));
        if (name == "created_at") return &scratch_text(created_at_.at(index));
        visit(index);
        const EntryMember* member = find_entry_member(name);
        if (!member) return nullptr;
        ensure_current(index);
        switch (member->part) {
            case EntryPart::column: {
                const std::optional<std::string>& value = columns_[member->column];
                if (!value) {
                    scratch_ = nullptr;
                    return &scratch_;
                }
                return &scratch_text(*value);
            }
            case EntryPart::attachment_ids:
                scratch_ = json(attachment_ids_);
                return &scratch_;
            case EntryPart::external_doc_ids:
                scratch_ = json(external_doc_ids_);
                return &scratch_;
            case EntryPart::lines:
                if (!lines_) throw ApiError::internal("entry list read without its lines");
                scratch_ = json::array();
                for (size_t i = 0; i < line_count_; ++i) scratch_.push_back(journal_line_to_json(lines_read_[i]));
                return &scratch_;
        }
        return nullptr;
    }

    std::string search_blob(size_t index) const override {
        if (!lines_) throw ApiError::internal("entry list read without its lines");
        visit(index);
        ensure_current(index);
        std::string blob;
        append_search_text(blob, index);
        return blob;
    }

    bool search_matches(size_t index, std::string_view term) const override {
        if (kept_) {
            if (std::optional<bool> holds = kept_->holds_term(index)) return *holds;
            if (live_entries_)
                return value_search_blob(get_entry_from_conn(conn_, book_id_, ids_.at(index))).find(term) !=
                       std::string::npos;
        }
        if (!scanned_lines_) return search_blob(index).find(term) != std::string::npos;
        visit(index);
        ensure_current(index);
        if (scanned_lines_->holds_term(index)) return true;
        blob_.clear();
        append_search_text(blob_, index);
        return blob_.find(term) != std::string::npos;
    }

    json item(size_t index) const override { return get_entry_from_conn(conn_, book_id_, ids_.at(index)); }

    std::vector<json> items(const std::vector<size_t>& indexes) const override {
        std::vector<std::string> page_ids;
        page_ids.reserve(indexes.size());
        for (size_t index : indexes) page_ids.push_back(ids_.at(index));
        return get_entries_from_conn(conn_, book_id_, page_ids);
    }

private:
    void bind_scope(db::Statement& statement, const std::optional<std::string>& status) const {
        statement.bind(1, std::string_view(book_id_));
        statement.bind(2, status);
    }

    // The entry's search text; its lines in full when they were read beside it, else the
    // parts the line scan kept.
    void append_search_text(std::string& blob, size_t index) const {
        for (const EntryMember& member : kEntryMembers) {
            switch (member.part) {
                case EntryPart::column:
                    append_optional_text(blob, columns_[member.column]);
                    break;
                case EntryPart::attachment_ids:
                    for (const std::string& id : attachment_ids_) append_text(blob, id);
                    break;
                case EntryPart::external_doc_ids:
                    for (const std::string& id : external_doc_ids_) append_text(blob, id);
                    break;
                case EntryPart::lines:
                    if (scanned_lines_)
                        scanned_lines_->append(blob, index);
                    else
                        for (size_t i = 0; i < line_count_; ++i) line_texts_.append(blob, lines_read_[i]);
                    break;
            }
        }
    }

    const json& scratch_text(const std::string& text) const {
        // Reuses the scratch string's buffer: this runs for every entry and field.
        if (scratch_.is_string())
            scratch_.get_ref<std::string&>().assign(text);
        else
            scratch_ = text;
        return scratch_;
    }

    // Steps to entry `index`, through the entries before it that no member was asked of;
    // stays on the one read last.
    void visit(size_t index) const {
        while (visited_ <= index) step_to_next_entry();
    }

    void step_to_next_entry() const {
        try {
            if (!entries_.step()) throw ApiError::internal("entry list changed while it was read");
            read_journal_entry_columns(entries_, columns_);
            const std::string& id = ids_[visited_];
            if (columns_[entry_column("id")] != id) throw ApiError::internal("entry list changed while it was read");
            ++visited_;
            line_count_ = 0;
            while (line_pending_ && lines_->column_text_view(0) == std::string_view(id)) {
                if (line_count_ == lines_read_.size()) lines_read_.emplace_back();
                read_journal_line_row(*lines_, 1, lines_read_[line_count_++]);
                line_pending_ = lines_->step();
            }
            attachment_ids_.clear();
            external_doc_ids_.clear();
            while (link_pending_ && links_->column_text_view(0) == std::string_view(id)) {
                if (auto attachment = links_->column_text_view(1)) attachment_ids_.emplace_back(*attachment);
                if (auto external = links_->column_text_view(2)) external_doc_ids_.emplace_back(*external);
                link_pending_ = links_->step();
            }
        } catch (const db::DbError& e) {
            throw internal_db(e);
        }
    }

    void ensure_current(size_t index) const {
        if (index + 1 != visited_) throw ApiError::internal("entry list read out of order");
    }

    db::Connection& conn_;
    std::string book_id_;
    std::vector<std::string> ids_;
    std::vector<std::string> created_at_;
    mutable db::Statement entries_;
    mutable std::optional<db::Statement> lines_;
    mutable std::optional<db::Statement> links_;
    mutable bool line_pending_ = false;
    mutable bool link_pending_ = false;
    mutable LineSearchText line_texts_;
    std::optional<ScannedLineTexts> scanned_lines_;
    std::optional<KeptSearchMatches> kept_;
    bool live_entries_ = false;
    // One entry read in full costs tens of microseconds: a few thousand stay well below one
    // read of every line of a long book.
    static constexpr size_t kMaxLiveEntries = 4096;

    mutable size_t visited_ = 0;
    mutable JournalEntryColumns columns_;
    mutable std::vector<JournalLineRow> lines_read_;
    mutable size_t line_count_ = 0;
    mutable std::vector<std::string> attachment_ids_;
    mutable std::vector<std::string> external_doc_ids_;
    mutable std::string blob_;
    mutable json scratch_;
};

}  // namespace

EntryListQuery read_entry_list_query(std::string_view raw_query) {
    QueryFields fields(raw_query,
                       {"limit", "cursor", "page_mode", "status", "search", "filters", "sort_by", "sort_dir"});
    EntryListQuery query;
    query.page = read_cursor_page_fields(fields);
    query.status = fields.text("status");
    return query;
}

std::optional<std::string> resolve_entry_status_filter(const std::optional<std::string>& status) {
    if (!status) return std::nullopt;
    std::string_view trimmed = trim_unicode_view(*status);
    if (trimmed.empty()) return std::nullopt;
    std::string lowered = ascii_lower(trimmed);
    if (lowered != "draft" && lowered != "posted" && lowered != "reversed")
        throw validation_failed("status must be draft, posted, or reversed", "status");
    return lowered;
}

namespace {

// Whether a filter of the query names the member.
bool filters_name(const ResourceListShape& shape, std::initializer_list<std::string_view> members) {
    return std::any_of(shape.filters.begin(), shape.filters.end(), [&](const ResourceListFilter& filter) {
        std::string_view field = trim_unicode_view(filter.field);
        return std::find(members.begin(), members.end(), field) != members.end();
    });
}

// The book's entries (of one status) created at or before `snapshot`: the kept count less
// the few created later, so that a long book is not scanned for its total.
std::uint64_t count_entries_up_to(db::Connection& conn, std::string_view book_id,
                                  const std::optional<std::string>& status, const std::string& snapshot) {
    db::Statement& later = conn.cached(R"(
        SELECT COUNT(*) FROM journal_entries
        WHERE book_id = ?1 AND created_at > ?3 AND (?2 IS NULL OR status = ?2))");
    later.bind(1, book_id);
    later.bind(2, status);
    later.bind(3, snapshot);
    later.step();
    const std::int64_t created_later = later.column_int64(0);
    later.reset();
    const std::optional<std::int64_t> kept = trusted_kept_row_count(conn, "journal_entries", book_id, status);
    if (!kept) {
        db::Statement& counted = conn.cached(R"(
            SELECT COUNT(*) FROM journal_entries
            WHERE book_id = ?1 AND created_at <= ?3 AND (?2 IS NULL OR status = ?2))");
        counted.bind(1, book_id);
        counted.bind(2, status);
        counted.bind(3, snapshot);
        counted.step();
        const std::int64_t entries = counted.column_int64(0);
        counted.reset();
        return static_cast<std::uint64_t>(entries);
    }
    const std::int64_t entries = *kept - created_later;
    if (entries < 0) throw ApiError::internal("count query returned an invalid value");
    return static_cast<std::uint64_t>(entries);
}

// Whether one scan of every line or kept text of the file costs less than a seek per
// listed entry: when the listed entries are a fair share of all the file's entries.
bool one_pass_pays(db::Connection& conn, std::string_view book_id, const std::optional<std::string>& status) {
    constexpr std::int64_t kShare = 8;
    try {
        return kept_row_count(conn, "journal_entries", std::string(book_id), status) * kShare >=
               kept_row_count(conn, "journal_entries", std::nullopt, std::nullopt);
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

// An order of the list that SQL walks in an index, by `key` and then id, reading only a
// page. Entries get their id (a lower-case UUID) and created_at (a UTC timestamp of one
// fixed shape) from the entry writer only, and neither changes afterwards. Neither reads as
// a decimal, and trimming and lower-casing keep their byte order, so the list's ties break
// in SQL's text order of id, and its snapshot is SQL's text bound on created_at; ids are
// unique, so the stable sort cannot differ from the walk.
struct EntryListOrder {
    std::string_view member;   // the item's sort member
    std::string key;           // its SQL expression, as the index holds it; NULL as a missing member
    std::string index;         // the index the walk must use, when another would sort instead
    std::string status_index;  // the same under a status, when it differs
};

const EntryListOrder& creation_order() {
    static const EntryListOrder order{"created_at", "created_at", "", ""};
    return order;
}

// The walk of the document-number or entry-number order.
const EntryListOrder& text_column_order(std::string_view member) {
    static const EntryListOrder document_number{"document_number", entry_document_number_order().key,
                                                entry_document_number_order().index, ""};
    static const EntryListOrder entry_no{"entry_no", entry_number_order().key, entry_number_order().index, ""};
    return member == "entry_no" ? entry_no : document_number;
}

const EntryListOrder& posting_date_order() {
    static const EntryListOrder order{"posting_date", "posting_date", "idx_journal_entries_posting_order",
                                      "idx_journal_entries_status_posting_order"};
    return order;
}

// Whether the book holds an entry the condition finds, looked up in its partial index.
bool book_has_entry_found_by(db::Connection& conn, std::string_view book_id, std::string_view index,
                             std::string_view condition) {
    try {
        return book_has_entry_in(conn, book_id, index, condition);
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

// The query's filters as conditions on the posting date, or none when one of them is
// anything else or only the list rule answers it. Each keeps exactly the entries of sure
// posting dates the rule keeps, and none can fail on an entry.
std::optional<std::vector<SqlCondition>> posting_date_conditions(const std::vector<ResourceListFilter>& filters) {
    std::vector<SqlCondition> conditions;
    for (const ResourceListFilter& filter : filters) {
        const std::string_view op = trim_unicode_view(filter.op);
        const std::string_view value = trim_unicode_view(filter.value);
        if (trim_unicode_view(filter.field) != "posting_date" || value.empty()) return std::nullopt;
        const std::string operand = ascii_lower(value);
        if (op == "is" || op == "on") {
            conditions.push_back({"posting_date = ?", {operand}});
        } else if (op == "is_not") {
            conditions.push_back({"posting_date <> ?", {operand}});
        } else if (op == "before") {
            conditions.push_back({"posting_date < ?", {operand}});
        } else if (op == "after") {
            conditions.push_back({"posting_date > ?", {operand}});
        } else if (op == "between") {
            // A date never reads as a decimal, so the bounds compare as texts.
            const std::string_view upper = filter.value_to ? trim_unicode_view(*filter.value_to) : std::string_view();
            if (upper.empty()) return std::nullopt;
            conditions.push_back({"posting_date >= ? AND posting_date <= ?", {operand, ascii_lower(upper)}});
        } else {
            return std::nullopt;
        }
    }
    return conditions;
}

// One stretch of the walk: a condition on the key and id, and the order within it.
struct EntryWalkPart {
    std::string condition;
    std::vector<SqlValue> parameters;
    std::string order_by;
};

// The parts of the walk after the cursor's entry (all of it without a cursor). A NULL key
// is a missing member: first going up, last going down.
std::vector<EntryWalkPart> entry_walk_parts(const EntryListOrder& order, bool descending,
                                            const std::optional<std::optional<std::string>>& position_key,
                                            const std::string& position_id) {
    const std::string& key = order.key;
    const std::string dir = descending ? "DESC" : "ASC";
    const std::string by_key = key + " " + dir + ", id " + dir;
    if (!position_key) return {{"", {}, by_key}};
    const std::string beyond = descending ? "<" : ">";
    if (const std::optional<std::string>& at = *position_key) {
        std::vector<EntryWalkPart> parts{{key + " " + beyond + "= ? AND (" + key + " " + beyond + " ? OR id " +
                                              beyond + " ?)",
                                          {*at, *at, position_id},
                                          by_key}};
        if (descending) parts.push_back({key + " IS NULL", {}, "id DESC"});
        return parts;
    }
    std::vector<EntryWalkPart> parts{{key + " IS NULL AND id " + beyond + " ?", {position_id}, "id " + dir}};
    if (!descending) parts.push_back({key + " IS NOT NULL", {}, by_key});
    return parts;
}

// A page of the list without search, its filters given as SQL conditions, sorted in
// `order`, read as a walk of the index from the cursor's entry, its entries written as
// text.
std::string ordered_entries_page(db::Connection& conn, std::string_view book_id, const std::optional<std::string>& status,
                                 const ResourceListShape& shape, const EntryListOrder& order,
                                 const std::vector<SqlCondition>& filters) {
    const CursorPageState& state = shape.state;
    const std::string from = " FROM journal_entries";
    // Going down the creation order from a cursor, the cursor's entry bounds the creation
    // time more tightly than the snapshot, and SQLite walks the index from the bound it is
    // given: the snapshot is left to the cursor there.
    auto scope = [&](bool with_snapshot) {
        std::pair<std::string, std::vector<SqlValue>> where{" WHERE book_id = ?", {std::string(book_id)}};
        if (with_snapshot) {
            where.first += " AND created_at <= ?";
            where.second.emplace_back(state.snapshot);
        }
        if (status) {
            where.first += " AND status = ?";
            where.second.emplace_back(*status);
        }
        for (const SqlCondition& filter : filters) {
            where.first += " AND (" + filter.text + ")";
            where.second.insert(where.second.end(), filter.parameters.begin(), filter.parameters.end());
        }
        return where;
    };
    try {
        std::optional<std::optional<std::string>> position_key;
        if (state.has_position()) {
            auto [where, parameters] = scope(true);
            db::Statement& at = conn.cached("SELECT " + order.key + from + where + " AND id = ?");
            parameters.emplace_back(*state.last_id);
            bind_sql_values(at, parameters);
            if (at.step()) position_key = at.column_optional_text(0);
            at.reset();
            if (!position_key) throw validation_failed("cursor does not match the current result set", "cursor");
        }
        std::uint64_t total = 0;
        if (state.total_count) {
            total = *state.total_count;
        } else if (filters.empty()) {
            total = count_entries_up_to(conn, book_id, status, state.snapshot);
        } else {
            auto [where, parameters] = scope(true);
            total = query_count(conn, "SELECT COUNT(*)" + from + where, parameters);
        }
        // A short posting-date range is read from its index and sorted; a long one in the
        // creation order is found sooner by walking that order.
        constexpr std::uint64_t kSortedRange = 50000;
        const EntryListOrder& walked =
            order.member == "created_at" && !filters.empty() && total <= kSortedRange ? posting_date_order() : order;
        const std::string& index = status && !walked.status_index.empty() ? walked.status_index : walked.index;
        const std::string walk_from = index.empty() ? from : from + " INDEXED BY " + index;

        const bool snapshot_implied = order.member == "created_at" && position_key && shape.descending;
        std::vector<std::string> ids;
        std::vector<std::optional<std::string>> sort_values;
        for (EntryWalkPart& part :
             entry_walk_parts(order, shape.descending, position_key, state.last_id.value_or(""))) {
            if (ids.size() > state.limit) break;
            auto [where, parameters] = scope(!snapshot_implied);
            if (!part.condition.empty()) where += " AND " + part.condition;
            std::move(part.parameters.begin(), part.parameters.end(), std::back_inserter(parameters));
            parameters.emplace_back(static_cast<std::int64_t>(state.limit + 1 - ids.size()));
            db::Statement& page = conn.cached("SELECT id, " + std::string(order.member) + walk_from + where +
                                              " ORDER BY " + part.order_by + " LIMIT ?");
            bind_sql_values(page, parameters);
            while (page.step()) {
                ids.push_back(page.column_text(0));
                sort_values.push_back(page.column_optional_text(1));
            }
            page.reset();
        }

        // One entry past the page tells that more follow; it is never read.
        const bool has_more = ids.size() > state.limit;
        if (has_more) ids.pop_back();
        std::vector<std::string> items = get_entry_texts_from_conn(conn, book_id, ids);
        std::vector<KeysetPosition> positions;
        if (has_more) {
            // The member as the item shows it: its text, or null when the column is.
            const json last_value = optional_to_json(sort_values[ids.size() - 1]);
            positions.resize(items.size());
            positions.back() = KeysetPosition{canonical_cursor_sort_value(&last_value), ids.back()};
            items.emplace_back();
        }
        return finalize_keyset_page_text(std::move(items), positions, state, total);
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

// The order SQL walks as the list sorts, under the query's filters as SQL conditions; none
// when the list rule must answer (a search, a filter SQL cannot repeat, a value in the
// book SQL may compare otherwise).
std::optional<std::pair<const EntryListOrder*, std::vector<SqlCondition>>> sql_entry_walk(
    db::Connection& conn, std::string_view book_id, const ResourceListShape& shape) {
    if (shape.search) return std::nullopt;
    std::optional<std::vector<SqlCondition>> filters = posting_date_conditions(shape.filters);
    if (!filters) return std::nullopt;
    const EntryListOrder* order = nullptr;
    if (shape.sort_field == "created_at") {
        order = &creation_order();
    } else if (shape.sort_field == "posting_date") {
        order = &posting_date_order();
    } else if (shape.sort_field == "document_number" || shape.sort_field == "entry_no") {
        const EntryTextOrder& text =
            shape.sort_field == "entry_no" ? entry_number_order() : entry_document_number_order();
        if (book_has_entry_found_by(conn, book_id, text.unsure_index, text.unsure)) return std::nullopt;
        order = &text_column_order(shape.sort_field);
    } else {
        return std::nullopt;
    }
    if ((order == &posting_date_order() || !filters->empty()) &&
        book_has_entry_found_by(conn, book_id, kEntryPostingDateUnsureIndex, kEntryPostingDateUnsure))
        return std::nullopt;
    return std::make_pair(order, std::move(*filters));
}

}  // namespace

const ResourceListSpec& entry_list_spec() { return kEntryListSpec; }

std::string list_book_entries_page(db::Connection& conn, std::string_view book_id, const EntryListQuery& query,
                                   EntrySearchLines search_lines) {
    const std::optional<std::string> status = resolve_entry_status_filter(query.status);
    const ResourceListShape shape = resolve_resource_list_shape(query.page, kEntryListSpec);
    if (auto walk = sql_entry_walk(conn, book_id, shape))
        return ordered_entries_page(conn, book_id, status, shape, *walk->first, walk->second);
    EntryListReads reads;
    reads.lines_filter = filters_name(shape, {"lines"});
    reads.links_filter = filters_name(shape, {"attachment_ids", "external_doc_ids"});
    reads.search = shape.search;
    reads.search_lines = search_lines;
    if (reads.search)
        reads.one_pass = search_lines == EntrySearchLines::one_pass ||
                         (search_lines == EntrySearchLines::by_share && one_pass_pays(conn, book_id, status));
    EntryListSource entries(conn, book_id, status, reads);
    const json page = paginate_resource_list(entries, shape, kEntryListSpec);
    try {
        return write_json_text(page);
    } catch (const JsonWriteError& e) {
        throw json_error_to_internal(e);
    }
}

std::string find_entry_id_by_document_number(db::Connection& conn, std::string_view book_id,
                                             std::string_view document_number) {
    std::optional<std::string> id;
    try {
        auto& select = conn.cached("SELECT id FROM journal_entries WHERE book_id = ?1 AND document_number = ?2");
        select.bind(1, book_id);
        select.bind(2, document_number);
        if (select.step()) id = select.column_text(0);
        select.reset();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    if (!id) throw ApiError::not_found("ENTRY_NOT_FOUND", "entry not found");
    return *id;
}

// GET /v1/books/{book_id}/entries
HttpResponse list_entries(Request& req) {
    const std::string& book_id = req.param("book_id");
    const EntryListQuery query = read_entry_list_query(req.query);
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    // One read snapshot for the page query and the entries it names.
    TrustSnapshot snapshot(*conn);
    std::string page = list_book_entries_page(*conn, book_id, query);
    snapshot.commit();
    return json_text_response(200, std::move(page));
}

// GET /v1/books/{book_id}/entries/{entry_target}
HttpResponse get_entry(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& entry_target = req.param("entry_target");
    // A colon suffix names an action, which only POST serves.
    if (entry_target.find(':') != std::string::npos)
        throw validation_failed("GET entry route does not accept action suffix", "entry_target");
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    return json_body_response(200, get_entry_from_conn(*conn, book_id, entry_target));
}

// GET /v1/books/{book_id}/documents/{document_number}
HttpResponse get_document_entry(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& document_number = req.param("document_number");
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    return json_body_response(200, get_entry_from_conn(*conn, book_id, find_entry_id_by_document_number(
                                                                           *conn, book_id, document_number)));
}

}  // namespace corvane
