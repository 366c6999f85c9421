#include "state/cash_flow_totals.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include "db/sql_text.h"
#include "routes/native_v1/book_policies/policy_records.h"
#include "state/account_day_balances.h"
#include "state/derived_trust.h"

namespace corvane {

namespace cash_flow_totals {

constexpr std::string_view kFinalized = "IN ('posted', 'reversed')";

// The plain pair keeps no key beyond the entry and the day; a keyed pair also keys them by
// (dimension_id, value_id), counts the lines, sums the revenue and expense lines' net and
// keeps lines whose account is missing (they count, but move nothing).
struct Shape {
    std::string_view parts, days, prefix;
    std::string (*links)(std::string_view line);  // the link array of a line; none when plain
    std::string (*checked_links)(std::string_view line, std::string_view checked) = nullptr;
    std::string (*checked_texts)(std::string_view texts) = nullptr;
    bool partition = false;  // keyed: every line has exactly one link, lines without a text too
    bool keyed() const { return links != nullptr; }
    std::string part_columns() const {
        return keyed() ? "entry_id, dimension_id, value_id, book_id, posting_date, line_count, cash_micros, "
                         "income_micros, weight_financing, weight_investing, weight_operating"
                       : "entry_id, book_id, posting_date, cash_micros, weight_financing, weight_investing, "
                         "weight_operating";
    }
    std::string day_columns() const {
        return keyed() ? "book_id, dimension_id, value_id, posting_date, scale, line_count, cash_micros, "
                         "income_micros, financing_in, financing_out, investing_in, investing_out, operating_in, "
                         "operating_out"
                       : "book_id, posting_date, scale, financing_in, financing_out, investing_in, investing_out, "
                         "operating_in, operating_out";
    }
    std::string part_key() const { return keyed() ? "entry_id, dimension_id, value_id" : "entry_id"; }
    // Keyed with checked texts: the checks of the texts of the entries being worked out, by
    // text, held only while a trigger works them out.
    bool checks_texts() const { return keyed() && checked_links != nullptr; }
    std::string text_checks() const { return std::string(parts) + "_text_checks"; }
    std::string day_key() const { return keyed() ? "book_id, dimension_id, value_id, posting_date" : "book_id, posting_date"; }
};

const Shape kPlain{"entry_cash_flow_parts", "cash_flow_day_totals", "trg_cash_flow_totals", nullptr};

template <std::size_t N>
std::string quoted_list(const std::array<std::string_view, N>& words) {
    std::string list;
    for (std::string_view word : words) list += (list.empty() ? "'" : ", '") + std::string(word) + "'";
    return list;
}

template <std::size_t N>
std::string contains_any(const std::string& text, const std::array<std::string_view, N>& words) {
    std::string condition;
    for (std::string_view word : words)
        condition += fmt::format("{}instr({}, '{}') > 0", condition.empty() ? "(" : " OR ", text, word);
    return condition + ")";
}

// The account `a` (a table alias, NEW or OLD) is a cash account.
std::string cash_account(std::string_view a) {
    return fmt::format("({0}.type = 'asset' AND lower({1}) IN ({2}))", a,
                       sql_trim_white_space(std::string(a) + ".report_category"), quoted_list(kCashCategoryWords));
}

std::string asset_text(std::string_view a) {
    return fmt::format("lower({0}.report_category || ' ' || {0}.code || ' ' || {0}.name)", a);
}

// The activity ('f', 'i' or 'o') of a line that is not on a cash account.
std::string activity(std::string_view e, std::string_view a) {
    return fmt::format(
        "CASE WHEN {0}.source_type IN ({2}) THEN 'i' "
        "WHEN {1}.type = 'asset' THEN CASE WHEN {3} THEN 'i' ELSE 'o' END "
        "WHEN {1}.type = 'equity' THEN 'f' "
        "WHEN {1}.type = 'liability' THEN CASE WHEN {4} THEN 'f' ELSE 'o' END ELSE 'o' END",
        e, a, quoted_list(kInvestingSourceTypes), contains_any(asset_text(a), kInvestingAssetWords),
        contains_any(fmt::format("lower({}.source_type || ' ' || {}.report_category || ' ' || {}.code || ' ' || {}.name)",
                                 e, a, a, a),
                     kFinancingLiabilityWords));
}

// The parts of each line that `source` selects over the entry `e`, the account `a` and the
// line `line` (and, keyed, its link `k`), taken with `sign` ("" or "-"), as rows of the
// parts table. Whether a line is on a cash account and its activity are `is_cash` and
// `activity`, by default worked out from `e` and `a`.
// `once`: the lines' figures are worked out in a subquery of its own, so that each line's net
// and activity are computed once rather than at each column that names them; only for a
// source that selects its lines itself, as no condition outside reaches into it.
// `grouped`: each row of `line` is a group of an entry's lines (kEntryLineGroups), with their
// count, net and weight summed.
std::string line_parts(const Shape& shape, std::string_view sign, std::string_view line, std::string_view source,
                       const std::string& is_cash = cash_account("a"), const std::string& activity_of = activity("e", "a"),
                       bool once = false, bool grouped = false) {
    const std::string_view unflattened = once ? " LIMIT -1" : "";
    std::string net = grouped ? fmt::format("{}.net_micros", line)
                              : fmt::format("({} - {})", sql_side_micros(std::string(line) + ".debit_functional"),
                                            sql_side_micros(std::string(line) + ".credit_functional"));
    std::string summed = grouped ? fmt::format(", {}.weight AS w", line) : "";
    if (shape.keyed()) {
        net = fmt::format("CASE WHEN a.id IS NULL THEN 0 ELSE {} END", net);
        if (grouped)
            summed = fmt::format(", {0}.line_count AS n, CASE WHEN a.id IS NULL THEN 0 ELSE {0}.weight END AS w", line);
    }
    const std::string_view weight_of = grouped ? "w" : "abs(net)";
    auto weight = [&](char section) {
        return fmt::format("CASE WHEN NOT is_cash AND activity = '{0}' THEN {1}{3} ELSE 0 END AS {2}", section, sign,
                           section == 'f' ? "weight_financing" : section == 'i' ? "weight_investing" : "weight_operating",
                           weight_of);
    };
    if (!shape.keyed())
        return fmt::format(
            "SELECT entry_id, book_id, posting_date, CASE WHEN is_cash THEN {0}net ELSE 0 END AS cash_micros, {1}, "
            "{2}, {3} FROM (SELECT e.id AS entry_id, e.book_id AS book_id, e.posting_date AS posting_date, {4} AS "
            "is_cash, {5} AS activity, {6} AS net{9} {7}{8}) WHERE true",
            sign, weight('f'), weight('i'), weight('o'), is_cash, activity_of, net, source, unflattened, summed);
    return fmt::format(
        "SELECT entry_id, dimension_id, value_id, book_id, posting_date, {0}{10} AS line_count, "
        "CASE WHEN is_cash THEN {0}net ELSE 0 END AS cash_micros, "
        "CASE WHEN is_income THEN {0}net ELSE 0 END AS income_micros, {1}, {2}, {3} "
        "FROM (SELECT e.id AS entry_id, json_extract(k.value, '$.dimension_id') AS dimension_id, "
        "json_extract(k.value, '$.dimension_value_id') AS value_id, e.book_id AS book_id, "
        "e.posting_date AS posting_date, coalesce({4}, 0) AS is_cash, {5} AS activity, "
        "coalesce(a.type IN ('revenue', 'expense'), 0) AS is_income, {6} AS net{9} {7}{8}) WHERE true",
        sign, weight('f'), weight('i'), weight('o'), is_cash, activity_of, net, source, unflattened, summed,
        grouped ? "n" : "1");
}

// Adds the parts of `lines` (a selection of parts rows) to the parts table.
std::string insert_parts(const Shape& shape, const std::string& lines) {
    return fmt::format(
        "INSERT INTO {0} ({1}) {2} "
        "ON CONFLICT ({3}) DO UPDATE SET {4}cash_micros = cash_micros + excluded.cash_micros, "
        "weight_financing = weight_financing + excluded.weight_financing, "
        "weight_investing = weight_investing + excluded.weight_investing, "
        "weight_operating = weight_operating + excluded.weight_operating;",
        shape.parts, shape.part_columns(), lines, shape.part_key(),
        shape.keyed() ? "line_count = line_count + excluded.line_count, "
                        "income_micros = income_micros + excluded.income_micros, "
                      : "");
}

// Adds (sign "") or takes away (sign "-") the parts of the lines `source` selects.
std::string add_parts(const Shape& shape, std::string_view sign, std::string_view line, std::string_view source) {
    return insert_parts(shape, line_parts(shape, sign, line, source));
}

// x / d rounded half away from zero, for d > 0.
std::string divided(const std::string& x, std::string_view d) {
    return fmt::format("(CASE WHEN {0} >= 0 THEN (2 * {0} + {1}) / (2 * {1}) ELSE -((2 * -{0} + {1}) / (2 * {1})) END)",
                       x, d);
}

// The places the movements of the book `book` are worked out at: the finest scale of its
// policy versions, which no line of the book is finer than, so that one row per day serves
// every statement of a book kept at one scale (a statement at another reads the lines).
std::string kept_scale(std::string_view book) {
    return fmt::format("(SELECT coalesce(max(ks.scale), {}) FROM book_policies ks WHERE ks.book_id = {})",
                       kDefaultPolicyScale, book);
}

// The scale, and then the figures rounded to it, are worked out in subqueries of their own
// (LIMIT -1 under a WHERE keeps one from being flattened into the level above): flattened,
// each name of a column stands for its whole expression, and the look-up and the roundings
// would be made again at every use.
//
// Per entry part row of `parts` that `condition` selects (as `s`) and that moved cash: its
// book, date, the scale its movement is worked out at and the inflows and outflows of its
// movement, each taken with `sign`; NULL where a part is not an integer or the scale not one
// of 0 to 6. The cash change and the weights, in millionths, are rounded to the scale; the
// change goes to the activities with a weight in the order financing, investing, operating,
// each but the last its share of the weight rounded, the last the rest. A keyed row is given
// for every part (its lines counted and summed, its movement zero when it moved nothing).
std::string movements(const Shape& shape, std::string_view sign, std::string_view parts, std::string_view condition) {
    const std::string typed =
        "typeof(s.cash_micros) = 'integer' AND typeof(s.weight_financing) = 'integer' AND "
        "typeof(s.weight_investing) = 'integer' AND typeof(s.weight_operating) = 'integer'";
    const std::string unit =
        "CASE scale WHEN 0 THEN 1000000 WHEN 1 THEN 100000 WHEN 2 THEN 10000 WHEN 3 THEN 1000 WHEN 4 THEN 100 "
        "WHEN 5 THEN 10 WHEN 6 THEN 1 END";
    const std::string financing = fmt::format("CASE WHEN wf > 0 THEN CASE WHEN wi > 0 OR wo > 0 THEN {} ELSE c END ELSE 0 END",
                                              divided("(c * wf)", "w"));
    const std::string investing =
        fmt::format("CASE WHEN wi > 0 THEN CASE WHEN wo > 0 THEN {} ELSE c - f END ELSE 0 END", divided("(c * wi)", "w"));
    auto in_out = [&](char share) {
        const char* activity = share == 'f' ? "financing" : share == 'i' ? "investing" : "operating";
        return fmt::format("CASE WHEN exact THEN {0}max({1}, 0) END AS {2}_in, "
                           "CASE WHEN exact THEN {0}max(-{1}, 0) END AS {2}_out",
                           sign, share, activity);
    };
    const bool keyed = shape.keyed();
    return fmt::format(
        "SELECT book_id, {9}posting_date, scale, {10}{0}, {1}, {2} FROM ("
        "SELECT *, CASE WHEN wo > 0 THEN c - f - i ELSE 0 END AS o FROM ("
        "SELECT *, {3} AS i FROM ("
        "SELECT *, {4} AS f FROM ("
        "SELECT *, wf + wi + wo AS w FROM ("
        "SELECT *, typed AND u IS NOT NULL AS exact, {5} AS c, {6} AS wf, {13} AS wi, {14} AS wo FROM ("
        "SELECT *, {15} AS u FROM ("
        "SELECT s.book_id, s.posting_date, {16} AS typed, {17} AS scale, s.cash_micros AS cm, "
        "s.weight_financing AS mf, s.weight_investing AS mi, s.weight_operating AS mo{11} "
        "FROM {7} s WHERE {8} LIMIT -1) WHERE true) LIMIT -1) WHERE true)))) WHERE {12}",
        in_out('f'), in_out('i'), in_out('o'), investing, financing, divided("cm", "u"), divided("mf", "u"), parts,
        condition, keyed ? "dimension_id, value_id, " : "",
        keyed ? fmt::format("{0}line_count, {0}cash_micros, {0}income_micros, ", sign) : "",
        keyed ? ", s.dimension_id, s.value_id, s.line_count, s.cash_micros, s.income_micros" : "",
        keyed ? "true" : "NOT exact OR (c <> 0 AND w > 0)", divided("mi", "u"), divided("mo", "u"), unit, typed,
        kept_scale("s.book_id"));
}

// Adds (sign "") or takes away (sign "-") the movements of the kept parts `condition` selects.
std::string apply_movements(const Shape& shape, std::string_view sign, std::string_view condition) {
    return fmt::format(
        "INSERT INTO {0} ({1}) {2} ON CONFLICT ({3}) DO UPDATE SET {4}"
        "scale = CASE WHEN scale IS excluded.scale THEN scale END, "
        "financing_in = financing_in + excluded.financing_in, financing_out = financing_out + excluded.financing_out, "
        "investing_in = investing_in + excluded.investing_in, investing_out = investing_out + excluded.investing_out, "
        "operating_in = operating_in + excluded.operating_in, operating_out = operating_out + excluded.operating_out;",
        shape.days, shape.day_columns(), movements(shape, sign, shape.parts, condition), shape.day_key(),
        shape.keyed() ? "line_count = line_count + excluded.line_count, "
                        "cash_micros = cash_micros + excluded.cash_micros, "
                        "income_micros = income_micros + excluded.income_micros, "
                      : "");
}

// The accounts and, keyed, the links of the lines: a keyed line without its account still
// counts.
std::string line_joins(const Shape& shape, std::string_view line) {
    if (!shape.keyed()) return fmt::format("JOIN accounts a ON a.id = {}.account_id", line);
    return fmt::format("LEFT JOIN accounts a ON a.id = {0}.account_id JOIN json_each({1}) k", line, shape.links(line));
}

std::string one_line(const Shape& shape, std::string_view line) {
    return fmt::format("FROM journal_entries e {2} WHERE e.id = {0}.entry_id AND e.status {1}", line, kFinalized,
                       line_joins(shape, line));
}

// `lines`: the table the lines are read from, journal_lines or kEntryLineGroups.
std::string lines_of_entries(const Shape& shape, std::string_view entry_ids, std::string_view lines) {
    return fmt::format("FROM journal_entries e JOIN {3} l ON l.entry_id = e.id "
                       "{2} WHERE e.id IN ({0}) AND e.status {1}",
                       entry_ids, kFinalized, line_joins(shape, "l"), lines);
}

// Keyed, the lines of those entries with their texts' checks made once for each distinct
// text (kept by check_entry_texts), where the links can be read so. Each line finds its
// text's check by the key: a scan of the checks at every line would cost the lines times the
// texts, seconds for an entry whose lines each carry their own combination.
std::string keyed_lines_of_entries(const Shape& shape, std::string_view entry_ids, std::string_view lines) {
    if (!shape.checks_texts()) return lines_of_entries(shape, entry_ids, lines);
    // Unless every line has a link, a line without a text has none: passed over at once.
    return fmt::format("FROM journal_entries e JOIN {5} l ON l.entry_id = e.id "
                       "LEFT JOIN accounts a ON a.id = l.account_id LEFT JOIN {2} c ON c.text = l.dimension_json "
                       "JOIN json_each({3}) k WHERE e.id IN ({0}) AND e.status {1}{4}",
                       entry_ids, kFinalized, shape.text_checks(), shape.checked_links("l", "c"),
                       shape.partition ? "" : " AND l.dimension_json IS NOT NULL", lines);
}

// Empties the checks. A DELETE without a condition clears the table's tree and writes its
// empty root page into the log, where an entry of lines without texts left nothing to
// delete; with one it reads the empty table and writes nothing.
std::string forget_entry_texts(const Shape& shape) {
    return shape.checks_texts() ? fmt::format("DELETE FROM {} WHERE true;", shape.text_checks()) : "";
}

// Keeps the checks of the distinct texts of the entries `entry_ids` selects, for
// keyed_lines_of_entries; a line without a text has no check. Emptied before and after.
// `grouped_ids`, when given, selects entries whose texts are read from their groups instead.
std::string check_entry_texts(const Shape& shape, std::string_view entry_ids, std::string_view grouped_ids = {}) {
    if (!shape.checks_texts()) return "";
    std::string texts = fmt::format(
        "SELECT DISTINCT dimension_json AS text FROM journal_lines WHERE entry_id IN ({}) AND dimension_json IS NOT NULL",
        entry_ids);
    if (!grouped_ids.empty())
        texts += fmt::format(" UNION SELECT dimension_json FROM {} WHERE entry_id IN ({}) AND dimension_json IS NOT NULL",
                             kEntryLineGroups, grouped_ids);
    return fmt::format("{0} INSERT INTO {1} (text, sure, links) SELECT text, sure, links FROM ({2});",
                       forget_entry_texts(shape), shape.text_checks(), shape.checked_texts(texts));
}

// The parts of the lines of the finalized entries `entry_ids` selects. Each account of an
// entry is classified once, not at each of its lines: a large entry has thousands of lines
// on a few accounts. Keyed lines, which also read their links and may lack their account,
// are classified line by line.
// `lines`: journal_lines, or kEntryLineGroups for entries whose writer grouped their lines.
std::string parts_of_entries(const Shape& shape, std::string_view entry_ids,
                             std::string_view lines = "journal_lines") {
    const bool grouped = lines == kEntryLineGroups;
    if (shape.keyed())
        return line_parts(shape, "", "l", keyed_lines_of_entries(shape, entry_ids, lines), cash_account("a"),
                          activity("e", "a"), true, grouped);
    const std::string classified = fmt::format(
        "JOIN (SELECT ce.id AS entry_id, ca.id AS account_id, {0} AS is_cash, {1} AS activity "
        "FROM (SELECT DISTINCT entry_id, account_id FROM {4} WHERE entry_id IN ({2})) d "
        "JOIN journal_entries ce ON ce.id = d.entry_id JOIN accounts ca ON ca.id = d.account_id "
        "WHERE ce.status {3} LIMIT -1) c ON c.entry_id = l.entry_id AND c.account_id = l.account_id",
        cash_account("ca"), activity("ce", "ca"), entry_ids, kFinalized, lines);
    return line_parts(shape, "", "l",
                      fmt::format("FROM journal_entries e JOIN {3} l ON l.entry_id = e.id {0} "
                                  "WHERE e.id IN ({1}) AND e.status {2}",
                                  classified, entry_ids, kFinalized, lines),
                      "c.is_cash", "c.activity", false, grouped);
}

// Marks the parts of the entries whose parts `condition` selects (a partition's) as split
// when the entry's lines fall under two links or more and one of them moves cash: a
// statement of a filter that takes in two of those links must work such an entry out from
// its parts. The split entries are found once, not again for each of their parts, and only
// the parts whose mark changes are written.
std::string mark_split_entries(const Shape& shape, std::string_view condition) {
    if (!shape.partition) return "";
    return fmt::format(
        "UPDATE {0} SET split = 1 - split WHERE {1} AND split <> (entry_id IN (SELECT entry_id FROM {0} WHERE {1} "
        "AND line_count IS NOT 0 GROUP BY entry_id HAVING count(*) >= 2 AND sum(cash_micros IS NOT 0) > 0));",
        shape.parts, condition);
}

// A line's change replaces its entry's movement: out with the old parts, in with the new.
std::string line_change(const Shape& shape, std::string_view sign, std::string_view line) {
    const std::string entry = fmt::format("s.entry_id = {}.entry_id", line);
    return apply_movements(shape, "-", entry) + add_parts(shape, sign, line, one_line(shape, line)) +
           mark_split_entries(shape, fmt::format("entry_id = {}.entry_id", line)) + apply_movements(shape, "", entry);
}

// Works the entries `entry_ids` selects out again from their lines.
std::string recompute_entries(const Shape& shape, const std::string& entry_ids) {
    const std::string kept = fmt::format("s.entry_id IN ({})", entry_ids);
    return apply_movements(shape, "-", kept) +
           fmt::format("DELETE FROM {} WHERE entry_id IN ({});", shape.parts, entry_ids) +
           check_entry_texts(shape, entry_ids) + insert_parts(shape, parts_of_entries(shape, entry_ids)) +
           forget_entry_texts(shape) +
           mark_split_entries(shape, fmt::format("entry_id IN ({})", entry_ids)) +
           apply_movements(shape, "", kept);
}

// Works the entry NEW out again: from the groups its writer left, when it left any, else from
// its lines.
std::string recompute_new_entry(const Shape& shape) {
    const std::string entry_ids = "SELECT NEW.id";
    const std::string by_lines = "SELECT NEW.id WHERE " + sql_entry_not_grouped("NEW.id");
    const std::string kept = fmt::format("s.entry_id IN ({})", entry_ids);
    return apply_movements(shape, "-", kept) +
           fmt::format("DELETE FROM {} WHERE entry_id IN ({});", shape.parts, entry_ids) +
           check_entry_texts(shape, by_lines, entry_ids) +
           insert_parts(shape, parts_of_entries(shape, entry_ids, kEntryLineGroups)) +
           insert_parts(shape, parts_of_entries(shape, by_lines)) + forget_entry_texts(shape) +
           mark_split_entries(shape, fmt::format("entry_id IN ({})", entry_ids)) + apply_movements(shape, "", kept);
}

std::string entries_on_accounts(std::string_view ids) {
    return fmt::format("SELECT entry_id FROM journal_lines WHERE account_id IN ({})", ids);
}

// What decides an account's lines' activity, for the account `a`; keyed, also whether they
// are revenue or expense.
std::string classifying_fields(std::string_view a) {
    return fmt::format("{0}.type, {1}, CASE WHEN {0}.type = 'asset' THEN {2} "
                       "WHEN {0}.type = 'liability' THEN lower({0}.report_category || ' ' || {0}.code || ' ' || {0}.name) END",
                       a, cash_account(a), contains_any(asset_text(a), kInvestingAssetWords));
}

std::vector<std::string> objects(const Shape& shape) {
    std::vector<std::string> names = {std::string(shape.parts), std::string(shape.days)};
    for (std::string_view suffix : {"_line_ai", "_line_ad", "_line_au", "_entry_ai", "_entry_ad", "_entry_au",
                                    "_account_ai", "_account_ad", "_account_au", "_policy_ai", "_policy_ad",
                                    "_policy_au"})
        names.push_back(std::string(shape.prefix) + std::string(suffix));
    if (shape.checks_texts()) names.push_back(shape.text_checks());
    return names;
}

// The days of the books `books` selects worked out again from their parts, at the scale
// their policy versions give now.
std::string rescale_days(const Shape& shape, std::string_view books) {
    return fmt::format("DELETE FROM {} WHERE book_id IN ({});", shape.days, books) +
           apply_movements(shape, "", fmt::format("s.book_id IN ({})", books));
}

// A policy version that changes the finest scale of its book changes the places of every
// movement of the book: its days are worked out again, when a day was worked out at another.
std::string policy_triggers(const Shape& shape, const std::vector<std::string>& names) {
    auto rescaled = [&](std::string_view book) {
        return fmt::format("EXISTS (SELECT 1 FROM {} WHERE book_id = {} AND scale IS NOT {})", shape.days, book,
                           kept_scale(book));
    };
    return fmt::format(R"(
        CREATE TRIGGER {0} AFTER INSERT ON book_policies WHEN {3} BEGIN {4} END;
        CREATE TRIGGER {1} AFTER DELETE ON book_policies WHEN {5} BEGIN {6} END;
        CREATE TRIGGER {2} AFTER UPDATE OF book_id, scale ON book_policies
        WHEN NEW.book_id IS NOT OLD.book_id OR NEW.scale IS NOT OLD.scale BEGIN {7} END;
)",
                       names[11], names[12], names[13], rescaled("NEW.book_id"), rescale_days(shape, "NEW.book_id"),
                       rescaled("OLD.book_id"), rescale_days(shape, "OLD.book_id"),
                       rescale_days(shape, "OLD.book_id, NEW.book_id"));
}

std::string parts_of_entries(const Shape& shape, std::string_view from, std::string_view entries,
                             std::string_view source_types, std::string_view texts);

// The parts of every finalized entry, in one statement grouped by the parts' key, each
// account classified once per source type and, keyed, each distinct text checked once, as
// the check works them out: the triggers' upsert per line, with every line's text read
// again, took seconds at 200,000 lines. Sums as the triggers' additions keep them; the
// LIMIT keeps each line's figures from being worked out again at every sum naming them.
std::string fill_parts(const Shape& shape) {
    const bool keyed = shape.keyed();
    auto sum = [](std::string_view column) { return sql_kept_sum(column) + " AS " + std::string(column); };
    return fmt::format(
        "INSERT INTO {0} ({1}) SELECT entry_id, {2}book_id, posting_date, {3}{4}, {5}{6}, {7}, {8} FROM ({9} LIMIT -1) "
        "GROUP BY {10};",
        shape.parts, shape.part_columns(), keyed ? "dimension_id, value_id, " : "",
        keyed ? sum("line_count") + ", " : "", sum("cash_micros"), keyed ? sum("income_micros") + ", " : "",
        sum("weight_financing"), sum("weight_investing"), sum("weight_operating"),
        parts_of_entries(shape, "journal_entries e", "true", "SELECT DISTINCT source_type FROM journal_entries",
                         "SELECT DISTINCT dimension_json AS text FROM journal_lines WHERE dimension_json IS NOT NULL"),
        shape.part_key());
}

// The day totals of every part, grouped by day: a day's scale where all its parts agree on
// it, as the triggers keep it.
std::string fill_days(const Shape& shape) {
    const bool keyed = shape.keyed();
    std::string sums;
    for (std::string_view column : {"line_count", "cash_micros", "income_micros", "financing_in", "financing_out",
                                    "investing_in", "investing_out", "operating_in", "operating_out"}) {
        if (!keyed && (column == "line_count" || column == "cash_micros" || column == "income_micros")) continue;
        sums += ", " + sql_kept_sum(column);
    }
    return fmt::format(
        "INSERT INTO {0} ({1}) SELECT book_id, {2}posting_date, CASE WHEN count(scale) = count(*) AND "
        "min(scale) = max(scale) THEN min(scale) END{3} FROM ({4} LIMIT -1) GROUP BY {5};",
        shape.days, shape.day_columns(), keyed ? "dimension_id, value_id, " : "", sums,
        movements(shape, "", shape.parts, "true"), shape.day_key());
}

// Amount columns have no type, so an overflow's REAL or an unreadable side's NULL stays as
// it was computed and keeps marking the row inexact.
std::string rebuild_script(const Shape& shape) {
    const std::vector<std::string> names = objects(shape);
    std::string script = drop_derived_objects(names);
    if (shape.keyed())
        script += fmt::format(R"(
        CREATE TABLE {0} (
            entry_id TEXT NOT NULL,
            dimension_id TEXT NOT NULL,
            value_id TEXT NOT NULL,
            book_id TEXT NOT NULL,
            posting_date TEXT NOT NULL,
            line_count, cash_micros, income_micros, weight_financing, weight_investing, weight_operating,{2}
            PRIMARY KEY (entry_id, dimension_id, value_id)
        ) WITHOUT ROWID;{3}
        CREATE TABLE {1} (
            book_id TEXT NOT NULL,
            dimension_id TEXT NOT NULL,
            value_id TEXT NOT NULL,
            posting_date TEXT NOT NULL,
            scale, line_count, cash_micros, income_micros,
            financing_in, financing_out, investing_in, investing_out, operating_in, operating_out,
            PRIMARY KEY (book_id, dimension_id, value_id, posting_date)
        ) WITHOUT ROWID;{4}
)",
                              shape.parts, shape.days, shape.partition ? "\n            split INTEGER NOT NULL DEFAULT 0," : "",
                              shape.partition ? fmt::format("\n        CREATE INDEX {0}_split ON {0} (book_id, posting_date) "
                                                            "WHERE split = 1;",
                                                            shape.parts)
                                              : "",
                              shape.checks_texts() ? fmt::format("\n        CREATE TABLE {} (text PRIMARY KEY, sure, links) "
                                                                 "WITHOUT ROWID;",
                                                                 shape.text_checks())
                                                   : "");
    else
        script += fmt::format(R"(
        CREATE TABLE {0} (
            entry_id TEXT NOT NULL PRIMARY KEY,
            book_id TEXT NOT NULL,
            posting_date TEXT NOT NULL,
            cash_micros, weight_financing, weight_investing, weight_operating
        ) WITHOUT ROWID;
        CREATE TABLE {1} (
            book_id TEXT NOT NULL,
            posting_date TEXT NOT NULL,
            scale, financing_in, financing_out, investing_in, investing_out, operating_in, operating_out,
            PRIMARY KEY (book_id, posting_date)
        ) WITHOUT ROWID;
)",
                              shape.parts, shape.days);
    FinalizedLineChanges changes{line_change(shape, "", "NEW"), line_change(shape, "-", "OLD"),
                                 recompute_new_entry(shape),
                                 apply_movements(shape, "-", "s.entry_id = OLD.id") +
                                     fmt::format("DELETE FROM {} WHERE entry_id = OLD.id;", shape.parts)};
    // Only lines with a dimension text have keyed parts, unless every line has one link.
    script += finalized_line_triggers(shape.prefix, "source_type", changes, shape.keyed() ? "dimension_json" : "",
                                      shape.partition);
    script += fmt::format(R"(
        CREATE TRIGGER {0} AFTER INSERT ON accounts BEGIN {3} END;
        CREATE TRIGGER {1} AFTER DELETE ON accounts BEGIN {4} END;
        CREATE TRIGGER {2} AFTER UPDATE OF id, {8}type, report_category, code, name ON accounts
        WHEN NEW.id IS NOT OLD.id {9}OR ({6}) IS NOT ({7})
        BEGIN {5} END;
)",
                          names[8], names[9], names[10], recompute_entries(shape, entries_on_accounts("NEW.id")),
                          recompute_entries(shape, entries_on_accounts("OLD.id")),
                          recompute_entries(shape, entries_on_accounts("OLD.id, NEW.id")), classifying_fields("NEW"),
                          classifying_fields("OLD"), shape.keyed() ? "book_id, " : "",
                          shape.keyed() ? "OR NEW.book_id IS NOT OLD.book_id " : "");
    script += policy_triggers(shape, names);
    return script;
}

// Fills both tables from the journal, once their objects are in place.
std::string fill_script(const Shape& shape) {
    return fill_parts(shape) + mark_split_entries(shape, "true") + fill_days(shape);
}

// A line or entry a REPLACE deletes leaves its parts behind: its entries' parts and the days
// they were summed into lose their exact figures, so statements read the lines until the
// next rebuild.
std::string replace_triggers(const Shape& shape, std::vector<std::string>& required) {
    auto poison = [&](std::string_view entries, std::string_view days) {
        if (shape.keyed())
            return fmt::format("UPDATE {} SET cash_micros = NULL, line_count = NULL, income_micros = NULL "
                               "WHERE entry_id IN ({}); "
                               "UPDATE {} SET financing_in = NULL, line_count = NULL, cash_micros = NULL, "
                               "income_micros = NULL WHERE (book_id, posting_date) IN ({});",
                               shape.parts, entries, shape.days, days);
        return fmt::format("UPDATE {} SET cash_micros = NULL WHERE entry_id IN ({}); "
                           "UPDATE {} SET financing_in = NULL WHERE (book_id, posting_date) IN ({});",
                           shape.parts, entries, shape.days, days);
    };
    const std::string prefix(shape.prefix);
    return before_replacing_triggers(
               prefix + "_replaced_line", "journal_lines",
               [&](const std::string& condition) {
                   return poison("SELECT o.entry_id FROM journal_lines o WHERE " + condition,
                                 "SELECT e.book_id, e.posting_date FROM journal_lines o JOIN journal_entries e "
                                 "ON e.id = o.entry_id WHERE " + condition);
               },
               required) +
           before_replacing_triggers(
               prefix + "_replaced_entry", "journal_entries",
               [&](const std::string& condition) {
                   return poison("SELECT o.id FROM journal_entries o WHERE " + condition,
                                 "SELECT o.book_id, o.posting_date FROM journal_entries o WHERE " + condition);
               },
               required);
}

// The parts of the lines of the finalized entries `e` of `from` that `entries` selects, walked
// entry by entry. Plain, each account is classified once for each of the entries' source types
// (`source_types`), not at every line: a large book has millions of lines on a few hundred
// accounts (and a file has few accounts next to its lines). Keyed, only lines with a
// dimension text have links, unless every line has one; given `texts`, the SQL of the
// distinct texts of those lines (one column, text), each is checked once, not at every line.
std::string parts_of_entries(const Shape& shape, std::string_view from, std::string_view entries,
                             std::string_view source_types, std::string_view texts = {}) {
    const std::string pairs = fmt::format(
        "(SELECT d.source_type, ca.id AS account_id, {0} AS is_cash, {1} AS activity "
        "FROM ({2}) d CROSS JOIN accounts ca LIMIT -1)",
        cash_account("ca"), activity("d", "ca"), source_types);
    if (shape.keyed()) {
        // A line whose account is missing moves nothing, classified or not.
        const std::string accounts = fmt::format(
            "LEFT JOIN accounts a ON a.id = l.account_id LEFT JOIN {} p ON p.source_type = e.source_type "
            "AND p.account_id = l.account_id",
            pairs);
        const std::string_view tagged = shape.partition ? "" : " AND l.dimension_json IS NOT NULL";
        const std::string links =
            shape.checked_links == nullptr || texts.empty()
                ? fmt::format("JOIN json_each({}) k", shape.links("l"))
                : fmt::format("LEFT JOIN ({}) c ON c.text = l.dimension_json JOIN json_each({}) k",
                              shape.checked_texts(texts), shape.checked_links("l", "c"));
        return line_parts(shape, "", "l",
                          fmt::format("FROM {} CROSS JOIN journal_lines l ON l.entry_id = e.id {} {} "
                                      "WHERE {} AND e.status {}{}",
                                      from, accounts, links, entries, kFinalized, tagged),
                          "p.is_cash", "p.activity");
    }
    // CROSS JOIN keeps the classified pairs innermost: a walk of the lines, not one per pair.
    const std::string classified = fmt::format(
        "CROSS JOIN {} c ON c.source_type = e.source_type AND c.account_id = l.account_id", pairs);
    return line_parts(shape, "", "l",
                      fmt::format("FROM {} CROSS JOIN journal_lines l ON l.entry_id = e.id {} "
                                  "WHERE {} AND e.status {}",
                                  from, classified, entries, kFinalized),
                      "c.is_cash", "c.activity");
}

// The parts and day totals as the journal gives them now against the kept ones, both ways;
// kept rows that stand for nothing (all zero) are left out.
std::string check_sql(const Shape& shape) {
    const bool keyed = shape.keyed();
    const std::string parts_now = fmt::format(
        "SELECT entry_id, {1}book_id, posting_date, {2}SUM(cash_micros) AS cash_micros, {3}"
        "SUM(weight_financing) AS weight_financing, SUM(weight_investing) AS weight_investing, "
        "SUM(weight_operating) AS weight_operating FROM ({0}) GROUP BY {4}",
        // Only the source types of the stretch's entries are classified: all of the book's
        // took a read of every entry at each stretch.
        parts_of_entries(shape, entries_book_by_book("e"), in_day_range("e.posting_date"),
                         fmt::format("SELECT DISTINCT ts.source_type FROM {} WHERE {}", entries_book_by_book("ts"),
                                     in_day_range("ts.posting_date")),
                         fmt::format("SELECT DISTINCT tl.dimension_json AS text FROM {} CROSS JOIN journal_lines tl "
                                     "ON tl.entry_id = te.id WHERE te.status {} AND {}",
                                     entries_book_by_book("te"), kFinalized, in_day_range("te.posting_date"))),
        keyed ? "dimension_id, value_id, " : "",
        keyed ? "SUM(line_count) AS line_count, " : "", keyed ? "SUM(income_micros) AS income_micros, " : "",
        shape.part_key());
    const std::string days_now = fmt::format(
        "SELECT book_id, {1}posting_date, min(scale) AS scale, {2}SUM(financing_in) AS financing_in, SUM(financing_out) AS financing_out, "
        "SUM(investing_in) AS investing_in, SUM(investing_out) AS investing_out, SUM(operating_in) AS operating_in, "
        "SUM(operating_out) AS operating_out FROM ({0}) GROUP BY {3}",
        movements(shape, "", "parts_now", "true"), keyed ? "dimension_id, value_id, " : "",
        keyed ? "SUM(line_count) AS line_count, SUM(cash_micros) AS cash_micros, SUM(income_micros) AS income_micros, "
              : "",
        shape.day_key());
    const std::string day_key_text = keyed ? "book_id || ' ' || dimension_id || ' ' || value_id || ' ' || posting_date"
                                           : "book_id || ' ' || posting_date";
    const std::string part_key_text = keyed ? "entry_id || ' ' || dimension_id || ' ' || value_id" : "entry_id";
    const std::string zero_parts =
        std::string(keyed ? "line_count IS 0 AND income_micros IS 0 AND " : "") +
        "cash_micros IS 0 AND weight_financing IS 0 AND weight_investing IS 0 AND weight_operating IS 0";
    const std::string zero_days =
        std::string(keyed ? "line_count IS 0 AND cash_micros IS 0 AND income_micros IS 0 AND " : "") +
        "financing_in IS 0 AND financing_out IS 0 AND investing_in IS 0 AND investing_out IS 0 "
        "AND operating_in IS 0 AND operating_out IS 0";
    // A partition's split marks as the lines give them, beside the parts.
    const std::string marked_parts_now =
        shape.partition
            ? "SELECT *, coalesce(sum(line_count IS NOT 0) OVER w >= 2 AND "
              "sum(line_count IS NOT 0 AND cash_micros IS NOT 0) OVER w > 0, 0) AS split FROM (" +
                  parts_now + ") WINDOW w AS (PARTITION BY entry_id)"
            : parts_now;
    return fmt::format(R"(
        WITH parts_now AS (SELECT * FROM ({0}) WHERE {6}),
        parts_kept AS (SELECT {1} FROM {2} WHERE {6} AND {10}),
        days_now AS (SELECT * FROM ({3}) WHERE {7}),
        days_kept AS (SELECT {4} FROM {5} WHERE {7} AND {10})
        SELECT '{2}', {8} FROM (SELECT * FROM parts_kept EXCEPT SELECT * FROM parts_now)
        UNION ALL SELECT '{2}', {8} FROM (SELECT * FROM parts_now EXCEPT SELECT * FROM parts_kept)
        UNION ALL SELECT '{5}', {9} FROM (SELECT * FROM days_kept EXCEPT SELECT * FROM days_now)
        UNION ALL SELECT '{5}', {9} FROM (SELECT * FROM days_now EXCEPT SELECT * FROM days_kept))",
                       marked_parts_now, shape.part_columns() + (shape.partition ? ", split" : ""), shape.parts,
                       days_now, shape.day_columns(), shape.days,
                       "NOT (" + zero_parts + ")", "NOT (" + zero_days + ")", part_key_text, day_key_text,
                       in_day_range("posting_date"));
}

// The parts of the book ?1's lines.
std::string parts_of_book(const Shape& shape) {
    return parts_of_entries(shape, "journal_entries e", "e.book_id = ?1",
                            "SELECT DISTINCT source_type FROM journal_entries WHERE book_id = ?1");
}

// Writes the parts and day totals of a book that has none yet from its lines.
void fill_new_book(const Shape& shape, db::Connection& conn, const std::string& book_id) {
    for (const std::string& statement : {insert_parts(shape, parts_of_book(shape)),
                                         mark_split_entries(shape, "book_id = ?1"),
                                         apply_movements(shape, "", "s.book_id = ?1")}) {
        if (statement.empty()) continue;
        auto fill = conn.prepare(statement);
        fill.bind(1, book_id);
        fill.run();
    }
}

DerivedTables tables_of(const Shape& shape) {
    DerivedTables made{objects(shape), {}, ""};
    const std::string replaced = replace_triggers(shape, made.required);
    made.fill_script = fill_script(shape);
    made.rebuild_script = drop_derived_objects(made.required) + rebuild_script(shape) + replaced + made.fill_script;
    return made;
}

}  // namespace cash_flow_totals

const DerivedTables& cash_flow_totals_tables() {
    static const DerivedTables tables = cash_flow_totals::tables_of(cash_flow_totals::kPlain);
    return tables;
}

const std::string& cash_flow_totals_check_sql() {
    static const std::string sql = cash_flow_totals::check_sql(cash_flow_totals::kPlain);
    return sql;
}

namespace cash_flow_totals {

Shape shape_of(const KeyedCashFlowTables& keyed) {
    return {keyed.parts,         keyed.days,          keyed.prefix,   keyed.links,
            keyed.checked_links, keyed.checked_texts, keyed.partition};
}

}  // namespace cash_flow_totals

DerivedTables keyed_cash_flow_tables(const KeyedCashFlowTables& keyed) {
    return cash_flow_totals::tables_of(cash_flow_totals::shape_of(keyed));
}

std::string keyed_cash_flow_check_sql(const KeyedCashFlowTables& keyed) {
    return cash_flow_totals::check_sql(cash_flow_totals::shape_of(keyed));
}

void ensure_cash_flow_totals(db::Connection& conn) {
    if (ensure_derived_tables(conn, cash_flow_totals_tables(), "failed to set up the kept cash flow totals"))
        trust_derived_table(conn, "cash_flow_day_totals");
}

std::vector<DerivedKey> cash_flow_total_disagreements(db::Connection& conn) {
    return cash_flow_total_disagreements_in(conn, {});
}

std::vector<DerivedKey> cash_flow_total_disagreements_in(db::Connection& conn, const DayRange& range) {
    return derived_check_rows(conn, cash_flow_totals_check_sql(), range);
}

DerivedRebuild prepare_cash_flow_total_rebuild(db::Connection&, std::span<const DerivedKey>) {
    return [](db::Connection& conn) { conn.exec(cash_flow_totals_tables().rebuild_script); };
}

void fill_cash_flow_totals_of_new_book(db::Connection& conn, const std::string& book_id) {
    cash_flow_totals::fill_new_book(cash_flow_totals::kPlain, conn, book_id);
}

void fill_keyed_cash_flow_tables_of_new_book(const KeyedCashFlowTables& keyed, db::Connection& conn,
                                             const std::string& book_id) {
    cash_flow_totals::fill_new_book(cash_flow_totals::shape_of(keyed), conn, book_id);
}

bool add_kept_day_movements(const db::Statement& row, int first, std::uint32_t scale, CashFlowTotals& totals) {
    if (row.column_type(first) != SQLITE_INTEGER || row.column_int64(first) != static_cast<std::int64_t>(scale))
        return false;
    for (int column = first + 1; column <= first + 6; ++column)
        if (row.column_type(column) != SQLITE_INTEGER) return false;
    for (int activity = 0; activity < 3; ++activity) {
        totals.inflows[activity] += row.column_int64(first + 1 + 2 * activity);
        totals.outflows[activity] += row.column_int64(first + 2 + 2 * activity);
    }
    return true;
}

std::optional<CashFlowTotals> kept_cash_flow_totals(db::Connection& conn, std::string_view book_id,
                                                    std::string_view date_from, std::string_view date_to,
                                                    std::uint32_t scale) {
    if (!derived_table_trusted(conn, "cash_flow_day_totals")) return std::nullopt;
    auto& select = conn.cached(R"(
        SELECT scale, financing_in, financing_out, investing_in, investing_out, operating_in, operating_out
        FROM cash_flow_day_totals WHERE book_id = ?1 AND posting_date >= ?2 AND posting_date <= ?3)");
    select.bind_all(book_id, date_from, date_to);
    CashFlowTotals totals;
    bool exact = true;
    while (exact && select.step()) exact = add_kept_day_movements(select, 0, scale, totals);
    select.reset();
    if (!exact) return std::nullopt;
    return totals;
}

}  // namespace corvane
