#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace corvane::diagnostics {

// Longest error message kept in a line, in Unicode scalar values, before "..." is appended.
inline constexpr std::size_t kMaxDiagnosticMessageChars = 240;
// The live file rotates before a line would take it past this size.
inline constexpr std::uintmax_t kMaxDiagnosticLogBytes = 10 * 1024 * 1024;
inline constexpr int kDiagnosticLogGenerations = 5;
inline constexpr std::string_view kDiagnosticLogFileName = "error-diagnostics.jsonl";

// The request facts kept for one request, taken before its handler runs.
struct ResponseDiagnosticContext {
    std::string method;
    std::string route;  // matched template with prefix, or the path when nothing matched
    std::string path;   // without the query
    std::optional<std::string> request_id;
    std::optional<std::string> idempotency_key;
};

ResponseDiagnosticContext build_response_diagnostic_context(std::string_view method,
                                                            const HeaderList& headers,
                                                            std::string_view route,
                                                            std::string_view path);

// Present, every byte a tab or visible ASCII, not blank: the trimmed value.
std::optional<std::string> diagnostic_header_string(const HeaderList& headers,
                                                    std::string_view name);

// Appends one line for a 5xx response to the diagnostics log beside the database.
// Never throws; every failure becomes a warning and the line is lost.
void record_server_error(const std::string& database_path,
                         const ResponseDiagnosticContext& context, int status,
                         std::string_view body) noexcept;

// One word of an error message with e-mail addresses, paths and long tokens masked.
std::string mask_token(std::string_view token);

// `path` with ".<generation>" appended to its file name.
std::filesystem::path rotated_log_path(const std::filesystem::path& path, int generation);

}  // namespace corvane::diagnostics
