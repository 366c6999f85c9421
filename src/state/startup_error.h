#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane {

// An error of start-up or of the database lifecycle: a step's message with the chain of
// underlying causes attached. what() is the whole description.
class StartupError : public std::runtime_error {
public:
    explicit StartupError(std::string message, std::optional<std::string> cause = std::nullopt)
        : StartupError(std::move(message), cause ? std::vector<std::string>{std::move(*cause)}
                                                 : std::vector<std::string>{}) {}

    // Wraps another error: a StartupError keeps its own chain, anything else adds what().
    StartupError(std::string message, const std::exception& cause)
        : StartupError(std::move(message), chain_of(cause)) {}

    const std::string& message() const { return message_; }
    // The causes, outermost first.
    const std::vector<std::string>& causes() const { return causes_; }
    // The message followed by ": " and each cause in turn.
    std::string description() const { return what(); }

private:
    StartupError(std::string message, std::vector<std::string> causes)
        : std::runtime_error(describe(message, causes)), message_(std::move(message)), causes_(std::move(causes)) {}

    static std::vector<std::string> chain_of(const std::exception& cause) {
        if (auto* inner = dynamic_cast<const StartupError*>(&cause)) {
            std::vector<std::string> chain{inner->message_};
            chain.insert(chain.end(), inner->causes_.begin(), inner->causes_.end());
            return chain;
        }
        return {cause.what()};
    }

    static std::string describe(const std::string& message, const std::vector<std::string>& causes) {
        std::string text = message;
        for (const auto& cause : causes) text += ": " + cause;
        return text;
    }

    std::string message_;
    std::vector<std::string> causes_;
};

// Runs one start-up step; any failure becomes a StartupError naming the step.
template <typename Work>
void run_step(const char* message, Work&& work) {
    try {
        work();
    } catch (const std::exception& e) {
        throw StartupError(message, e);
    }
}

}  // namespace corvane
