/*
 * Builds the error that handlers throw and renders it as HTTP status and JSON body. The named
 * factories pick a kind and pass through the one constructor, which settles code, details and the
 * what() text. status() reads only the kind, while text() and body() read the settled fields.
 */
#include "error/api_error.h"

#include <nlohmann/json.hpp>

namespace corvane {

ApiError::ApiError(Kind kind, std::string code, std::string message,
                   std::optional<std::vector<ErrorDetail>> details)
    : kind_(kind), code_(std::move(code)), message_(std::move(message)), details_(std::move(details)) {
    // These two kinds have fixed codes, whatever the caller passed; internal() and
    // not_implemented() pass an empty code and rely on this.
    if (kind_ == Kind::Internal) code_ = "INTERNAL_ERROR";
    if (kind_ == Kind::NotImplemented) code_ = "NOT_IMPLEMENTED";
    if (kind_ == Kind::Internal || kind_ == Kind::NotImplemented) details_.reset();
    // Built last, from the settled code, and stored because what() is noexcept and returns a
    // pointer that must outlive the call.
    what_ = text();
}

ApiError ApiError::validation(std::string field_path, std::string code, std::string message) {
    // The detail takes copies of code and message, since both are moved into the error itself on
    // the next line.
    std::vector<ErrorDetail> details{{std::move(field_path), code, message}};
    return ApiError(Kind::BadRequest, std::move(code), std::move(message), std::move(details));
}

ApiError ApiError::bad_request(std::string code, std::string message) {
    return ApiError(Kind::BadRequest, std::move(code), std::move(message));
}

ApiError ApiError::not_found(std::string code, std::string message) {
    return ApiError(Kind::NotFound, std::move(code), std::move(message));
}

ApiError ApiError::conflict(std::string code, std::string message) {
    return ApiError(Kind::Conflict, std::move(code), std::move(message));
}

ApiError ApiError::conflict_with_details(std::string code, std::string message,
                                         std::vector<ErrorDetail> details) {
    std::optional<std::vector<ErrorDetail>> stored;
    // With no details stored, body() leaves the "details" key out instead of writing an empty
    // array.
    if (!details.empty()) stored = std::move(details);
    return ApiError(Kind::Conflict, std::move(code), std::move(message), std::move(stored));
}

ApiError ApiError::internal(std::string message) {
    return ApiError(Kind::Internal, "", std::move(message));
}

ApiError ApiError::not_implemented(std::string message) {
    return ApiError(Kind::NotImplemented, "", std::move(message));
}

ApiError ApiError::unavailable(std::string code, std::string message) {
    return ApiError(Kind::Unavailable, std::move(code), std::move(message));
}

int ApiError::status() const {
    switch (kind_) {
        case Kind::BadRequest: return 400;
        case Kind::NotFound: return 404;
        case Kind::Conflict: return 409;
        case Kind::Internal: return 500;
        case Kind::NotImplemented: return 501;
        case Kind::Unavailable: return 503;
    }
    // Reached only by a value outside the enumeration.
    return 500;
}

std::string ApiError::text() const { return code_ + ": " + message_; }

std::string ApiError::body() const {
    // The ordered variant writes keys in insertion order: code, message, then details.
    nlohmann::ordered_json error;
    error["code"] = code_;
    error["message"] = message_;
    if (details_) {
        auto list = nlohmann::ordered_json::array();
        for (const auto& d : *details_) {
            nlohmann::ordered_json item;
            item["field_path"] = d.field_path;
            item["code"] = d.code;
            item["message"] = d.message;
            list.push_back(std::move(item));
        }
        error["details"] = std::move(list);
    }
    nlohmann::ordered_json envelope;
    envelope["error"] = std::move(error);
    // Invalid UTF-8 in a message must not make rendering fail.
    return envelope.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace corvane
