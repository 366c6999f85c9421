#pragma once

// The real binary on a runtime folder of its own, with an owner token, for the backup
// tests; and the sqlite3 shell for looking into the files it writes.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/test_server.h"

namespace corvane::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Env = std::map<std::string, std::string>;

class BackupServer {
public:
    explicit BackupServer(Env env = {})
        : server_(TestServer::Options{std::move(env), true}) {
        ClientResponse created = server_.request(
            "POST", "/api/settings/tokens",
            {{"Authorization", "Bearer " + server_.bootstrap_token()}, {"Content-Type", "application/json"},
             // Per process: a server started again on the same runtime folder would replay the
             // first answer, whose secret is not stored.
             {"Idempotency-Key", "owner-token-" + std::to_string(server_.pid())}},
            nlohmann::json{{"label", "owner"}, {"principal_id", "backup-owner"}, {"preset", "owner"}}.dump());
        EXPECT_EQ(created.status, 201) << created.body;
        token_ = nlohmann::json::parse(created.body).value("secret", "");
    }

    ClientResponse call(const std::string& method, const std::string& target, const nlohmann::json& body = nullptr,
                        const std::string& key = "fresh") {
        Headers headers = {{"Authorization", "Bearer " + token_}};
        if (!body.is_null()) headers.emplace_back("Content-Type", "application/json");
        if (method != "GET" && key != "-")
            headers.emplace_back("Idempotency-Key", key == "fresh" ? "k-" + std::to_string(++keys_) : key);
        return server_.request(method, target, headers, body.is_null() ? "" : body.dump());
    }

    nlohmann::json ok(const std::string& method, const std::string& target, const nlohmann::json& body = nullptr) {
        ClientResponse r = call(method, target, body);
        EXPECT_EQ(r.status, 200) << method << " " << target << ": " << r.body;
        return nlohmann::json::parse(r.body);
    }

    std::string create_company(const std::string& name) {
        ClientResponse r = call("POST", "/v1/companies", nlohmann::json{{"name", name}});
        EXPECT_EQ(r.status, 201) << r.body;
        return nlohmann::json::parse(r.body).value("id", "");
    }

    // An attachment sent by content (the text "receipt"): its file goes below evidence/.
    ClientResponse attach_receipt(const std::string& book_id, const std::string& name = "receipt.txt") {
        // SHA-256 of "receipt".
        return call("POST", "/v1/books/" + book_id + "/attachments",
                    nlohmann::json{{"name", name},
                                   {"content_base64", "cmVjZWlwdA=="},
                                   {"sha256", "6f32860910ca0fb2a20c7fda143666b09dbf8db5238195c90a586fb542ff0cad"}});
    }

    nlohmann::json health() {
        ClientResponse r = server_.request("GET", "/health");
        EXPECT_EQ(r.status, 200) << r.body;
        return nlohmann::json::parse(r.body);
    }

    std::string root() const { return server_.runtime_dir(); }
    const std::string& token() const { return token_; }
    TestServer& server() { return server_; }
    std::string db_path() const { return root() + "/data/corvane.db"; }

private:
    TestServer server_;
    std::string token_;
    int keys_ = 0;
};

// The service on `runtime`, killed at the named hold point of the work that `start` sends
// in a thread of its own; the process is gone when this returns.
inline void kill_inside(const std::filesystem::path& runtime, const std::string& point,
                        const std::function<void(BackupServer&)>& prepare,
                        const std::function<void(BackupServer&)>& start) {
    BackupServer server(Env{{"CORVANE_RUNTIME_DIR", runtime.string()}, {"CORVANE_HOLD_AT", point},
                            {"CORVANE_EXPOSE_LOCAL_PATHS", "1"}});
    prepare(server);
    auto request = std::async(std::launch::async, [&] {
        try {
            start(server);
        } catch (...) {
            // The connection dies with the process.
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (server.server().output().find("holding at " + point) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(server.server().output().find("holding at " + point), std::string::npos) << server.server().output();
    ASSERT_EQ(::kill(server.server().pid(), SIGKILL), 0);
    request.wait();
}

// Names the service could give a snapshot or a migration copy, told apart by `tag` (a
// lower-case hexadecimal digit).
inline std::string shaped_snapshot_name(char tag) {
    return "corvane-backup-2026-01-01T00-00-00.000Z-" + std::string(32, tag);
}
inline std::string shaped_migration_copy_name(char tag) {
    return "corvane-schema-v21-to-v22-2026-01-01T00-00-00.000Z-" + std::string(32, tag) + ".db";
}

inline std::string sqlite_shell(const std::string& file, const std::string& sql) {
    const std::string command = "sqlite3 -readonly '" + file + "' \"" + sql + "\" 2>&1";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
        pclose(pipe);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace corvane::testing
