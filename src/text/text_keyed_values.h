#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace corvane {

// Values worked out from a text alone, kept by that text so that a text met again is worked
// out once. At most kKeptUpTo are kept; past that each new text is worked out afresh, so a
// run of all different texts holds little. A reference given stays valid until the next call.
template <typename Value>
class TextKeyedValues {
public:
    template <typename Make>
    const Value& of(std::string_view text, Make&& make) {
        if (auto found = kept_.find(text); found != kept_.end()) return found->second;
        if (kept_.size() >= kKeptUpTo) {
            last_ = make();
            return last_;
        }
        return kept_.emplace(std::string(text), make()).first->second;
    }

private:
    static constexpr std::size_t kKeptUpTo = 1024;
    std::map<std::string, Value, std::less<>> kept_;
    Value last_{};
};

}  // namespace corvane
