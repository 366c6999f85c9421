/*
 * Gives each diagnostics test its own temporary runtime folder, environment variable and default
 * logger, and puts the process-wide ones back afterwards. SetUp only computes the database,
 * companion and log paths; the code under test, or the test itself, creates what lies there. Tests
 * then read the log through read_lines or only_record and the logged warnings through warnings().
 * A subclass that overrides SetUp or TearDown has to call the base version too.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "support/temp_dir.h"

namespace corvane::diagnostics::testing {

// A throw-away runtime: the database lives at <tmp>/x/books.db, so its log lands in
// <tmp>/x/books.runtime/logs. Warnings go to a ring buffer the test can read.
class DiagnosticsLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The value is copied into a string because the pointer from getenv may become invalid
        // once setenv changes the variable.
        if (const char* previous = ::getenv("CORVANE_RUNTIME_DIR")) saved_runtime_dir_ = previous;
        ::setenv("CORVANE_RUNTIME_DIR", (tmp_ / "runtime").c_str(), 1);

        db_path_ = (tmp_ / "x" / "books.db").string();
        companion_ = tmp_ / "x" / "books.runtime";
        log_path_ = companion_ / "logs" / "error-diagnostics.jsonl";

        // The buffer holds the last 64 messages, so a test that logs more loses the oldest ones.
        sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
        // Each entry becomes level, blank, text, for example "warning failed to ...". warnings()
        // selects by that first word, so the two must change together.
        sink_->set_pattern("%l %v");
        saved_logger_ = spdlog::default_logger();
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("diagnostics-test", sink_));
    }

    void TearDown() override {
        spdlog::set_default_logger(saved_logger_);
        // An unset variable and one set to an empty string are different states, hence the
        // optional: only the unset one is removed again.
        if (saved_runtime_dir_) ::setenv("CORVANE_RUNTIME_DIR", saved_runtime_dir_->c_str(), 1);
        else ::unsetenv("CORVANE_RUNTIME_DIR");
    }

    std::vector<std::string> warnings() const {
        std::vector<std::string> found;
        for (const std::string& line : sink_->last_formatted())
            if (line.rfind("warning ", 0) == 0) found.push_back(line);
        return found;
    }

    static std::string read_file(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream content;
        // A file that cannot be opened yields an empty string, so read_lines returns no lines for
        // it.
        content << in.rdbuf();
        return content.str();
    }

    static std::vector<std::string> read_lines(const std::filesystem::path& path) {
        std::vector<std::string> lines;
        std::istringstream in(read_file(path));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // The one record the log holds; fails the test when there is not exactly one.
    nlohmann::ordered_json only_record() const {
        const auto lines = read_lines(log_path_);
        // EXPECT is used because ASSERT needs a function returning void. With no line a null JSON
        // value is returned; with several, the first is parsed after the failure is noted.
        EXPECT_EQ(lines.size(), 1u) << read_file(log_path_);
        if (lines.empty()) return nullptr;
        return nlohmann::ordered_json::parse(lines.front());
    }

    const corvane::testing::TempDir temp_;
    // Refers into temp_, so temp_ must stay declared before it.
    const std::filesystem::path& tmp_ = temp_.path();
    std::string db_path_;
    std::filesystem::path companion_;
    std::filesystem::path log_path_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;

private:
    std::shared_ptr<spdlog::logger> saved_logger_;
    std::optional<std::string> saved_runtime_dir_;
};

}  // namespace corvane::diagnostics::testing
