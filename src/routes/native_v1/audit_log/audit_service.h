#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "http/message.h"

namespace corvane {

// A state an audit row records: the caller's own value is read where it is, never copied (a
// large document's tree is as large as the document); a temporary is kept for the call.
class AuditState {
public:
    AuditState(std::nullopt_t) {}
    AuditState(const nlohmann::json& value) : value_(&value) {}
    AuditState(nlohmann::json&& value) : held_(std::move(value)), value_(&*held_) {}
    AuditState(const std::optional<nlohmann::json>& value) : value_(value ? &*value : nullptr) {}
    AuditState(std::optional<nlohmann::json>&& value) : held_(std::move(value)), value_(held_ ? &*held_ : nullptr) {}
    AuditState(const AuditState&) = delete;
    AuditState& operator=(const AuditState&) = delete;

    // A state already written as write_json_text writes it (borrowed).
    static AuditState written(std::string_view text) { return AuditState(Written{}, text); }

    const nlohmann::json* get() const { return value_; }
    const std::optional<std::string_view>& text() const { return text_; }

private:
    struct Written {};
    AuditState(Written, std::string_view text) : text_(text) {}

    std::optional<nlohmann::json> held_;
    const nlohmann::json* value_ = nullptr;
    std::optional<std::string_view> text_;
};

// Appends one audit_log row inside the caller's write transaction, so it commits or rolls
// back with the change it records: the states as compact JSON (none gives NULL), the
// request id, agent id and performer from the headers, the current time. When a
// non-blank book id is given, that book's updated_at becomes the same time (no such book
// is not an error). Throws ApiError::internal on a clock or database failure.
void write_audit(db::Connection& conn, const std::optional<std::string>& book_id, std::string_view entity_type,
                 std::string_view entity_id, std::string_view action, const HeaderList& headers,
                 const AuditState& before, const AuditState& after);

}  // namespace corvane
