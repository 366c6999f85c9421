/*
 * Builds the schema text for exporting a book bundle, previewing and running an import, and
 * writing a desktop view file. The export, preview and import answers share one counts shape
 * derived from kBookBundleTables, so the schemas follow that table list without edits here.
 * Preview and import also share the description of the source book. Every function returns fresh
 * text and keeps no state.
 */
#include "routes/discovery/bundle_schemas.h"

#include "routes/book_bundles/bundle_document.h"

namespace corvane::bundle_shapes {

using namespace schema_members;

namespace {

// Schema text of two lines, used wherever a number can be zero but not negative.
constexpr std::string_view kCount = "type: integer\nminimum: 0";
constexpr std::string_view kBundleFormat = "zip-archive, bundle-directory, legacy-json-file";

// "books" and one row count per table a bundle carries.
std::string bundle_counts() {
    // Each table name becomes a member of its own, so adding a table to kBookBundleTables changes
    // the export, preview and import answers at once.
    Members members{{"books", kCount}};
    for (std::string_view table : kBookBundleTables) members.emplace_back(std::string(table), kCount);
    return record(std::move(members));
}

std::string bundle_source_book() {
    return record({
        {"book_id", described(kNullableString, "The bundle book's id; null when it has none.")},
        {"code", kString},
        {"name", kString},
        {"status", described(kNullableString, "The bundle book's status as the bundle holds it; active when it has none.")},
    });
}

}  // namespace

// Only book_id is required. Since path wins when both are sent, directory matters only in requests
// without path.
std::string book_export_request() {
    return object({"book_id"},
                  {
                      {"book_id", kText},
                      {"path", path_text("The archive file, or an existing folder that receives it under a generated name.")},
                      {"directory", path_text("The folder that receives the archive under a generated name; read only without path.")},
                  });
}

std::string book_export_result() {
    // The second list holds members that may be absent, here only warnings. bundle_format allows
    // the single value zip-archive, while the preview accepts all three in kBundleFormat, and
    // evidence_path is typed as null with no other form.
    return record_with_optional({
        {"attachment_file_count", kCount},
        {"book_code", kString},
        {"book_id", kString},
        {"book_name", kString},
        {"bundle_file_path", kLocalPath},
        {"bundle_format", one_of("zip-archive")},
        {"bundle_version", kInteger},
        {"counts", bundle_counts()},
        {"evidence_path", "type: 'null'"},
        {"export_path", kLocalPath},
        {"exported_at", kDateTime},
        {"ok", kBoolean},
    }, {{"warnings", described("type: array\nitems:\n  type: string",
                               "Present only when evidence files the book registers are gone; one text per file names its "
                               "attachment, and the bundle holds every other file.")}});
}

// Nothing is required, so an empty object is a valid request: it stands for an empty payload under
// a generated name in the temporary folder.
std::string desktop_view_export_request() {
    return object({}, {
                          {"payload", described("type: object\nadditionalProperties: true", "The content of the file; an empty object when absent.")},
                          {"path", path_text("The file to write; when given, directory and file_stem are not read.")},
                          {"directory", path_text("The folder of a generated file name; the temporary folder when absent.")},
                          {"file_stem", described(kString, "The first part of a generated file name.")},
                      });
}

std::string desktop_view_export_result() {
    return record({
        {"bytes", kCount},
        {"directory", kLocalPath},
        {"export_path", kLocalPath},
        {"exported_at", kDateTime},
        {"file_name", kString},
        {"ok", kBoolean},
    });
}

// status is a described string and not a closed list because any letter case is accepted; one_of
// with "active, archived" would rule out "Active". The answers do use the closed list.
std::string import_book_request() {
    return object({"bundle_path"},
                  {
                      {"bundle_path", path_text("A local ZIP bundle, an unpacked bundle folder or a bare bundle.json.", PathRule::non_blank)},
                      {"target_code", described(kString, "The new book's code; by default the bundle's, or a free code derived from it.")},
                      {"target_name", described(kString, "The new book's name; by default the bundle book's name followed by (Imported).")},
                      {"status", described(kString, "active or archived, in any letter case; active by default.")},
                  });
}

// source tells what the bundle holds and target what the import would create. The source status
// stays an open, nullable string because it is reported as found, while the target status is one
// of two values.
std::string import_book_preview_result() {
    return record({
        {"bundle_format", one_of(kBundleFormat)},
        {"bundle_path", kLocalPath},
        {"bundle_version", kInteger},
        {"counts", bundle_counts()},
        {"importable", kBoolean},
        {"includes_evidence", kBoolean},
        {"source", bundle_source_book()},
        {"target", record({
                       {"auto_generated_code", kBoolean},
                       {"code", kString},
                       {"name", kString},
                       {"requested_code_conflict", kBoolean},
                       {"status", one_of("active, archived")},
                   })},
        {"validation_error",
         described(kNullableString, "Why the import would refuse the bundle's journal; null when it would not.")},
        {"warnings", array_of(kString)},
    });
}

// The book members are gathered in a list first, so that the loop can add ten more that share one
// nullable schema.
std::string import_book_result() {
    Members book{
        {"id", kString},
        {"company_id", kString},
        {"code", kString},
        {"name", kString},
        {"status", one_of("active, archived")},
        {"created_at", kDateTime},
        {"updated_at", kDateTime},
    };
    // These ten are always listed in the answer's shape; a value the bundle lacks appears as null.
    for (const char* key : {"legal_name", "tax_id", "email", "phone", "address_line1", "address_line2", "city", "region",
                            "postal_code", "country"})
        book.emplace_back(key, described(kNullableString, "The bundle book's value; null when missing."));
    // The whole evidence object may be null. When it is present, evidence_path can still be null,
    // which goes with a count of 0: import_book_bundle_evidence gives a path only after at least
    // one file was imported.
    return record({
        {"book", record(std::move(book))},
        {"bundle_path", kLocalPath},
        {"counts", bundle_counts()},
        {"evidence", or_null(record({{"evidence_path", kNullableLocalPath}, {"imported_attachment_files", kCount}}))},
        {"imported_at", kDateTime},
        {"ok", kBoolean},
        {"source", bundle_source_book()},
    });
}

}  // namespace corvane::bundle_shapes
