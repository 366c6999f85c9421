#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "routes/backups/backup_settings.h"
#include "routes/handlers.h"
#include "routes/native_v1/request_frame/frame_fixture.h"
#include "support/file_bytes.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing::FrameDatabase;
using testing::outcome;

std::optional<std::string> bytes_if_any(const std::filesystem::path& file) {
    if (!std::filesystem::exists(file)) return std::nullopt;
    return testing::read_file_bytes(file);
}

// The backup settings are a file beside the database: a settings update whose commit fails is
// answered as failed, and so it leaves the file as it was (or absent, as it was).
TEST(BackupSettingsUpdate, AnUpdateWhoseCommitFailsLeavesTheSettingsAsTheyWere) {
    for (const bool saved_before : {true, false}) {
        FrameDatabase db;
        db.insert_token("admin", "admin-secret", "read,admin");
        // Fails the commit of the update sent with the key "failing" alone: a deferred foreign
        // key that its idempotency record leaves dangling.
        db.conn->exec(R"(
            CREATE TABLE commit_breaker_parent (id INTEGER PRIMARY KEY);
            CREATE TABLE commit_breaker (
                parent INTEGER REFERENCES commit_breaker_parent (id) DEFERRABLE INITIALLY DEFERRED);
            CREATE TRIGGER break_the_commit AFTER INSERT ON idempotency_keys
            WHEN NEW.idempotency_key = 'failing'
            BEGIN INSERT INTO commit_breaker VALUES (1); END;)");
        auto update = [&](const std::string& key, const json& body) {
            Request req;
            req.method = "POST";
            req.state = db.state.get();
            req.headers = {{"Authorization", "Bearer admin-secret"}, {"Idempotency-Key", key}};
            req.json_body = body;
            return outcome([&] { update_backup_settings(req); });
        };
        const std::filesystem::path file = backup_settings_state_file_path(db.db_path);
        if (saved_before) {
            ASSERT_EQ(update("first", json{{"automatic_backups", "daily"}, {"run_at", "04:00"}}), "ok");
        }
        const std::optional<std::string> before = bytes_if_any(file);
        ASSERT_EQ(before.has_value(), saved_before);

        const std::string failed = update("failing", json{{"automatic_backups", "weekly"}, {"run_at", "05:00"}});
        EXPECT_TRUE(failed.starts_with("500 INTERNAL_ERROR: ")) << failed;
        EXPECT_EQ(bytes_if_any(file), before) << "saved before: " << saved_before;
        EXPECT_EQ(load_backup_settings_state_file(db.db_path).run_at, saved_before ? "04:00" : "03:00");
        EXPECT_EQ(db.count("SELECT COUNT(*) FROM idempotency_keys WHERE idempotency_key = 'failing'"), 0);
    }
}

}  // namespace
}  // namespace corvane
