#pragma once

#include <chrono>
#include <fmt/format.h>
#include <string>
#include <string_view>

namespace corvane {

// Where a long operation's time went, one step after another, for the log.
class StepClock {
public:
    // The time since the last step is left out (another's step, logged by it).
    void skip() { last_ = std::chrono::steady_clock::now(); }
    void lap(std::string_view step) {
        const auto now = std::chrono::steady_clock::now();
        text_ += fmt::format("{}{} {:.2f} s", text_.empty() ? "" : ", ", step,
                             std::chrono::duration<double>(now - last_).count());
        last_ = now;
    }
    const std::string& text() const { return text_; }

private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
    std::string text_;
};

}  // namespace corvane
