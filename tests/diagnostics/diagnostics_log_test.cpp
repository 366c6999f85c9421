/*
 * Exercises the diagnostics log from its small text functions up to the file it writes. The plain
 * tests call masking, path naming and header reading directly. The fixture tests send contexts and
 * error bodies through record_server_error, then read the JSON lines back from disk. Since that
 * function returns nothing the tests look at, failures are observed through the warnings in the
 * fixture's ring buffer and through what the log folder holds. The rotation tests prepare files of
 * chosen sizes first, so that a single record tips the balance.
 */
#include "diagnostics/diagnostics_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "diagnostics/diagnostics_fixture.h"

namespace corvane::diagnostics {
namespace {

namespace fs = std::filesystem;
using testing::DiagnosticsLogTest;

constexpr const char* kInvoiceRoute = "/v1/books/{book_id}/invoices";

ResponseDiagnosticContext invoice_context(std::string path = "/v1/books/b-1/invoices") {
    // Passes no headers, so records made from this context have a null request id and idempotency
    // key.
    return build_response_diagnostic_context("POST", {}, kInvoiceRoute, path);
}

// The JSON error body as the service renders it.
std::string error_body(const std::string& code, const std::string& message) {
    // The ordered type keeps code ahead of message; dump() then escapes quotes, tabs and newlines,
    // so callers can pass raw text.
    nlohmann::ordered_json body;
    body["error"]["code"] = code;
    body["error"]["message"] = message;
    return body.dump();
}

uint64_t now_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

std::string repeat(std::string_view unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += unit;
    return out;
}

// --- masking -------------------------------------------------------------------------

TEST(DiagnosticsMaskToken, MasksEmailsPathsAndLongTokensOnly) {
    struct Case {
        std::string word;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"alice@example.com,", "<email>"},
        {"(bob.smith@mail.example.org)", "<email>"},
        {"mail@example.com.", "<email>"},
        {"@handle.name", "@handle.name"},          // '@' first
        {"user@.example.com", "user@.example.com"},  // '.' right after '@'
        {"user@localhost", "user@localhost"},        // no '.' after '@'
        {"first.last@host", "first.last@host"},      // the only '.' is before '@'
        {"/var/lib/corvane/books.db", "<path>"},
        {"(/Users/u/data/corvane.db)", "<path>"},
        {"\"/etc/passwd\";", "<path>"},
        {"./relative/file", "<path>"},
        {"../up/one", "<path>"},
        {"~/Documents", "<path>"},
        {"C:\\Users\\x", "<path>"},
        {"https://example.com/x?y=1", "<path>"},
        {"!/etc", "!/etc"},  // '!' is not stripped, so the core does not begin with '/'
        {"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", "<redacted>"},
        {"abcdefghijklmnopqrstuvw1", "<redacted>"},  // 24 bytes
        {"abcdefghijklmnopqrstuv1", "abcdefghijklmnopqrstuv1"},  // 23 bytes
        {"'abcdefghijklmnopqrstuvw1'", "<redacted>"},
        {"abcdefghijklmnopqrstuvwxyzabcdef", "abcdefghijklmnopqrstuvwxyzabcdef"},  // no digit
        {"123456789012345678901234567890", "123456789012345678901234567890"},      // no letter
        {"3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b", "3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b"},
        {"snake_case_identifier_with_digits_123", "snake_case_identifier_with_digits_123"},
        {"'quoted',", "'quoted',"},  // stripped punctuation comes back when nothing is masked
        {"()", "()"},
        {"  word\t", "word"},
        {"", ""},
        {" \t ", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mask_token(c.word), c.expected) << "word: [" << c.word << "]";
}

TEST(DiagnosticsRotatedLogPath, AppendsGenerationToFileName) {
    struct Case {
        fs::path path;
        int generation;
        fs::path expected;
    };
    // The number goes after the full name, extension included. A path that ends in a slash has no
    // file name, and the bytes ff fe are not valid UTF-8; both fall back to the standard log name
    // in the same folder.
    const std::vector<Case> cases = {
        {"/r/logs/error-diagnostics.jsonl", 1, "/r/logs/error-diagnostics.jsonl.1"},
        {"/r/logs/error-diagnostics.jsonl", 5, "/r/logs/error-diagnostics.jsonl.5"},
        {"other.log", 3, "other.log.3"},
        {"/r/logs/", 2, "/r/logs/error-diagnostics.jsonl.2"},
        {"/r/logs/\xff\xfe", 4, "/r/logs/error-diagnostics.jsonl.4"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rotated_log_path(c.path, c.generation), c.expected) << c.path;
}

// --- request facts -------------------------------------------------------------------

TEST(DiagnosticsHeaderString, TakesOnlyTrustedNonBlankHeaderText) {
    // Trimming comes before the check: the tabs around key-1 are at the edges and vanish, whereas
    // a control byte, DEL or a non-ASCII byte left in the text rejects the whole value. Nothing is
    // repaired or cut out.
    const HeaderList headers = {
        {"x-request-id", "  req-1  "},
        {"X-Request-Id", "second"},
        {"Blank", " \t "},
        {"Control", "req\x01id"},
        {"Delete", "req\x7f"},
        {"NonAscii", "caf\xc3\xa9"},
        {"Tabbed", "\tkey-1\t"},
    };
    struct Case {
        std::string name;
        std::optional<std::string> expected;
    };
    // For a repeated header the first entry counts, so "second" must never be returned. A blank
    // value gives the same result as an absent header.
    const std::vector<Case> cases = {
        {"X-Request-Id", "req-1"},  // case-insensitive, first of repeated, trimmed
        {"Blank", std::nullopt},      {"Control", std::nullopt}, {"Delete", std::nullopt},
        {"NonAscii", std::nullopt},   {"Tabbed", "key-1"},       {"Missing", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(diagnostic_header_string(headers, c.name), c.expected) << c.name;
}

TEST(DiagnosticsContext, TrimsRouteAndPathWithUnicodeSpaceAndReadsIdentifiers) {
    const HeaderList headers = {{"Idempotency-Key", " idem-7 "}, {"X-Request-Id", "   "}};
    // Route and path lose Unicode blanks as well as ASCII ones: here an em space in front, a
    // no-break space behind and a newline at the end of the path.
    const auto context = build_response_diagnostic_context(
        "PATCH", headers, "\u2003/v1/books/{book_id}\u00a0", " /v1/books/b-1\n");
    EXPECT_EQ(context.method, "PATCH");
    EXPECT_EQ(context.route, "/v1/books/{book_id}");
    EXPECT_EQ(context.path, "/v1/books/b-1");
    // Three blanks as the request id count as no id at all, not as an empty string.
    EXPECT_EQ(context.request_id, std::nullopt);
    EXPECT_EQ(context.idempotency_key, "idem-7");
}

// --- recording -----------------------------------------------------------------------

TEST_F(DiagnosticsLogTest, RecordHoldsEveryKeyInOrderAsOneCompactLine) {
    const HeaderList headers = {{"X-Request-Id", "  req-42 "}, {"Idempotency-Key", "idem-1"}};
    const auto context = build_response_diagnostic_context("POST", headers, kInvoiceRoute,
                                                            "/v1/books/b-1/invoices");
    // The clock is read on both sides of the call, so the timestamp can be checked against a range
    // without faking time. All three readings are in whole milliseconds.
    const uint64_t before = now_ms();
    record_server_error(db_path_, context, 500,
                        error_body("INTERNAL_ERROR",
                                   "database error: unable to open /var/lib/corvane/books.db"));
    const uint64_t after = now_ms();

    const std::string content = read_file(log_path_);
    ASSERT_FALSE(content.empty()) << "no line written; warnings: " << ::testing::PrintToString(warnings());
    // The newline closes the record, so the next append starts on a line of its own.
    ASSERT_EQ(content.back(), '\n');
    const auto record = only_record();
    // Parsing into the ordered type and dumping again reproduces the file byte for byte only if it
    // had no extra whitespace and its keys come back in the order written.
    EXPECT_EQ(record.dump() + "\n", content) << "line is not compact or keys were reordered";

    std::vector<std::string> keys;
    for (const auto& item : record.items()) keys.push_back(item.key());
    // The list fixes both the set of keys and their order; adding, renaming or moving a field in
    // the record has to be repeated here.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "schema_version", "event_id", "occurred_at_unix_ms", "status_code", "method",
                        "route", "path", "request_id", "idempotency_key", "error_code",
                        "error_message", "error_fingerprint", "app_version", "platform", "arch"}));

    const uint64_t occurred = record["occurred_at_unix_ms"].get<uint64_t>();
    EXPECT_GE(occurred, before);
    EXPECT_LE(occurred, after);
    // The id is the record's own timestamp in lowercase hexadecimal, so a time of 255 would give
    // diag-ff. Comparing with the logged value avoids guessing the exact millisecond.
    EXPECT_EQ(record["event_id"], fmt::format("diag-{:x}", occurred));
    EXPECT_EQ(record["schema_version"], 1);
    EXPECT_EQ(record["status_code"], 500);
    EXPECT_EQ(record["method"], "POST");
    EXPECT_EQ(record["route"], kInvoiceRoute);
    EXPECT_EQ(record["path"], "/v1/books/b-1/invoices");
    EXPECT_EQ(record["request_id"], "req-42");
    EXPECT_EQ(record["idempotency_key"], "idem-1");
    EXPECT_EQ(record["error_code"], "INTERNAL_ERROR");
    EXPECT_EQ(record["error_message"], "database error: unable to open <path>");
    // A fixed value, not one recomputed here: any change to what goes into the fingerprint, or to
    // how the parts are joined, shows up as a failure, because lines already logged would no
    // longer match new ones.
    EXPECT_EQ(record["error_fingerprint"],
              "002073fe2eabc27ff1a93aab5f69cbd75e4bf415f22d27f7b023444f1d2879be");
    // A literal that has to follow whenever the reported application version changes.
    EXPECT_EQ(record["app_version"], "1.1.0");
    EXPECT_EQ(record["platform"], "linux");
    EXPECT_EQ(record["arch"], CORVANE_ARCH);
    EXPECT_TRUE(warnings().empty()) << ::testing::PrintToString(warnings());
}

TEST_F(DiagnosticsLogTest, FingerprintIgnoresPathRequestIdAndMaskedParts) {
    const HeaderList first_headers = {{"X-Request-Id", "req-a"}};
    const HeaderList second_headers = {{"X-Request-Id", "req-b"}};
    // The first two calls differ in request id, path, file name and address, yet both messages
    // mask to "database error: <path> for <email>". Status, route and code agree, so the
    // fingerprints must agree too.
    record_server_error(db_path_,
                        build_response_diagnostic_context("POST", first_headers, kInvoiceRoute,
                                                          "/v1/books/b-1/invoices"),
                        500, error_body("INTERNAL_ERROR", "database error: /srv/a.db for ann@x.org"));
    record_server_error(db_path_,
                        build_response_diagnostic_context("POST", second_headers, kInvoiceRoute,
                                                          "/v1/books/b-2/invoices"),
                        500, error_body("INTERNAL_ERROR", "database error: /home/b.db for bo@y.net"));
    // These two change one fingerprint part each, first the code and then the status. They also
    // lack a request id, but the pair above shows that this plays no role.
    record_server_error(db_path_, invoice_context(), 500,
                        error_body("OTHER_ERROR", "database error: /srv/a.db for ann@x.org"));
    record_server_error(db_path_, invoice_context(), 503,
                        error_body("INTERNAL_ERROR", "database error: /srv/a.db for ann@x.org"));

    const auto lines = read_lines(log_path_);
    ASSERT_EQ(lines.size(), 4u);
    std::vector<std::string> prints;
    for (const auto& line : lines)
        prints.push_back(nlohmann::json::parse(line)["error_fingerprint"].get<std::string>());
    EXPECT_EQ(prints[0], prints[1]);
    EXPECT_EQ(prints[0], "30a1cd64f46448f02023d96a4dd5522a05d704c844e33b9d4555d5aabcdd858a");
    EXPECT_NE(prints[0], prints[2]) << "the error code must be part of the fingerprint";
    EXPECT_NE(prints[0], prints[3]) << "the status must be part of the fingerprint";
}

TEST_F(DiagnosticsLogTest, BodiesWithoutAReadableErrorRecordNullCodeAndMessage) {
    struct Case {
        std::string body;
        std::optional<std::string> code;
        std::optional<std::string> message;
    };
    // Only a body that is valid JSON from start to end is used: the one followed by "trailing"
    // gives nothing, although its first part is complete. Code and message are judged separately,
    // so a usable code survives beside a message that is an array, and the other way round. Values
    // that are not strings, or are blank, become null; the rest are trimmed.
    const std::vector<Case> cases = {
        {"upstream exploded", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"[1,2]", std::nullopt, std::nullopt},
        {R"({"error":"oops"})", std::nullopt, std::nullopt},
        {R"({"error":{}})", std::nullopt, std::nullopt},
        {R"({"error":{"code":"X","message":"m"}} trailing)", std::nullopt, std::nullopt},
        {R"({"error":{"code":42,"message":"  \t "}})", std::nullopt, std::nullopt},
        {R"({"error":{"code":"  INTERNAL_ERROR ","message":["no"]}})", "INTERNAL_ERROR", std::nullopt},
        {R"({"error":{"code":"","message":" boom "}})", std::nullopt, "boom"},
    };
    for (const auto& c : cases) record_server_error(db_path_, invoice_context(), 500, c.body);

    const auto lines = read_lines(log_path_);
    // An unreadable body must not cost the record: each call still adds a line, and the index
    // pairs it with its case.
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto record = nlohmann::json::parse(lines[i]);
        // Maps JSON null to an empty optional, so that null and an empty string cannot be taken
        // for each other.
        const auto as_optional = [](const nlohmann::json& value) {
            return value.is_null() ? std::nullopt : std::optional<std::string>(value.get<std::string>());
        };
        EXPECT_EQ(as_optional(record["error_code"]), cases[i].code) << cases[i].body;
        EXPECT_EQ(as_optional(record["error_message"]), cases[i].message) << cases[i].body;
    }
    // Status, route and two empty parts.
    EXPECT_EQ(nlohmann::json::parse(lines[0])["error_fingerprint"],
              "bf7049037c60f4d2343bf2b7605ae722dc3ee21d506629d6deadc9af4de54eb1");
}

TEST_F(DiagnosticsLogTest, MessageIsCollapsedMaskedAndCutAt240Characters) {
    struct Case {
        std::string raw;
        std::string expected;
    };
    // The three dots come on top of the 240 characters, so a cut message has 243, and one of
    // exactly 240 stays whole. The accented letter takes two bytes: 240 of them are 480 bytes and
    // must not be cut. The long runs of x contain no digit, which keeps them from being masked as
    // tokens before the cut can be seen.
    const std::vector<Case> cases = {
        {std::string(300, 'x'), std::string(240, 'x') + "..."},
        {std::string(240, 'x'), std::string(240, 'x')},
        // Counted in characters, not bytes: each of these is two bytes.
        {repeat("\u00e9", 300), repeat("\u00e9", 240) + "..."},
        {repeat("\u00e9", 240), repeat("\u00e9", 240)},
        {"  lots \t of\n\n space  ", "lots of space"},
        {"split\u3000by\u00a0unicode\u2028space", "split by unicode space"},
        {"contact ops@example.com about (/srv/x.db)", "contact <email> about <path>"},
    };
    for (const auto& c : cases)
        record_server_error(db_path_, invoice_context(), 500, error_body("INTERNAL_ERROR", c.raw));

    const auto lines = read_lines(log_path_);
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(nlohmann::json::parse(lines[i])["error_message"], cases[i].expected)
            << "raw: " << cases[i].raw;
}

TEST_F(DiagnosticsLogTest, StatusOutsideServerErrorsWritesNothing) {
    // 499 and 600 lie just outside the range on either side, so both ends of the check are
    // covered.
    for (int status : {200, 404, 409, 499, 600})
        record_server_error(db_path_, invoice_context(), status, error_body("X", "y"));
    EXPECT_FALSE(fs::exists(companion_)) << "nothing may be created for a non-5xx status";
}

TEST_F(DiagnosticsLogTest, UncreatableLogFolderWarnsAndWritesNothing) {
    fs::create_directories(companion_.parent_path());
    // A plain file in the place of the companion folder makes creating the logs folder below it
    // fail. The temporary stream closes at the end of the statement, so the file is complete
    // before the call. The parent has to be made first, as the fixture only computes the path.
    std::ofstream(companion_) << "a file where the folder should be";

    record_server_error(db_path_, invoice_context(), 500, error_body("INTERNAL_ERROR", "boom"));

    const auto logged = warnings();
    // The failure surfaces as exactly one warning and no exception, which would end the test here.
    ASSERT_EQ(logged.size(), 1u);
    // Only the beginning is compared, because the system's own error text follows the last colon.
    EXPECT_EQ(logged[0].rfind("warning failed to resolve diagnostic log path: "
                              "failed to create diagnostics directory " +
                                  (companion_ / "logs").string() + ": ",
                              0),
              0u)
        << logged[0];
}

// --- rotation ------------------------------------------------------------------------

class DiagnosticsRotationTest : public DiagnosticsLogTest {
protected:
    void SetUp() override {
        DiagnosticsLogTest::SetUp();
        fs::create_directories(log_path_.parent_path());
    }

    void fill_generations() {
        // Each file holds its own starting number, so after a shift its content tells where it
        // came from.
        for (int generation = 1; generation <= 5; ++generation)
            std::ofstream(rotated_log_path(log_path_, generation)) << "g" << generation;
    }

    void record_one() {
        // The input is the same each time, so the lines come out equally long; the exact-fit test
        // relies on this.
        record_server_error(db_path_, invoice_context(), 500, error_body("INTERNAL_ERROR", "boom"));
    }
};

TEST_F(DiagnosticsRotationTest, LineThatWouldPassTenMebibytesShiftsEveryGeneration) {
    fill_generations();
    // The limit is 10 * 1024 * 1024 = 10,485,760 bytes, so 60 are left. The fingerprint alone has
    // 64 characters, so no record fits and rotation must happen before the write.
    std::ofstream(log_path_, std::ios::binary) << std::string(10'485'700, 'z');

    record_one();

    // The shift has to start at the oldest end. Moving generation 1 first would overwrite g2, and
    // the contents would no longer be one step apart.
    EXPECT_EQ(read_file(rotated_log_path(log_path_, 5)), "g4") << "generation 5 must be dropped";
    EXPECT_EQ(read_file(rotated_log_path(log_path_, 4)), "g3");
    EXPECT_EQ(read_file(rotated_log_path(log_path_, 3)), "g2");
    EXPECT_EQ(read_file(rotated_log_path(log_path_, 2)), "g1");
    // The full live file becomes generation 1 at its old size, which shows that the new line was
    // not added before the move.
    EXPECT_EQ(fs::file_size(rotated_log_path(log_path_, 1)), 10'485'700u);
    EXPECT_FALSE(fs::exists(rotated_log_path(log_path_, 6)));
    EXPECT_EQ(only_record()["error_code"], "INTERNAL_ERROR") << "the new line starts a fresh file";
    EXPECT_TRUE(warnings().empty()) << ::testing::PrintToString(warnings());
}

TEST_F(DiagnosticsRotationTest, LineThatExactlyFillsTheLimitDoesNotRotate) {
    record_one();
    // The length of a line is measured, not assumed, so the test keeps working when fields are
    // added to the record.
    const auto line_bytes = fs::file_size(log_path_);
    // Grows the file to the limit minus one line. The padding is zero bytes, so from here on only
    // sizes are compared and the content is not parsed.
    fs::resize_file(log_path_, 10'485'760 - line_bytes);

    record_one();
    // Reaching the limit exactly is allowed; only a line that would go beyond it rotates, as the
    // third record shows.
    EXPECT_EQ(fs::file_size(log_path_), 10'485'760u);
    EXPECT_FALSE(fs::exists(rotated_log_path(log_path_, 1)));

    record_one();
    EXPECT_EQ(fs::file_size(rotated_log_path(log_path_, 1)), 10'485'760u);
    EXPECT_EQ(fs::file_size(log_path_), line_bytes);
}

TEST_F(DiagnosticsRotationTest, RotationFailureLosesTheLineAndKeepsTheLiveFile) {
    // A non-empty folder in the place of the oldest generation cannot be removed.
    fs::create_directories(rotated_log_path(log_path_, 5) / "stuck");
    // Leaves 10 bytes, too few for a record, so the call has to try a rotation.
    const std::string full(10'485'750, 'z');
    std::ofstream(log_path_, std::ios::binary) << full;

    record_one();

    // The file stays at its old size: when rotation fails the line is given up, so the log does
    // not grow past its limit.
    EXPECT_EQ(fs::file_size(log_path_), full.size()) << "the line must not be appended";
    // Clearing the oldest generation comes first, so a failure there leaves the live file under
    // its own name and nothing half shifted.
    EXPECT_FALSE(fs::exists(rotated_log_path(log_path_, 1)));
    const auto logged = warnings();
    ASSERT_EQ(logged.size(), 1u);
    // Two messages are chained: the outer one names the live log, the inner one the generation
    // that could not be removed. The system's reason follows and is left out of the comparison.
    const std::string expected_prefix =
        "warning failed to append server diagnostic record to " + log_path_.string() +
        ": failed to remove rotated diagnostics log " + rotated_log_path(log_path_, 5).string() + ": ";
    EXPECT_EQ(logged[0].rfind(expected_prefix, 0), 0u) << logged[0];
}

TEST_F(DiagnosticsLogTest, ConcurrentRecordsEachLandOnTheirOwnLine) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 40;
    std::vector<std::thread> threads;
    // The thread number is captured by value because the loop goes on changing t while earlier
    // threads are still running.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                record_server_error(db_path_, invoice_context(), 500,
                                    error_body("INTERNAL_ERROR", fmt::format("worker {} failure {}", t, i)));
        });
    // All writers must be finished before the file is read, or the count would depend on timing.
    for (auto& thread : threads) thread.join();

    const auto lines = read_lines(log_path_);
    // 8 threads with 40 records each give 320 lines. A lost write lowers the count, and these
    // short lines stay far below the rotation limit, so none can have moved to another file.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
    // Two writes mixed into each other would leave text that does not parse, even if the number of
    // newlines were right.
    for (const auto& line : lines) EXPECT_TRUE(nlohmann::json::accept(line)) << line;
}

}  // namespace
}  // namespace corvane::diagnostics
