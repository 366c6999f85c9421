/*
 * Tests how attachment uris, names and MIME types become paths and extensions, and how files are
 * then found, copied, digested and removed on a real file system. The first tests work on text
 * alone. The EvidenceFolder ones share a temporary tree with an evidence, an imports and an
 * outside folder, and plant links, a pipe and a hard link to show which paths are refused. Refused
 * calls go through refusal(), which turns an ApiError into one line, so that status, code and
 * message are compared together.
 */
#include "routes/native_v1/attachments/attachment_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "crypto/crypto.h"
#include "error/api_error.h"
#include "state/runtime_dirs.h"
#include "state/test_env.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* kBook = "0f6c2d1e-9a4b-4c3d-8e2f-1a2b3c4d5e6f";

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// next call reads it. The parent folder must exist already.
void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A folder as the service holds one, made when missing.
HeldFolder held(const fs::path& path) { return HeldFolder::open_path(path, true); }

// The file `path` in its folder, as the service reaches a managed file.
ManagedFile managed_file(const fs::path& path) { return ManagedFile{held(path.parent_path()), path.filename().string()}; }

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// "ok", or the refusal as "status CODE: message [at field]".
template <typename Call>
std::string refusal(Call&& call) {
    try {
        call();
    } catch (const ApiError& e) {
        std::string text = std::to_string(e.status()) + " " + e.text();
        if (e.details()) text += " at " + e.details()->at(0).field_path;
        return text;
    }
    return "ok";
}

TEST(AttachmentFiles, PathsFromUris) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"file:///tmp/a%20b.pdf", "/tmp/a b.pdf"},
        {"file://localhost/tmp/x.pdf", "/tmp/x.pdf"},
        {"file://server/share/x.pdf", "server/share/x.pdf"},
        {"  /Users/me/scan.png ", "/Users/me/scan.png"},
        {"https://example.com/a.pdf", "https://example.com/a.pdf"},
        {"file:///tmp/q.pdf?x=1#top", "/tmp/q.pdf"},
        // A NUL byte names no file: the text is then taken as it stands.
        {"file:///tmp/a%00b", "/tmp/a%00b"},
        {"file://", std::nullopt},
        {"file://localhost", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& [uri, expected] : cases) {
        std::optional<fs::path> path = attachment_file_path_from_uri(uri);
        // A mismatch ends the test here, so path is only dereferenced below when it holds a value.
        ASSERT_EQ(path.has_value(), expected.has_value()) << uri;
        if (expected) {
            EXPECT_EQ(path->string(), *expected) << uri;
        }
    }
}

TEST(AttachmentFiles, DisplayNames) {
    // Both kinds of slash separate folders, and a trailing one is ignored. Control characters are
    // dropped, including DEL and the two-byte \xc2\x85, while other UTF-8 text such as the
    // accented letter in the last row stays.
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\Users\\ann\\Scan 7.PDF", "Scan 7.PDF"},
        {"reports/", "reports"},
        {"a/b\\c.txt", "c.txt"},
        {"  tab\there\x7f.txt ", "tabhere.txt"},
        {"ctl\xc2\x85name", "ctlname"},
        {"caf\xc3\xa9.pdf", "caf\xc3\xa9.pdf"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(normalized_attachment_name(text), expected) << text;
    // Nothing is left of these once spaces, control characters and slashes are gone, so they are
    // refused, not returned as an empty name.
    for (const char* text : {"", " \x01\x02 ", " / \x01/ "})
        EXPECT_EQ(refusal([&] { normalized_attachment_name(text); }), "400 VALIDATION_FAILED: name is required at name")
            << text;
}

TEST(AttachmentFiles, Extensions) {
    // The extension is lower-cased and keeps only letters and digits, so TaR-Gz gives targz and @@
    // gives none. A leading dot, as in .profile, starts no extension, and a dot in a folder's name
    // does not count.
    const std::pair<const char*, std::optional<std::string>> of_names[] = {
        {"Scan.PDF", "pdf"}, {"archive.TaR-Gz", "targz"}, {".profile", std::nullopt},
        {"noext", std::nullopt}, {"odd.@@", std::nullopt}, {"/dir.d/file", std::nullopt},
    };
    for (const auto& [name, expected] : of_names) EXPECT_EQ(attachment_extension_of(name), expected) << name;

    // Case and outer spaces do not matter, but the type that carries a charset parameter gives no
    // extension.
    const std::pair<const char*, std::optional<std::string>> of_mimes[] = {
        {" IMAGE/JPEG ", "jpg"}, {"image/svg+xml", "svg"}, {"text/plain; charset=utf-8", std::nullopt},
        {"application/octet-stream", std::nullopt},
    };
    for (const auto& [mime, expected] : of_mimes) EXPECT_EQ(attachment_extension_from_mime(mime), expected) << mime;
}

class EvidenceFolder : public ::testing::Test {
protected:
    EvidenceFolder() {
        fs::create_directories(evidence / kBook);
        fs::create_directories(imports);
        fs::create_directories(outside);
    }
    // The managed path as text, "none" without one.
    std::string managed(const std::string& uri, const std::string& book = kBook, const std::string& id = kId) {
        std::optional<fs::path> path = managed_evidence_path(held(evidence), book, id, uri);
        return path ? path->string() : "none";
    }
    static constexpr const char* kId = "7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";

    // Declared first because the paths below are built from it, and members are initialised in
    // declaration order.
    TempDir dir;
    fs::path evidence = dir.path() / "evidence";
    fs::path imports = dir.path() / "imports";
    fs::path outside = dir.path() / "outside";
};

// A managed file is found by its book and name in this installation's evidence folder,
// wherever the uri's folders pointed when it was written.
TEST_F(EvidenceFolder, OnlyTheAttachmentsOwnFileInItsBooksFolderIsManaged) {
    const std::string file = std::string(kId) + ".pdf";
    const fs::path own = evidence / kBook / file;
    write_file(own, "x");
    EXPECT_EQ(managed("file://" + own.string()), own.string());
    EXPECT_EQ(managed(own.string()), own.string()) << "a plain path counts the same";
    EXPECT_EQ(managed("file:///old/machine/corvane/evidence/" + std::string(kBook) + "/" + file), own.string())
        << "a moved installation keeps its evidence";
    EXPECT_EQ(managed("file://" + (evidence / kBook / (std::string(kId) + ".png")).string()), "none")
        << "an absent file is not there to read or remove";
    // This call is given no folder and goes by the text alone: the file does not exist, and a name
    // that is just the id, without an extension, is accepted.
    EXPECT_EQ(managed_evidence_name(kBook, kId, "file:///gone/" + std::string(kBook) + "/" + kId), std::string(kId));

    // A link inside the folder is never followed; names of other attachments, folders or
    // books are not this attachment's.
    write_file(outside / "secret.txt", "s");
    // The name has the right id and lies in the right folder, so being a link is the only reason
    // to refuse it.
    const std::string linked = std::string(kId) + ".txt";
    fs::create_symlink(outside / "secret.txt", evidence / kBook / linked);
    // Differs from kBook in its first digit and holds a file of the same name, so a match on the
    // file name alone would wrongly accept it.
    const std::string other_book = "1f6c2d1e-9a4b-4c3d-8e2f-1a2b3c4d5e6f";
    fs::create_directories(evidence / other_book);
    write_file(evidence / other_book / file, "y");
    // The list also tries a path that climbs out with .., the book folder itself, and the id with
    // an x before or after it: the id followed by x.pdf must not pass as the id with an extension.
    for (const std::string& uri :
         {"file://" + (outside / "secret.txt").string(), "file://" + (evidence / kBook / ".." / ".." / "outside" /
                                                                      "secret.txt").string(),
          "file://" + (evidence / kBook / linked).string(), "file://" + (evidence / other_book / file).string(),
          "file://" + (evidence / kBook).string(), "file://" + (evidence / kBook / ("x" + file)).string(),
          "file://" + (evidence / kBook / (std::string(kId) + "x.pdf")).string(),
          std::string("https://example.com/a.pdf"), std::string("")})
        EXPECT_EQ(managed(uri), "none") << uri;
    EXPECT_EQ(managed("file://" + own.string(), "b1"), "none") << "a book id that is no UUID names no folder";
    EXPECT_EQ(managed("file://" + (evidence / "b1" / file).string(), "b1"), "none");

    remove_managed_evidence(held(evidence), kBook, linked);
    EXPECT_TRUE(fs::exists(outside / "secret.txt")) << "a link goes as a link";
    remove_managed_evidence(held(evidence), kBook, file);
    EXPECT_FALSE(fs::exists(own));
    EXPECT_NO_THROW(remove_managed_evidence(held(evidence), kBook, file)) << "a missing file is fine";
}

TEST_F(EvidenceFolder, TheBookFolderNeedsAUuid) {
    EXPECT_EQ(book_evidence_folder(evidence, kBook).string(), (evidence / kBook).string());
    // The third text is one digit short of a UUID. The last has the right length but a slash for
    // the first hyphen, which would name a folder inside a folder.
    for (const char* book : {"b1", "../../etc", "0f6c2d1e-9a4b-4c3d-8e2f-1a2b3c4d5e6", "0f6c2d1e/9a4b-4c3d-8e2f-1a2b3c4d5e6f"})
        EXPECT_EQ(refusal([&] { prepare_managed_attachment_destination(held(evidence), book, "id", "pdf"); }),
                  "500 INTERNAL_ERROR: book id cannot name an evidence folder")
            << book;
    // Neither fresh nor its book folder exists yet: held() makes the first, the call under test
    // the second. Without an extension the file name is the bare id.
    EXPECT_EQ(prepare_managed_attachment_destination(held(dir.path() / "fresh"), kBook, "id", std::nullopt).path().string(),
              (dir.path() / "fresh" / kBook / "id").string());
    EXPECT_TRUE(fs::is_directory(dir.path() / "fresh" / kBook));
}

TEST_F(EvidenceFolder, ImportSourcesAreRegularFilesUnderARoot) {
    write_file(imports / "scan.pdf", "scan bytes");
    write_file(outside / "secret.txt", "secret");
    fs::create_directories(imports / "folder");
    fs::create_symlink(imports / "scan.pdf", imports / "link.pdf");
    fs::create_symlink(outside, imports / "escape");
    // Opening a pipe for reading normally waits for a writer, so a blocking open would hang the
    // test instead of failing it.
    ASSERT_EQ(::mkfifo((imports / "pipe").c_str(), 0600), 0);
    const std::vector<HeldFolder> roots{held(imports)};
    // A root that holds the live database, as one named by CORVANE_IMPORT_ROOTS may.
    const fs::path live = imports / "runtime" / "corvane.db";
    fs::create_directories(live.parent_path());
    write_file(live, "database");
    write_file(live.string() + "-wal", "log");
    // A second name for the same file: comparing paths would miss it, so the refusal has to go by
    // the file's identity.
    fs::create_hard_link(live, imports / "copy.db");

    auto open = [&](const fs::path& path) {
        return refusal([&] { ImportSource::open(path, "sent:" + path.filename().string(), roots, live); });
    };
    EXPECT_EQ(open(imports / "scan.pdf"), "ok");
    EXPECT_EQ(open(imports / "folder" / ".." / "scan.pdf"), "ok");
    // link.pdf points to a regular file inside the root and is still refused, since the last part
    // of the path may not be a link.
    for (const fs::path& path : {imports / "link.pdf", imports / "folder", imports / "pipe"})
        EXPECT_EQ(open(path), "400 VALIDATION_FAILED: uri must reference a file at uri") << path.string();
    // Never opened: closing it would drop the locks the service's connections hold on it.
    for (const fs::path& path : {live, fs::path(live.string() + "-wal"), imports / "copy.db"})
        EXPECT_EQ(open(path), "400 VALIDATION_FAILED: uri must not name the live database at uri") << path.string();
    // Outside every root, missing, or reached through a linked folder: one answer, the
    // text as sent, nothing about the disk.
    for (const fs::path& path : {outside / "secret.txt", imports / "missing.pdf", imports / "escape" / "secret.txt",
                                 imports / ".." / "outside" / "secret.txt", fs::path("/etc/passwd"), imports})
        EXPECT_EQ(open(path), "404 ATTACHMENT_SOURCE_NOT_FOUND: attachment source file not found: sent:" +
                                  path.filename().string())
            << path.string();

    const fs::path copy = dir.path() / "copy.pdf";
    ImportSource::open(imports / "scan.pdf", "x", roots, live).copy_to(managed_file(copy));
    EXPECT_EQ(read_file(copy), "scan bytes");
    const ManagedFileDigest digest = digest_managed_file(managed_file(copy));
    EXPECT_EQ(digest.size, 10);
    EXPECT_EQ(digest.sha256, crypto::sha256_hex("scan bytes"));
}

TEST_F(EvidenceFolder, ADestinationThatIsALinkIsNeverWrittenThrough) {
    write_file(outside / "target.txt", "keep");
    fs::create_symlink(outside / "target.txt", evidence / kBook / "planted.pdf");
    // Only the first 45 characters are compared; the rest of the message is left open.
    EXPECT_EQ(refusal([&] { write_managed_file(managed_file(evidence / kBook / "planted.pdf"), "new"); }).substr(0, 45),
              "500 INTERNAL_ERROR: failed to write managed a");
    EXPECT_EQ(read_file(outside / "target.txt"), "keep");
}

TEST(ImportRoots, TheImportsFolderThenTheAbsoluteFoldersOfTheSetting) {
    TempDir dir;
    ScopedEnv env;
    // The setting is split at colons. Its empty second part and relative/dir are left out, so two
    // of the four parts remain.
    env.set("CORVANE_RUNTIME_DIR", dir.path().string())
        .set("CORVANE_IMPORT_ROOTS", "/srv/scans::relative/dir:/mnt/inbox");
    const fs::path db = dir.path() / "data" / "corvane.db";
    auto roots = [&] {
        std::vector<std::string> texts;
        for (const fs::path& root : resolve_import_roots_for(db)) texts.push_back(root.string());
        return texts;
    };
    EXPECT_EQ(roots(), (std::vector<std::string>{(dir.path() / "imports").string(), "/srv/scans", "/mnt/inbox"}));
    // The setting is read anew on each call: the same lambda now returns the imports folder alone.
    env.unset("CORVANE_IMPORT_ROOTS");
    EXPECT_EQ(roots(), (std::vector<std::string>{(dir.path() / "imports").string()}));
}

}  // namespace
}  // namespace corvane
