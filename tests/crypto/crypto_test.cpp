/*
 * Checks hashing, id generation, random bytes and Base64 against published vectors, fixed shapes
 * and round trips. The id tests gather everything they make into sets, so a repeated id shows up
 * as a set that is too small. The Base64 tests run the standard and the unpadded URL alphabet side
 * by side, and expect decoders to throw DecodeError on text the encoders would not produce.
 */
#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <set>
#include <thread>

namespace corvane::crypto {
namespace {

TEST(CryptoTest, Sha256HexMatchesKnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The explicit length keeps the zero byte. Built from the bare literal the string would be
    // empty and have the first digest.
    EXPECT_EQ(sha256_hex(std::string("\0", 1)), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
}

TEST(CryptoTest, UuidV4IsLowerCaseHyphenatedVersionFourAndFresh) {
    // The fixed 4 is the version digit, and 8, 9, a or b carries the variant bits.
    const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto id = uuid_v4();
        EXPECT_TRUE(std::regex_match(id, shape)) << id;
        seen.insert(id);
    }
    const std::vector<std::string> batch = uuid_v4s(200);
    ASSERT_EQ(batch.size(), 200u);
    for (const std::string& id : batch) {
        EXPECT_TRUE(std::regex_match(id, shape)) << id;
        seen.insert(id);
    }
    const std::vector<std::string> ascending = ascending_uuid_v4s(200);
    ASSERT_EQ(ascending.size(), 200u);
    for (const std::string& id : ascending) {
        EXPECT_TRUE(std::regex_match(id, shape)) << id;
        seen.insert(id);
    }
    EXPECT_TRUE(std::is_sorted(ascending.begin(), ascending.end()));
    // A batch lies in one stretch among all other ids: two batches do not interleave.
    const std::vector<std::string> next = ascending_uuid_v4s(200);
    for (const std::string& id : next) {
        EXPECT_TRUE(std::regex_match(id, shape)) << id;
        seen.insert(id);
    }
    EXPECT_TRUE(std::is_sorted(next.begin(), next.end()));
    // Either batch may come first, as only the order inside a batch is fixed.
    EXPECT_TRUE(next.back() < ascending.front() || ascending.back() < next.front());
    // 200 single ids, 200 from the plain batch and 200 from each ascending batch, with no repeat.
    EXPECT_EQ(seen.size(), 800u);
    EXPECT_TRUE(uuid_v4s(0).empty());
    EXPECT_TRUE(ascending_uuid_v4s(0).empty());
}

// Ids come from per-thread stores of random bytes: threads, small batches and a forked
// child must each get their own.
TEST(CryptoTest, UuidV4NeverRepeatsAcrossThreadsBatchesOrAFork) {
    // Sized before the threads start, so the references they capture stay valid. Each thread fills
    // only its own vector, which needs no lock, and the vectors are read after the joins.
    std::vector<std::vector<std::string>> made(4);
    {
        std::vector<std::thread> threads;
        for (auto& ids : made)
            threads.emplace_back([&ids] {
                for (int i = 0; i < 100; ++i) ids.push_back(uuid_v4());
                for (const std::string& id : uuid_v4s(5)) ids.push_back(id);
            });
        for (auto& thread : threads) thread.join();
    }
    std::set<std::string> seen;
    for (const auto& ids : made) seen.insert(ids.begin(), ids.end());
    // Each of the four threads makes 100 single ids and a batch of 5, 420 in all.
    EXPECT_EQ(seen.size(), 4u * 105u);

    uuid_v4();  // this thread's store now holds bytes a child would inherit
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string id = uuid_v4();
        const ssize_t written = write(pipe_ends[1], id.data(), id.size());
        // _exit skips the exit handlers and stream buffers inherited from the test process, so the
        // child reports nothing of its own.
        _exit(written == static_cast<ssize_t>(id.size()) ? 0 : 1);
    }
    // With the parent's write end closed, the read below gets end of file instead of waiting
    // forever if the child ends without writing.
    close(pipe_ends[1]);
    std::string child_id(36, '\0');
    EXPECT_EQ(read(pipe_ends[0], child_id.data(), child_id.size()), 36);
    close(pipe_ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_NE(child_id, uuid_v4()) << "the child took the parent's next id";
}

TEST(CryptoTest, RandomBytesHaveTheAskedLength) {
    EXPECT_EQ(random_bytes(0), "");
    auto a = random_bytes(32);
    auto b = random_bytes(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
}

TEST(CryptoTest, Base64EncodesTheStandardVectorsInBothAlphabets) {
    struct Case {
        std::string bytes;
        std::string standard;
        std::string url_nopad;
    };
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xfb\xff", "+/8=", "-_8"},
        {std::string("\x00\x00\x00", 3), "AAAA", "AAAA"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes), c.standard);
        EXPECT_EQ(base64_url_nopad_encode(c.bytes), c.url_nopad);
        EXPECT_EQ(base64_decode(c.standard), c.bytes) << c.standard;
        EXPECT_EQ(base64_url_nopad_decode(c.url_nopad), c.bytes) << c.url_nopad;
    }
}

TEST(CryptoTest, Base64RoundTripsEveryByteValue) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    // The lengths run 0, 37, 74 up to 222. Divided by 3 they leave 0, 1 and 2 in turn, so each
    // form of padding is met.
    for (size_t length = 0; length <= all.size(); length += 37) {
        auto bytes = all.substr(all.size() - length);
        EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
        EXPECT_EQ(base64_url_nopad_decode(base64_url_nopad_encode(bytes)), bytes);
    }
}

TEST(CryptoTest, Base64DecodersRefuseMalformedText) {
    const char* bad_url_nopad[] = {
        "Zg==",   // padding
        "Z",      // a lone symbol cannot hold a byte
        "Zh",     // leftover bits not zero
        "+/8",    // standard alphabet
        "Zm 9v",  // white space
        "Zm9v\n",
    };
    // For Zh, the symbols 25 and 33 give the bits 011001 100001: the first eight are the letter f
    // and the remaining 0001 is not zero. Accepting it would give one byte two spellings, Zg and
    // Zh.
    for (const char* text : bad_url_nopad) {
        EXPECT_THROW(base64_url_nopad_decode(text), DecodeError) << text;
    }
    const char* bad_standard[] = {
        "Zg",        // padding missing
        "Zg=",       // length
        "Z===",      // too much padding
        "Zg==Zm8=",  // padding inside
        "-_8=",      // URL alphabet
        "Zh==",      // leftover bits not zero
        "====",
    };
    for (const char* text : bad_standard) {
        EXPECT_THROW(base64_decode(text), DecodeError) << text;
    }
}

}  // namespace
}  // namespace corvane::crypto
