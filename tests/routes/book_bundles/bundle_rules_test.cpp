// The rules of bundles that need no server: names made of codes and uris, and what the
// import does to one row.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "error/api_error.h"
#include "routes/book_bundles/book_import.h"
#include "routes/book_bundles/bundle_evidence.h"
#include "routes/book_bundles/bundle_files.h"

namespace corvane {
namespace {

using nlohmann::json;

TEST(BundleNames, SafeFileComponentKeepsLettersAndDigits) {
    // Letters are lowercased and each run of other characters becomes one hyphen, with none left
    // at either end. The bytes of Ü and é are not kept, so "Über_Café" gives "ber-caf". When
    // nothing remains, the name falls back to "book".
    const std::pair<std::string, std::string> cases[] = {
        {"ACME Corp.", "acme-corp"}, {"FY24/Q1", "fy24-q1"}, {"Über_Café", "ber-caf"},
        {"___", "book"},             {"", "book"},           {"--a--b--", "a-b"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(safe_file_component(text), expected) << text;
}

TEST(BundleNames, EvidenceFileNameTakesTheCleanedExtension) {
    // What follows the last dot of the file name is reduced to its letters and lowercased: " J-P G
    // " becomes "jpg", and "scan.tar.gz" gives just "gz". If nothing is left, as with ".---", the
    // id stands without a dot. The leading dot of ".profile" starts no extension.
    const std::pair<std::string, std::string> cases[] = {
        {"file:///Users/me/Invoice%207.PDF", "abc.pdf"}, {"/data/scan.tar.gz", "abc.gz"},
        {"/data/notes", "abc"},                          {"/data/photo. J-P G ", "abc.jpg"},
        {"/data/archive.---", "abc"},                    {"", "abc"},
        {"/data/.profile", "abc"},
    };
    for (const auto& [uri, expected] : cases) EXPECT_EQ(bundle_attachment_export_name("abc", uri), expected) << uri;
}

TEST(BundleNames, OnlyPlainIdsNameFiles) {
    for (const char* id : {"", ".", "..", "a/b", "a\\b", "../x"}) EXPECT_FALSE(id_fits_file_name(id)) << id;
    // The explicit length 3 keeps the NUL byte inside the string; built from the bare literal, it
    // would end after "a".
    EXPECT_FALSE(id_fits_file_name(std::string("a\0b", 3)));
    EXPECT_TRUE(id_fits_file_name("0b1c2d3e-aaaa-4bbb-8ccc-0123456789ab"));
    // Two leading dots are harmless by themselves: ".." is refused as a whole name, and "../x"
    // holds a separator.
    EXPECT_TRUE(id_fits_file_name("..x"));
}

const std::string kOldBook = "00000000-0000-4000-8000-000000000001";
const std::string kOldEntry = "00000000-0000-4000-8000-000000000002";
const std::string kOldOther = "00000000-0000-4000-8000-000000000003";
// This must stay below the strings it uses, because objects at namespace scope in one file are
// initialized in the order they are defined. The short key "acc" shows that a mapped id need not
// look like a UUID.
const IdMap kMap = {{kOldBook, "new-book"}, {kOldEntry, "new-entry"}, {kOldOther, "new-other"}, {"acc", "new-acc"}};

// Gives the message of the ApiError, or an empty string when the row is accepted, so a row that
// wrongly passes fails the comparison with its expected message. Other exception types are not
// caught and fail the test.
std::string refusal_of(std::string_view table, const json& row) {
    try {
        remap_import_row(table, row, kMap, "new-book");
    } catch (const ApiError& error) {
        return error.message();
    }
    return "";
}

TEST(ImportRows, ReferencesFollowTheMap) {
    const json row = remap_import_row(
        "journal_entries",
        {{"id", kOldEntry}, {"book_id", nullptr}, {"reverses_entry_id", nullptr}, {"reversed_by_entry_id", kOldOther},
         {"source_ref", "invoice:" + kOldOther}, {"description", "copy of " + kOldEntry + ", see " + kOldBook}},
        kMap, "new-book");
    EXPECT_EQ(row["id"], "new-entry");
    // The row's book_id was null, so this value comes from the last argument and not from the map.
    // The null reverses_entry_id stays null, as that reference may be empty.
    EXPECT_EQ(row["book_id"], "new-book");
    EXPECT_EQ(row["reverses_entry_id"], nullptr);
    EXPECT_EQ(row["reversed_by_entry_id"], "new-other");
    // Ids are replaced inside longer text too: the "invoice:" prefix stays, and both ids in the
    // description change while the words around them are kept.
    EXPECT_EQ(row["source_ref"], "invoice:new-other");
    EXPECT_EQ(row["description"], "copy of new-entry, see new-book");

    const json approval = remap_import_row("approval_requests",
                                           {{"id", kOldOther}, {"target_id", kOldEntry + "," + kOldOther}}, kMap, "b");
    EXPECT_EQ(approval["target_id"], "new-entry,new-other");
    const json audit = remap_import_row("audit_log", {{"id", kOldOther}, {"entity_id", "gone"}}, kMap, "b");
    // An audit_log entity_id that the map does not know passes through unchanged, where a periods
    // row with an unknown fiscal_year_id is refused.
    EXPECT_EQ(audit["entity_id"], "gone");
}

TEST(ImportRows, JsonTextIsRewrittenCompactAndSorted) {
    const json row = remap_import_row(
        "customers",
        {{"id", kOldOther},
         {"default_dimensions_json", "[ {\"value_id\": \"acc\", \"dimension_id\": \"" + kOldEntry + "\"} ]"},
         {"default_ar_account_id", "acc"}},
        kMap, "b");
    // The field is parsed, its ids are mapped and it is written again, so the spaces go and
    // dimension_id moves ahead of value_id. Text that does not parse, such as "abc" below, is kept
    // as it was.
    EXPECT_EQ(row["default_dimensions_json"], "[{\"dimension_id\":\"new-entry\",\"value_id\":\"new-acc\"}]");
    EXPECT_EQ(row["default_ar_account_id"], "new-acc");
    const json kept = remap_import_row("close_runs", {{"id", kOldOther}, {"checklist_json", "abc"}}, kMap, "b");
    EXPECT_EQ(kept["checklist_json"], "abc");
}

TEST(ImportRows, BrokenReferencesAreRefused) {
    const std::string row = "periods row " + kOldOther + " ";
    // An empty string passes the type check and then fails the lookup, so its message differs from
    // that of the number 7, which is no string at all.
    EXPECT_EQ(refusal_of("periods", {{"id", kOldOther}, {"fiscal_year_id", ""}}),
              row + "fiscal_year_id names no row of the bundle");
    EXPECT_EQ(refusal_of("periods", {{"id", kOldOther}, {"fiscal_year_id", 7}}), row + "fiscal_year_id must be a string id");
    // Null is refused here, unlike in reverses_entry_id: this reference is required.
    EXPECT_EQ(refusal_of("approval_events", {{"id", kOldOther}, {"approval_id", nullptr}}),
              "approval_events row " + kOldOther + " approval_id must be a string id");
    EXPECT_EQ(refusal_of("close_runs", {{"id", kOldOther}, {"checklist_json", 3}}),
              "expected JSON text field to be a string");
    // An array has no id to quote, so the message names the table alone.
    EXPECT_EQ(refusal_of("accounts", json::array()), "accounts rows must be JSON objects");
}

TEST(ImportRows, AnAttachmentWithoutANameTakesItFromItsUri) {
    // A name of blanks counts as missing. The null source_uri is passed over and the last path
    // segment of uri, "report.pdf", becomes the name.
    const json named = remap_import_row(
        "attachments", {{"id", kOldOther}, {"name", " "}, {"source_uri", nullptr}, {"uri", "file:///x/report.pdf"}}, kMap, "b");
    EXPECT_EQ(named["name"], "report.pdf");
    const json kept =
        remap_import_row("attachments", {{"id", kOldOther}, {"name", "Mine"}, {"uri", "file:///x/report.pdf"}}, kMap, "b");
    EXPECT_EQ(kept["name"], "Mine");
}

}  // namespace
}  // namespace corvane
