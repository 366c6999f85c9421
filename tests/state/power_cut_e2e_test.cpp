// A 201 is a promise that survives a power cut: four writers post journal entries, sharing
// commits, to a service whose runtime folder is on a small ext4 file system, after a 1 MiB attachment
// registered from content_base64; right after the last acknowledged entry the file system
// is shut down without flushing its journal (what was not synced is gone, as after a loss
// of power), the service is killed, the file system checked and mounted again, and a new
// service finds every acknowledged entry and the attachment's bytes, in a sound file.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "db/sqlite.h"
#include "support/posting_service.h"
#include "support/small_file_system.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing::ClientResponse;
using testing::PostingService;
using testing::SmallFileSystem;

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PowerCutE2eTest, EveryAcknowledgedEntryAndAttachmentIsThereAfterThePowerComesBack) {
    SmallFileSystem disk(96);
    if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
    // At debug level the service logs each commit its writers share.
    PostingService service(disk.mount_point() + "/runtime", {{"SPDLOG_LEVEL", "debug"}});
    service.set_up_book();

    std::string bytes(1024 * 1024, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    const ClientResponse attached = service.call(
        "POST", service.book() + "/attachments",
        {{"content_base64", crypto::base64_encode(bytes)}, {"sha256", crypto::sha256_hex(bytes)}, {"name", "Scan.pdf"}});
    ASSERT_EQ(attached.status, 201) << attached.body;
    const std::string attachment_id = json::parse(attached.body)["id"];

    // The cut comes inside the writes: the writer that sees the 60th 201 cuts at once, while
    // the others still write. A 201 that arrives after it was synced before it, and counts.
    constexpr int kClients = 4;
    constexpr int kCutAfter = 60;
    std::mutex mutex;
    std::set<std::string> acknowledged;
    std::atomic<bool> cut{false};
    std::vector<std::thread> writers;
    for (int client = 0; client < kClients; ++client) {
        writers.emplace_back([&, client] {
            for (int n = client; n < 100000 && !cut; n += kClients) {
                const ClientResponse answer = service.post_entry(n);
                if (answer.status != 201) continue;
                std::lock_guard lock(mutex);
                acknowledged.insert(json::parse(answer.body)["id"].get<std::string>());
                if (acknowledged.size() == kCutAfter) {
                    ASSERT_TRUE(disk.cut_power());
                    cut = true;
                }
            }
        });
    }
    for (auto& writer : writers) writer.join();
    EXPECT_NE(service.server().output().find("writes shared one commit"), std::string::npos)
        << "the writers never shared a commit";
    service.kill();

    std::string problem;
    ASSERT_TRUE(disk.check_and_remount(problem)) << problem;
    service.start();
    {
        db::Connection conn(service.database_path(), db::Connection::Open::existing);
        EXPECT_EQ(conn.query_text("PRAGMA integrity_check").value_or(""), "ok");
    }
    std::set<std::string> missing;
    for (const std::string& id : acknowledged)
        if (service.call("GET", service.book() + "/entries/" + id).status != 200) missing.insert(id);
    EXPECT_TRUE(missing.empty()) << missing.size() << " of " << acknowledged.size() << " acknowledged entries lost";

    const ClientResponse attachment = service.call("GET", service.book() + "/attachments/" + attachment_id);
    ASSERT_EQ(attachment.status, 200) << attachment.body;
    std::string uri = json::parse(attachment.body)["uri"];
    ASSERT_TRUE(uri.starts_with("file://")) << uri;
    const std::string kept = file_bytes(uri.substr(7));
    EXPECT_EQ(kept.size(), bytes.size());
    EXPECT_TRUE(kept == bytes) << "the attachment's bytes differ after the cut";
    service.kill();
}

}  // namespace
}  // namespace corvane
