// A good write among writes that are all turned away, seen from outside: the real binary,
// thirty-two keep-alive clients (as many as held a good entry's answer for the whole of such a
// flood) sending unbalanced entries, replays of a committed key and requests with a token the
// service does not know, and one balanced entry now and then.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/api_client.h"
#include "support/book_setup.h"

namespace corvane {
namespace {

using nlohmann::json;

// One keep-alive connection to the shared server, as a load generator keeps them: request after
// request with no connection set-up between them. A status of 0: the connection failed.
class KeptConnection {
public:
    KeptConnection() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(testing::shared_server().port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::close(std::exchange(fd_, -1));
    }
    ~KeptConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    KeptConnection(const KeptConnection&) = delete;
    KeptConnection& operator=(const KeptConnection&) = delete;

    int post(const std::string& target, const std::string& token, const std::string& key, const std::string& body) {
        const std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                                    "\r\nIdempotency-Key: " + key + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        if (fd_ < 0 || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return 0;
        std::string answer;
        char chunk[4096];
        for (;;) {
            const std::size_t head_end = answer.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                std::string head = answer.substr(0, head_end);
                for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                const std::size_t length_at = head.find("content-length: ");
                if (length_at == std::string::npos) return 0;
                const std::size_t length = std::stoul(head.substr(length_at + 16));
                if (answer.size() >= head_end + 4 + length) return std::stoi(answer.substr(9, 3));
            }
            const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
            if (got <= 0) return 0;
            answer.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    int fd_;
};
using testing::call;
using testing::call_json;
using testing::created_id;
using testing::owner;

TEST(SharedCommitE2E, ABalancedEntryAmongRefusedWritesIsAnsweredAndVisibleWithinASecond) {
    // Its own book and keys, whatever the shared server saw before.
    const std::string run = testing::fresh_idempotency_key();
    const std::string company = created_id(call_json("POST", "/v1/companies", owner(), {{"name", "Flood Co"}}));
    const std::string book = created_id(call_json(
        "POST", "/v1/books", owner(),
        {{"company_id", company}, {"code", "FLOOD-" + run}, {"name", "Flood"}, {"approval_level", "light"}}));
    const std::string base = "/v1/books/" + book;
    ASSERT_EQ(call_json("POST", base + "/policies", owner(),
                        {{"effective_from", "2024-01-01"}, {"functional_currency", "USD"}, {"presentation_currency", "USD"}})
                  .status,
              201);
    ASSERT_EQ(
        call_json("POST", base + "/fiscal-years", owner(), {{"start_date", "2024-01-01"}, {"end_date", "2024-12-31"}})
            .status,
        201);
    auto account = [&](const std::string& code, const std::string& name, const std::string& type,
                       const std::string& balance, const std::string& category) {
        return created_id(call_json("POST", base + "/accounts", owner(),
                                    {{"code", code},
                                     {"name", name},
                                     {"type", type},
                                     {"normal_balance", balance},
                                     {"report_category", category}}));
    };
    const std::string cash = account("1000", "Cash", "asset", "debit", "cash");
    const std::string equity = account("3000", "Owner Equity", "equity", "credit", "equity");
    auto entry = [&](const std::string& ref, const std::string& debit, const std::string& credit) {
        auto line = [](const std::string& id, const char* side, const std::string& amount) {
            return json{{"account_id", id}, {"source_currency", "USD"}, {"exchange_rate", "1"}, {side, amount}};
        };
        return json{{"transaction_date", "2024-02-01"},
                    {"posting_date", "2024-02-01"},
                    {"source_ref", ref},
                    {"source_type", "manual"},
                    {"description", "Flood"},
                    {"lines", {line(cash, "debit_source", debit), line(equity, "credit_source", credit)}}};
    };
    const std::string replayed = entry("replayed", "5.00", "5.00").dump();
    const std::string replayed_key = run + "-replayed";
    ASSERT_EQ(call("POST", base + "/entries", owner(), replayed, replayed_key).status, 201);
    const std::string unbalanced = entry("unbalanced", "10.00", "9.99").dump();

    // The flood ends when the test has its answers, or at the latest after half a minute.
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::atomic<int> unexpected{0};
    const auto flood_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<std::thread> flood;
    for (int t = 0; t < 32; ++t)
        flood.emplace_back([&, t] {
            KeptConnection connection;
            for (int i = t; !stop && std::chrono::steady_clock::now() < flood_deadline; ++i) {
                const std::string key = run + "-flood-" + std::to_string(t) + "-" + std::to_string(i);
                int status = 0;
                bool expected = false;
                switch (i % 3) {
                    case 0:
                        status = connection.post(base + "/entries", owner(), key, unbalanced);
                        expected = status == 400;
                        break;
                    case 1:
                        status = connection.post(base + "/entries", owner(), replayed_key, replayed);
                        expected = status == 201;
                        break;
                    default:
                        status = connection.post(base + "/entries", "not-a-token-of-this-service", key, unbalanced);
                        expected = status >= 400 && status < 500;
                }
                if (status == 0) {
                    ++unexpected;
                    return;
                }
                if (!expected) ++unexpected;
                ++answered;
            }
        });

    auto reader = testing::open_shared_database();
    auto entries_with_ref = [&](const std::string& ref) {
        return reader->query_int64("SELECT COUNT(*) FROM journal_entries WHERE book_id = '" + book +
                                   "' AND source_ref = '" + ref + "'");
    };
    for (int n = 0; n < 5; ++n) {
        // Under way: the clients have been answered a few times each since the last good entry.
        const int seen = answered;
        while (answered < seen + 64 && std::chrono::steady_clock::now() < flood_deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::string ref = "good-" + std::to_string(n);
        const auto sent = std::chrono::steady_clock::now();
        const testing::ClientResponse good = call("POST", base + "/entries", owner(), entry(ref, "7.00", "7.00").dump());
        const auto took = std::chrono::steady_clock::now() - sent;
        EXPECT_EQ(good.status, 201) << good.body;
        // The promise is a second, whatever the machine's load; a quiet machine answers in
        // milliseconds. A write held by the flood waited for all of it.
        EXPECT_LT(took, std::chrono::seconds(1)) << ref << " answered after "
                                                 << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                                 << " ms";
        EXPECT_FALSE(stop) << ref;
        EXPECT_LT(std::chrono::steady_clock::now(), flood_deadline) << ref << " was answered only once the flood ended";
        // On the disk by its answer: another program reading the file sees it.
        EXPECT_EQ(entries_with_ref(ref), 1)
            << ref;
    }
    stop = true;
    for (auto& client : flood) client.join();
    EXPECT_EQ(unexpected, 0);
    EXPECT_EQ(entries_with_ref("replayed"), 1);
    EXPECT_EQ(entries_with_ref("unbalanced"), 0);
}

}  // namespace
}  // namespace corvane
