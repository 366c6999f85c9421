#pragma once

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct ErrorDetail {
    std::string field_path;
    std::string code;
    std::string message;
    bool operator==(const ErrorDetail&) const = default;
};

// The one error of every handler. Thrown, caught once at the handler boundary and
// rendered as the JSON error body; the kind alone decides the HTTP status.
class ApiError : public std::exception {
public:
    enum class Kind { BadRequest, NotFound, Conflict, Internal, NotImplemented, Unavailable };

    ApiError(Kind kind, std::string code, std::string message,
             std::optional<std::vector<ErrorDetail>> details = std::nullopt);

    static ApiError validation(std::string field_path, std::string code, std::string message);
    static ApiError bad_request(std::string code, std::string message);
    static ApiError not_found(std::string code, std::string message);
    static ApiError conflict(std::string code, std::string message);
    // An empty list is stored as absent.
    static ApiError conflict_with_details(std::string code, std::string message,
                                          std::vector<ErrorDetail> details);
    static ApiError internal(std::string message);
    static ApiError not_implemented(std::string message);
    // 503: the service itself cannot carry the request out now (out of file descriptors),
    // whatever the request holds.
    static ApiError unavailable(std::string code, std::string message);

    Kind kind() const { return kind_; }
    int status() const;
    // "INTERNAL_ERROR" / "NOT_IMPLEMENTED" for the last two kinds.
    const std::string& code() const { return code_; }
    const std::string& message() const { return message_; }
    const std::optional<std::vector<ErrorDetail>>& details() const { return details_; }

    // "CODE: message".
    std::string text() const;
    // The compact error body: {"error":{"code","message"[,"details"]}}.
    std::string body() const;

    const char* what() const noexcept override { return what_.c_str(); }

private:
    Kind kind_;
    std::string code_;
    std::string message_;
    std::optional<std::vector<ErrorDetail>> details_;
    std::string what_;
};

}  // namespace corvane
