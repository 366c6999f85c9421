#include "db/suspended_triggers.h"

#include <algorithm>
#include <cctype>

#include "db/sql_text.h"

namespace corvane::db {

namespace {

// Whether the trigger's head, before its body, says "INSERT ON", in any case and spacing.
bool names_insert_event(std::string_view sql) {
    std::string head;
    for (char c : sql) {
        const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!head.empty() && head.back() != ' ') head.push_back(' ');
        } else {
            head.push_back(upper);
        }
        if (head.ends_with(" BEGIN ")) break;
    }
    return head.find(" INSERT ON ") != std::string::npos;
}

}  // namespace

SuspendedInsertTriggers::SuspendedInsertTriggers(Connection& conn, std::span<const std::string_view> tables)
    : SuspendedInsertTriggers(conn, tables, nullptr) {}

SuspendedInsertTriggers::SuspendedInsertTriggers(Connection& conn, std::span<const std::string_view> tables,
                                                 std::span<const std::string_view> known)
    : SuspendedInsertTriggers(conn, tables, &known) {}

SuspendedInsertTriggers::SuspendedInsertTriggers(Connection& conn, std::span<const std::string_view> tables,
                                                 const std::span<const std::string_view>* known)
    : conn_(conn) {
    // Outside a transaction each drop would commit on its own: a failure before restore()
    // would leave the triggers gone for good. The rows then go through them as usual.
    if (!conn_.in_transaction()) return;
    std::string names;
    for (std::string_view table : tables) {
        names += names.empty() ? "'" : ",'";
        for (char c : table) names += c == '\'' ? std::string("''") : std::string(1, c);
        names += "'";
    }
    if (names.empty()) return;
    {
        Statement listed(conn_, "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name IN (" +
                                    names + ")");
        while (listed.step()) {
            std::string sql = listed.column_text(1);
            if (names_insert_event(sql)) triggers_.emplace_back(listed.column_text(0), std::move(sql));
        }
    }
    const auto unknown = [&](const auto& trigger) {
        return std::find(known->begin(), known->end(), trigger.first) == known->end();
    };
    if (known != nullptr && std::any_of(triggers_.begin(), triggers_.end(), unknown)) triggers_.clear();
    for (const auto& [name, sql] : triggers_) conn_.exec("DROP TRIGGER " + sql_quoted_name(name));
}

SuspendedInsertTriggers::~SuspendedInsertTriggers() {
    if (restored_ || !conn_.in_transaction()) return;
    try {
        restore();
    } catch (const DbError&) {
        // The transaction's rollback brings them back all the same.
    }
}

void SuspendedInsertTriggers::restore() {
    restored_ = true;
    for (const auto& [name, sql] : triggers_) conn_.exec(sql);
}

}  // namespace corvane::db
