/*
 * Turns a server error response into one JSON line at the end of a size-limited, rotating log. The
 * caller first gathers the request's method, route, path and two headers into a context, then
 * passes it on with the status and body. The error code and message are read from the body, and
 * the message is masked word by word and shortened before it goes into the record. Checking the
 * size, shifting older files and appending run under one process-wide mutex, relative to a folder
 * descriptor opened beforehand. Helpers report failure by throwing; the entry point turns that
 * into a logged warning, so a diagnostics problem does not reach the request being answered.
 */
#include "diagnostics/diagnostics_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "crypto/crypto.h"
#include "error/api_error.h"
#include "files/path_resolver.h"
#include "state/runtime_folders.h"
#include "state/file_descriptor.h"
#include "state/runtime_dirs.h"
#include "text/json_reader.h"

#ifndef CORVANE_ARCH
#error "CORVANE_ARCH must name the target processor architecture"
#endif

namespace corvane::diagnostics {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAppVersion = "1.1.0";
constexpr std::string_view kPlatform = "linux";
// The build must define the macro as a quoted string, because it initialises a string view at
// compile time.
constexpr std::string_view kArch = CORVANE_ARCH;

// Serialises rotation and append so concurrent lines never interleave. Guards no data;
// an exception thrown while it is held releases it through the guard.
constinit std::mutex LOG_WRITE_MUTEX;

// A failed step of the diagnostics path, carrying the reason that ends up in the warning.
class DiagnosticsFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Text reaching here is bounded (a body of at most 64 KiB, a request line), so the
// 32-bit offsets of ICU's UTF-8 macros always suffice.
std::vector<std::string_view> split_unicode_whitespace(std::string_view s) {
    // The ICU macros index raw unsigned bytes, so the view is reinterpreted rather than copied.
    // The returned words point into the argument and are valid only while its text lives.
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    const auto length = static_cast<int32_t>(s.size());
    std::vector<std::string_view> words;
    int32_t start = -1;
    for (int32_t i = 0; i < length;) {
        // U8_NEXT moves i past the character it reads, so the start of that character has to be
        // saved first. For "a b" the space is read at 1 with i already 2, and the word is cut as
        // bytes 0 to 1.
        const int32_t at = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // A malformed sequence gives a negative c. It counts as part of a word, so broken bytes
        // are carried along instead of splitting or dropping text.
        if (c >= 0 && u_isUWhiteSpace(c)) {
            if (start >= 0) words.push_back(s.substr(start, at - start));
            start = -1;
        } else if (start < 0) {
            start = at;
        }
    }
    // The last word has no white space after it to close it, so it is added here.
    if (start >= 0) words.push_back(s.substr(start));
    return words;
}

// Byte offset just past the first `count` scalar values, or npos when `s` has no more than that.
std::size_t offset_after_scalars(std::string_view s, std::size_t count) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    const auto length = static_cast<int32_t>(s.size());
    int32_t i = 0;
    // Stops at the end of the text when there are fewer than count characters, which leaves i
    // equal to length and yields npos. The offset falls between characters, so cutting there does
    // not split a multi-byte one.
    U8_FWD_N(bytes, i, length, static_cast<int32_t>(count));
    return i < length ? static_cast<std::size_t>(i) : std::string_view::npos;
}

// Rejoins the words with single spaces, which also folds line breaks and tabs. Blank input gives
// nullopt, which the record shows as null.
std::optional<std::string> sanitize_error_message(std::string_view raw) {
    std::string joined;
    for (std::string_view word : split_unicode_whitespace(raw)) {
        if (!joined.empty()) joined += ' ';
        joined += mask_token(word);
    }
    std::string result = trim_unicode_white_space(joined);
    if (result.empty()) return std::nullopt;
    // The cut comes after masking: shortening first could leave half of a long token, too short
    // for the masking rules to recognise. The three dots are added on top of the limit, so a
    // shortened message is three characters longer than it.
    if (std::size_t cut = offset_after_scalars(result, kMaxDiagnosticMessageChars);
        cut != std::string_view::npos) {
        result.resize(cut);
        result += "...";
    }
    return result;
}

// A member of the body's `error` object that is a string and not blank, trimmed.
std::optional<std::string> error_member_text(const nlohmann::json& error, const char* key) {
    // A missing key, a value of another type and a blank string all give nullopt, so the caller
    // need not tell them apart.
    auto it = error.find(key);
    if (it == error.end() || !it->is_string()) return std::nullopt;
    std::string text = trim_unicode_white_space(it->get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    return text;
}

struct BodyError {
    std::optional<std::string> code;
    std::optional<std::string> message;  // raw, before sanitising
};

// A body that is not a JSON object, or has no error object, leaves both fields empty. The record
// is still written, since the status and route are useful without them.
BodyError read_body_error(std::string_view body) {
    BodyError found;
    const std::optional<nlohmann::json> parsed = parse_stored_json(body);
    if (!parsed || !parsed->is_object()) return found;
    auto error = parsed->find("error");
    if (error == parsed->end() || !error->is_object()) return found;
    found.code = error_member_text(*error, "code");
    found.message = error_member_text(*error, "message");
    return found;
}

uint64_t unix_millis_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // A clock set before 1970 gives a negative count, which would become a huge number when cast
    // to unsigned.
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// Absent values become an explicit null, so each record has the same keys. Both branches build the
// JSON type because the conditional needs one common type.
nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// The logs folder, as the service holds it: never a bare mount point or a folder put in the
// runtime folder's place.
HeldFolder resolve_log_folder(const std::string& database_path) {
    // This check precedes opening the folder with creation requested, so a log folder is not made
    // in the wrong place.
    if (auto problem = started_folders_problem(database_path)) throw DiagnosticsFailure(*problem);
    fs::path root;
    try {
        root = companion_root_for(fs::path(database_path));
    } catch (const std::exception& e) {
        throw DiagnosticsFailure(
            fmt::format("failed to resolve runtime root for diagnostics: {}", e.what()));
    }
    const fs::path logs = root / "logs";
    HeldFolder folder;
    // An ApiError is rethrown as the local failure type with its text kept. Other standard
    // exceptions pass through, and the caller catches those too.
    try {
        folder = held_folder_at(logs, true);
    } catch (const ApiError& e) {
        throw DiagnosticsFailure(e.what());
    }
    if (!folder.valid())
        throw DiagnosticsFailure(fmt::format("failed to create diagnostics directory {}: {}",
                                             logs.string(), std::error_code(errno, std::generic_category()).message()));
    return folder;
}

bool name_exists(const HeldFolder& folder, const std::string& name) {
    struct stat status {};
    // Symbolic links are not followed, so a link whose target is gone still counts as an existing
    // name and takes part in rotation.
    return ::fstatat(folder.fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string errno_text(int error) { return std::error_code(error, std::system_category()).message(); }

void rename_generation(const HeldFolder& folder, const std::string& from, const std::string& to) {
    // Both names are relative to the held descriptor, so the rename stays in the opened folder
    // even if its path is later pointed elsewhere. An existing target would be replaced.
    if (::renameat(folder.fd(), from.c_str(), folder.fd(), to.c_str()) != 0)
        throw DiagnosticsFailure(fmt::format("failed to rotate diagnostics log {} -> {}: {}",
                                             (folder.path() / from).string(), (folder.path() / to).string(),
                                             errno_text(errno)));
}

std::string generation_name(const std::string& name, int generation) {
    return rotated_log_path(fs::path(name), generation).filename().string();
}

// Shifts every generation up by one when the line would take the live file past the
// limit. A failure stops midway; whatever was already renamed stays renamed.
void rotate_if_full(const HeldFolder& folder, const std::string& name, std::size_t line_bytes) {
    struct stat status {};
    const std::uintmax_t size =
        ::fstatat(folder.fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 ? static_cast<std::uintmax_t>(status.st_size) : 0;
    // A missing live file counts as size 0. A line that lands exactly on the limit still fits; one
    // byte more rotates first. A single line larger than the limit is still written whole, after
    // rotation.
    if (size + line_bytes <= kMaxDiagnosticLogBytes) return;

    const std::string oldest = generation_name(name, kDiagnosticLogGenerations);
    if (name_exists(folder, oldest) && ::unlinkat(folder.fd(), oldest.c_str(), 0) != 0)
        throw DiagnosticsFailure(fmt::format("failed to remove rotated diagnostics log {}: {}",
                                             (folder.path() / oldest).string(), errno_text(errno)));
    // Runs from the highest number down so that each target name has just been freed. With three
    // generations, 3 is deleted, 2 becomes 3, 1 becomes 2, and the live file then becomes 1.
    // Counting upwards would overwrite files not yet moved.
    for (int generation = kDiagnosticLogGenerations - 1; generation >= 1; --generation) {
        const std::string from = generation_name(name, generation);
        if (name_exists(folder, from)) rename_generation(folder, from, generation_name(name, generation + 1));
    }
    if (name_exists(folder, name)) rename_generation(folder, name, generation_name(name, 1));
}

void append_line(const HeldFolder& folder, const std::string& name, std::string_view line) {
    const fs::path log_path = folder.path() / name;
    // Creates the live file again after a rotation, readable and writable by its owner only.
    // O_NOFOLLOW makes the open fail if the name is a symbolic link, and O_APPEND puts each write
    // at the current end of the file.
    FileDescriptor file(::openat(folder.fd(), name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0)
        throw DiagnosticsFailure(fmt::format("failed to open diagnostics log {}: {}",
                                             log_path.string(), errno_text(errno)));
    // A write may accept only part of the line or be interrupted by a signal, so the loop drops
    // what was written and goes on with the rest.
    while (!line.empty()) {
        const ssize_t written = ::write(file.get(), line.data(), line.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw DiagnosticsFailure(fmt::format("failed to append diagnostics log payload {}: {}",
                                                 log_path.string(), errno_text(errno)));
        }
        line.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Without indentation, line breaks inside strings are escaped, so a record takes exactly one line.
// The final newline is included in the size that rotation checks.
std::string serialize_line(const nlohmann::ordered_json& record) {
    std::string line;
    try {
        // Invalid UTF-8 in a route or path is replaced rather than costing the whole line.
        line = record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception& e) {
        throw DiagnosticsFailure(fmt::format("failed to serialize diagnostics record: {}", e.what()));
    }
    line += '\n';
    return line;
}

}  // namespace

ResponseDiagnosticContext build_response_diagnostic_context(std::string_view method,
                                                            const HeaderList& headers,
                                                            std::string_view route,
                                                            std::string_view path) {
    ResponseDiagnosticContext context;
    context.method = std::string(method);
    context.route = trim_unicode_white_space(route);
    context.path = trim_unicode_white_space(path);
    context.request_id = diagnostic_header_string(headers, "X-Request-Id");
    context.idempotency_key = diagnostic_header_string(headers, "Idempotency-Key");
    return context;
}

std::optional<std::string> diagnostic_header_string(const HeaderList& headers,
                                                    std::string_view name) {
    // The only white space a trusted header value can hold is space and tab, so the
    // shared header rule trims exactly what Unicode trimming would.
    return header_text(headers, name);
}

std::string mask_token(std::string_view word) {
    const std::string token = trim_unicode_white_space(word);
    if (token.empty()) return {};

    constexpr std::string_view kStripped = ",;:()[]{}<>\"'";
    std::string_view core = token;
    const std::size_t first = core.find_first_not_of(kStripped);
    if (first == std::string_view::npos) {
        core = {};
    } else {
        // The last position is inclusive, hence the plus one. A word of punctuation alone has an
        // empty core, matches no rule and is returned as it is.
        core = core.substr(first, core.find_last_not_of(kStripped) - first + 1);
    }

    if (const std::size_t at = core.find('@'); at != std::string_view::npos && at != 0) {
        const bool dot_right_after = at + 1 < core.size() && core[at + 1] == '.';
        if (!dot_right_after && core.find('.', at + 1) != std::string_view::npos) return "<email>";
    }

    // The colon-slash test also catches web addresses, so those are shown with the path
    // placeholder too.
    if (core.starts_with("/") || core.starts_with("./") || core.starts_with("../") ||
        core.starts_with("~/") || core.find(":\\") != std::string_view::npos ||
        core.find(":/") != std::string_view::npos)
        return "<path>";

    // Long unbroken runs that mix ASCII letters and digits are treated as keys or hashes. A
    // hyphenated UUID, a long plain word or a number of digits alone stays readable.
    if (core.size() >= 24 && core.find_first_of("-_") == std::string_view::npos) {
        bool has_letter = false;
        bool has_digit = false;
        for (char c : core) {
            has_letter = has_letter || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            has_digit = has_digit || (c >= '0' && c <= '9');
        }
        if (has_letter && has_digit) return "<redacted>";
    }

    return token;
}

// The number goes after the whole file name, so "app.log" with generation 2 gives "app.log.2". A
// path without a usable last name is taken as a folder and gets the default log name inside it; a
// name that is not valid UTF-8 is replaced by that default in the same folder.
fs::path rotated_log_path(const fs::path& path, int generation) {
    const std::string suffix = "." + std::to_string(generation);
    const fs::path file_name = path.filename();
    const std::string& name = file_name.native();
    if (name.empty() || name == "." || name == "..")
        return path / (std::string(kDiagnosticLogFileName) + suffix);
    if (!is_valid_utf8(name))
        return path.parent_path() / (std::string(kDiagnosticLogFileName) + suffix);
    return path.parent_path() / (name + suffix);
}

void record_server_error(const std::string& database_path,
                         const ResponseDiagnosticContext& context, int status,
                         std::string_view body) noexcept {
    if (status < 500 || status > 599) return;

    // Declared outside the try block so that the descriptor stays open until the append, and
    // rotation and writing act on the same folder.
    HeldFolder log_folder;
    const std::string log_name(kDiagnosticLogFileName);
    try {
        log_folder = resolve_log_folder(database_path);
    } catch (const std::exception& e) {
        spdlog::warn("failed to resolve diagnostic log path: {}", e.what());
        return;
    }
    const fs::path log_path = log_folder.path() / log_name;

    std::optional<std::string> reason;
    try {
        const BodyError error = read_body_error(body);
        const std::optional<std::string> message =
            error.message ? sanitize_error_message(*error.message) : std::nullopt;
        const uint64_t occurred_at = unix_millis_now();
        // Hashes only what stays the same when a failure recurs: status, route, code and the
        // sanitised message. Time, path and request id are left out, so repeats share a
        // fingerprint. Changing the masking, the length limit or the field order changes the
        // fingerprints of later records.
        const std::string fingerprint =
            crypto::sha256_hex(fmt::format("{}|{}|{}|{}", status, context.route, error.code.value_or(""),
                                   message.value_or("")));

        // The ordered JSON type keeps keys in the order they are added here, which fixes the
        // layout of each line.
        nlohmann::ordered_json record;
        record["schema_version"] = 1;
        // The id is the time in hexadecimal: 1000 ms would give "diag-3e8".
        record["event_id"] = fmt::format("diag-{:x}", occurred_at);
        record["occurred_at_unix_ms"] = occurred_at;
        record["status_code"] = status;
        record["method"] = context.method;
        record["route"] = context.route;
        record["path"] = context.path;
        record["request_id"] = optional_text(context.request_id);
        record["idempotency_key"] = optional_text(context.idempotency_key);
        record["error_code"] = optional_text(error.code);
        record["error_message"] = optional_text(message);
        record["error_fingerprint"] = fingerprint;
        record["app_version"] = kAppVersion;
        record["platform"] = kPlatform;
        record["arch"] = kArch;

        // The size check and the append must share one lock. Otherwise two threads could both find
        // the file full and rotate twice, pushing out an extra generation.
        std::lock_guard lock(LOG_WRITE_MUTEX);
        const std::string line = serialize_line(record);
        rotate_if_full(log_folder, log_name, line.size());
        append_line(log_folder, log_name, line);
    } catch (const std::exception& e) {
        reason = e.what();
    } catch (...) {
        // The function is noexcept, so an exception of any other type escaping from here would end
        // the process.
        reason = "unknown error";
    }
    if (reason)
        spdlog::warn("failed to append server diagnostic record to {}: {}", log_path.string(),
                     *reason);
}

}  // namespace corvane::diagnostics
