/*
 * Stores route templates as a tree with one level per path segment and finds the template for a
 * path by walking it. add and match cut text with the same split_path, so both see the same
 * segments. add marks the end node with an index into patterns_; match collects parameter values
 * by position and pairs them with the names kept at that node. Values come out raw, so an escaped
 * slash does not split a segment.
 */
#include "http/router.h"

#include <stdexcept>

#include "text/ascii.h"
#include "text/unicode.h"

namespace corvane {

struct Router::Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
    std::unique_ptr<Node> param;
    // Parameter names differ between templates at the same position, so each end keeps
    // the names of its own template.
    std::optional<size_t> route;
    std::vector<std::string> param_names;
};

namespace {

// Empty pieces are kept: "/a/" gives "a" and "", so it differs from "/a". The views point into the
// given path, which must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> segments;
    if (path.empty() || path.front() != '/') return segments;
    path.remove_prefix(1);
    if (path.empty()) return segments;  // "/" has no segments
    size_t start = 0;
    while (true) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            segments.push_back(path.substr(start));
            break;
        }
        segments.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return segments;
}

// Only a segment wholly in braces counts; "{id}:run" is literal text.
bool is_param(std::string_view segment) {
    return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

Router::Router() : root_(std::make_unique<Node>()) {}
// Defaulted here, where Node is complete, as unique_ptr needs that to destroy it.
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

size_t Router::add(std::string_view pattern) {
    if (pattern.empty() || pattern.front() != '/') throw std::invalid_argument("bad route template");
    Node* node = root_.get();
    std::vector<std::string> names;
    for (auto segment : split_path(pattern)) {
        if (is_param(segment)) {
            if (!node->param) node->param = std::make_unique<Node>();
            node = node->param.get();
            names.emplace_back(segment.substr(1, segment.size() - 2));
        } else {
            auto it = node->literals.find(segment);
            if (it == node->literals.end())
                it = node->literals.emplace(std::string(segment), std::make_unique<Node>()).first;
            node = it->second.get();
        }
    }
    // An end already taken means the same template or one that differs only in parameter names,
    // such as /a/{x} and /a/{y}, which throws. No node was added on the way in either case.
    if (node->route) {
        if (patterns_[*node->route] != pattern)
            throw std::invalid_argument("route templates collide: " + std::string(pattern));
        return *node->route;
    }
    node->route = patterns_.size();
    node->param_names = std::move(names);
    patterns_.emplace_back(pattern);
    return *node->route;
}

std::optional<Router::Match> Router::match(std::string_view path) const {
    auto segments = split_path(path);
    // split_path gives no segments both for "/" and for a path without a leading slash, so without
    // this test "" would match a "/" template.
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::vector<std::string_view> values;
    // Depth-first, literal before parameter, so a literal at a position always wins.
    struct Walker {
        const std::vector<std::string_view>& segments;
        std::vector<std::string_view>& values;
        const Node* walk(const Node* node, size_t depth) {
            if (depth == segments.size()) return node->route ? node : nullptr;
            auto segment = segments[depth];
            auto it = node->literals.find(segment);
            if (it != node->literals.end())
                if (auto* found = walk(it->second.get(), depth + 1)) return found;
            if (node->param && !segment.empty()) {
                values.push_back(segment);
                if (auto* found = walk(node->param.get(), depth + 1)) return found;
                // This branch failed, so its value is dropped before the search backs up; values
                // must stay one for one with the parameters on the current path, as they are
                // paired with param_names by index.
                values.pop_back();
            }
            return nullptr;
        }
    } walker{segments, values};
    const Node* end = walker.walk(root_.get(), 0);
    if (!end) return std::nullopt;
    Match match{*end->route, {}};
    for (size_t i = 0; i < values.size(); ++i)
        match.params.emplace_back(end->param_names[i], std::string(values[i]));
    return match;
}

std::optional<std::string> percent_decode(std::string_view text, std::string* error) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 && hex_digit_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
            i += 2;
        } else {
            // A lone '%' stays literal, as URL decoders commonly do.
            out.push_back(text[i]);
        }
    }
    // Checked on the whole result, as one character may span several escapes; %C3%A9 passes, %FF
    // is refused.
    if (!valid_utf8(out)) {
        if (error) *error = "invalid utf-8 sequence in path parameter";
        return std::nullopt;
    }
    return out;
}

}  // namespace corvane
