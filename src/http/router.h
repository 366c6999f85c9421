#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

// Path-template router. A template segment is literal text (a colon and an action word
// are part of the literal) or a parameter "{name}" matching one whole non-empty segment.
// At any position a literal segment wins over a parameter, whatever the insertion order.
class Router {
public:
    struct Match {
        size_t route;  // index of the template, in insertion order
        std::vector<std::pair<std::string, std::string>> params;  // raw, not percent-decoded
    };

    Router();
    ~Router();
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;

    // Adds a template (or returns the index it already has).
    size_t add(std::string_view pattern);
    std::optional<Match> match(std::string_view path) const;

    const std::string& pattern(size_t route) const { return patterns_[route]; }
    size_t size() const { return patterns_.size(); }

private:
    struct Node;
    std::unique_ptr<Node> root_;
    std::vector<std::string> patterns_;
};

// Percent-decodes one path segment; std::nullopt when an escape is malformed or the
// result is not valid UTF-8.
std::optional<std::string> percent_decode(std::string_view text, std::string* error = nullptr);

}  // namespace corvane
