/*
 * Creates, patches and merges customers and vendors, and completes document payloads with a
 * party's defaults. Create and patch gather every written column in a PartyFields, checking as
 * they go, then write the row and an audit entry; bind_party_fields keeps the column order common
 * to both statements. Merge moves all references from the source party to the survivor, records
 * both sides in the audit log and deletes the source last. No routine here opens a transaction:
 * each makes several writes on the connection it is given, so the caller must supply one that
 * commits or rolls back as a whole.
 */
#include "routes/native_v1/customers_vendors/counterparty_service.h"

#include <array>
#include <optional>
#include <string>

#include "crypto/crypto.h"
#include "error/api_error.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/books/book_records.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/chart_of_accounts/account_service.h"
#include "routes/native_v1/chart_of_accounts/dimension_links.h"
#include "routes/native_v1/journal/document_numbering.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "text/unicode.h"

namespace corvane {

using nlohmann::json;

namespace {

// The free-text fields, in column order. default_currency is upper-cased.
constexpr std::array<std::string_view, 10> kTextFields{"email",         "tax_id",        "payment_terms", "default_currency",
                                                       "address_line1", "address_line2", "city",          "region",
                                                       "postal_code",   "country"};
// The same word serves as payload key, JSON member and column name, for both kinds.
constexpr std::string_view kUnappliedField = "default_unapplied_account_id";
// Payload key and JSON member only; the column behind it is default_dimensions_json, which holds
// the links as text.
constexpr std::string_view kDimensionsField = "default_dimensions";

// Every column a create or a patch writes, but the identity and the timestamps.
struct PartyFields {
    std::string code;
    std::string name;
    // Matched to kTextFields by position: texts[3] is default_currency. The SQL of insert_party
    // and update_party lists these columns in the same order, so a change to one needs the same
    // change in the others.
    std::array<std::optional<std::string>, kTextFields.size()> texts;
    // An empty optional here, or in the texts above, is stored as NULL and shown as null.
    std::optional<std::string> control_account_id;
    std::optional<std::string> unapplied_account_id;
    // Unlike the optionals, this has a text even when there are no links: "[]".
    std::string dimensions_text;
    std::string status;
};

// Lets a patch tell a field that was sent from one to be kept. What counts as present is decided
// by payload_field; fill_absent_key asks the JSON object directly instead.
bool has_key(const json& payload, std::string_view key) { return payload_field(payload, key) != nullptr; }

std::optional<std::string> read_text_field(const json& payload, std::string_view key) {
    std::optional<std::string> text = optional_string(payload, key);
    if (text && key == "default_currency") text = uppercase_code(*text);
    return text;
}

// The type comes from the descriptor: a customer's control account is resolved as an asset and its
// unapplied account as a liability, a vendor's the other way round.
std::optional<std::string> read_account_field(db::Connection& conn, std::string_view book_id, const json& payload,
                                              std::string_view field, std::string_view type) {
    return resolve_optional_typed_account_reference(conn, book_id, optional_string(payload, field), field, type);
}

// The "active" default matters on create only; a patch calls this just when the payload has a
// status, and otherwise keeps the stored one.
std::string read_status(const json& payload) {
    return optional_status(payload, "status", {"active", "inactive", "archived"}, "active");
}

std::optional<std::string> stored_text(const json& record, std::string_view key) {
    auto it = record.find(std::string(key));
    return it == record.end() ? std::nullopt : nullable_json_text(&*it);
}

// Only the table name, taken from the descriptor, is spliced into the text. Values must go in as
// parameters.
std::string sql_for(const CounterpartyKind& kind, std::string_view before_table, std::string_view after_table) {
    return std::string(before_table) + std::string(kind.table) + std::string(after_table);
}

// Binds the written columns in insert and update order, from parameter `first` on;
// returns the next free parameter.
int bind_party_fields(db::Statement& statement, int first, const PartyFields& fields) {
    // Sixteen values are bound: code, name, ten texts, two accounts, the links and the status.
    // From 3 the next free parameter is 19, from 1 it is 17, and the callers place the timestamps
    // there.
    int index = first;
    statement.bind(index++, fields.code);
    statement.bind(index++, fields.name);
    for (const auto& text : fields.texts) statement.bind(index++, text);
    statement.bind(index++, fields.control_account_id);
    statement.bind(index++, fields.unapplied_account_id);
    statement.bind(index++, fields.dimensions_text);
    statement.bind(index++, fields.status);
    return index;
}

void insert_party(db::Connection& conn, const CounterpartyKind& kind, const std::string& id, std::string_view book_id,
                  const PartyFields& fields, const std::string& now) {
    // The column list follows the binding order exactly: id and book first, then the sixteen of
    // bind_party_fields, then the two timestamps as ?19 and ?20.
    const std::string sql = sql_for(kind, "INSERT INTO ", " (id, book_id, code, name, email, tax_id, payment_terms, "
                                                          "default_currency, address_line1, address_line2, city, region, "
                                                          "postal_code, country, ") +
                            std::string(kind.control_field) +
                            ", default_unapplied_account_id, default_dimensions_json, status, created_at, updated_at) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
                            "?19, ?20)";
    try {
        db::Statement& insert = conn.cached(sql);
        insert.bind(1, id).bind(2, book_id);
        const int next = bind_party_fields(insert, 3, fields);
        insert.bind(next, now).bind(next + 1, now);
        insert.run();
    } catch (const db::DbError& e) {
        // A constraint that fails here comes out as an internal error, not a 409, so code and name
        // conflicts have to be found by the checks made before the insert.
        throw internal_db(e);
    }
}

void update_party(db::Connection& conn, const CounterpartyKind& kind, std::string_view id, std::string_view book_id,
                  const PartyFields& fields, const std::string& now) {
    // created_at is left out on purpose of the SET list, so a patch keeps it. All other columns
    // are written each time, which is why the caller must fill PartyFields completely, untouched
    // values included.
    const std::string sql = sql_for(kind, "UPDATE ", " SET code = ?1, name = ?2, email = ?3, tax_id = ?4, "
                                                     "payment_terms = ?5, default_currency = ?6, address_line1 = ?7, "
                                                     "address_line2 = ?8, city = ?9, region = ?10, postal_code = ?11, "
                                                     "country = ?12, ") +
                            std::string(kind.control_field) +
                            " = ?13, default_unapplied_account_id = ?14, default_dimensions_json = ?15, status = ?16, "
                            "updated_at = ?17 WHERE id = ?18 AND book_id = ?19";
    try {
        db::Statement& update = conn.cached(sql);
        const int next = bind_party_fields(update, 1, fields);
        // These are ?17 for updated_at, ?18 for the id and ?19 for the book.
        update.bind(next, now).bind(next + 1, id).bind(next + 2, book_id);
        // Matching no row is not an error in SQL. patch_counterparty covers that case by reading
        // the party before and after.
        update.run();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

// The party's JSON from the values just written, as a read of the row gives it.
json party_json(const CounterpartyKind& kind, const std::string& id, std::string_view book_id,
                const PartyFields& fields, const std::string& now) {
    // An empty optional becomes an explicit null, so the key is present in the object either way.
    auto nullable = [](const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); };
    json party = json::object();
    party["id"] = id;
    party["book_id"] = std::string(book_id);
    party["code"] = fields.code;
    party["name"] = fields.name;
    // The keys must stay the same twenty that counterparty_to_json gives, or the answer to a
    // create would differ in shape from a later read of the same party.
    for (size_t i = 0; i < kTextFields.size(); ++i) party[std::string(kTextFields[i])] = nullable(fields.texts[i]);
    party[std::string(kind.control_field)] = nullable(fields.control_account_id);
    party[std::string(kUnappliedField)] = nullable(fields.unapplied_account_id);
    party[std::string(kDimensionsField)] = dimension_links_from_json_text(fields.dimensions_text);
    party["status"] = fields.status;
    party["created_at"] = now;
    party["updated_at"] = now;
    return party;
}

// Codes are compared without regard to case, so "Ab-1" clashes with "AB-1"; SQLite's built-in
// lower() folds ASCII letters only. Leaving out the party's own id lets a patch send the code it
// already has.
void ensure_code_free_for_patch(db::Connection& conn, const CounterpartyKind& kind, std::string_view book_id,
                                std::string_view code, std::string_view party_id) {
    const std::string sql =
        sql_for(kind, "SELECT id FROM ", " WHERE book_id = ?1 AND lower(code) = lower(?2) AND id != ?3 LIMIT 1");
    bool taken;
    try {
        db::Statement& select = conn.cached(sql);
        select.bind_all(book_id, code, party_id);
        taken = select.step();
        // Reset before the conflict is thrown below, so the cached statement is not left standing
        // on a row.
        select.reset();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    if (taken) throw ApiError::conflict(std::string(kind.code_conflict), "code already exists");
}

// Runs a write and answers how many rows it changed.
template <typename... Args>
std::int64_t changed_rows(db::Connection& conn, const std::string& sql, const Args&... args) {
    // The arguments bind to ?1, ?2 and so on in the order given. changes() reports on the latest
    // write of the connection, so nothing may run between these two calls.
    run_cached(conn, sql, args...);
    return conn.changes();
}

// Sets `key` from the party's stored value when the payload lacks the key altogether.
void fill_absent_key(json& payload, std::string_view key, const json& party, std::string_view field) {
    // An explicit null counts as present, so a client can send null to keep the party's default
    // out.
    if (payload.contains(std::string(key))) return;
    auto stored = party.find(std::string(field));
    // A null or blank default is skipped and the key stays absent, so later code sees a missing
    // account and not an empty one.
    if (stored != party.end() && stored->is_string() && !trim_unicode_view(stored->get_ref<const std::string&>()).empty())
        payload[std::string(key)] = *stored;
}

}  // namespace

// Document workflows call this to let the party fill gaps. Values in the payload win; the party
// adds its default links, its control account and its unapplied account.
json counterparty_payload_with_defaults(db::Connection& conn, const CounterpartyKind& kind, std::string_view book_id,
                                        const json& payload) {
    const std::string party_id = required_string(payload, kind.party_id_key);
    // An unknown party ends here with the kind's 404, before any default is worked out.
    const json party = get_counterparty(conn, kind, book_id, party_id);
    json completed = payload_with_default_dimensions(conn, book_id, payload, default_dimension_links_from_value(party));
    // fill_absent_key writes by string key, which the JSON library refuses on an array or a scalar
    // with an exception of its own; this check gives a proper internal error first.
    if (!completed.is_object()) throw ApiError::internal(std::string(kind.word) + " payload must be a JSON object");
    // The names differ on the two sides: for a customer, default_ar_account_id of the party fills
    // ar_account_id of the document.
    fill_absent_key(completed, kind.control_payload_key, party, kind.control_field);
    fill_absent_key(completed, "unapplied_account_id", party, kUnappliedField);
    return completed;
}

json customer_payload_with_defaults(db::Connection& conn, std::string_view book_id, const json& payload) {
    return counterparty_payload_with_defaults(conn, customer_kind(), book_id, payload);
}

json vendor_payload_with_defaults(db::Connection& conn, std::string_view book_id, const json& payload) {
    return counterparty_payload_with_defaults(conn, vendor_kind(), book_id, payload);
}

// The checks run in a fixed order, code, name, texts, accounts, links, status, and the first to
// fail decides the error the client sees. The insert comes after all of them.
json create_counterparty(db::Connection& conn, const CounterpartyKind& kind, std::string_view book_id,
                         const HeaderList& headers, const json& payload) {
    PartyFields fields;
    // The sequence name and prefix, "customer_code" and "CUST" for a customer, go along for the
    // case that the payload brings no code.
    fields.code = resolve_book_scoped_entity_code(conn, kind.table, "code", book_id,
                                                  optional_present_string(payload, "code"), kind.code_conflict,
                                                  "code already exists", kind.code_sequence, kind.code_prefix);
    fields.name = required_string(payload, "name");
    // Nothing is excluded from the search, since the new party has no row yet.
    ensure_unique_counterparty_name(conn, kind.name_table, book_id, fields.name, std::nullopt, kind.name_conflict,
                                    kind.word);
    for (size_t i = 0; i < kTextFields.size(); ++i) fields.texts[i] = read_text_field(payload, kTextFields[i]);
    fields.control_account_id = read_account_field(conn, book_id, payload, kind.control_field, kind.control_type);
    fields.unapplied_account_id = read_account_field(conn, book_id, payload, kUnappliedField, kind.unapplied_type);
    fields.dimensions_text =
        optional_normalized_dimension_links_text(conn, book_id, payload, kDimensionsField).value_or("[]");
    // One reading of the clock serves created_at, updated_at and the returned JSON, so the three
    // agree exactly.
    const std::string now = now_or_internal();
    fields.status = read_status(payload);

    const std::string id = crypto::uuid_v4();
    insert_party(conn, kind, id, book_id, fields, now);
    // Built from the values in hand, which spares reading the row back; the same object is both
    // the audit's after state and the answer.
    json party = party_json(kind, id, book_id, fields, now);
    write_audit(conn, std::string(book_id), kind.word, id, "create", headers, std::nullopt, party);
    return party;
}

json patch_counterparty(db::Connection& conn, const CounterpartyKind& kind, std::string_view book_id,
                        std::string_view party_id, const HeaderList& headers, const json& payload) {
    // Read first for three reasons: it gives the 404 for an unknown party, supplies the value of
    // each field the payload leaves out, and is the before state in the audit entry.
    const json before = get_counterparty(conn, kind, book_id, party_id);

    PartyFields fields;
    if (has_key(payload, "code")) {
        // Upper-cased before the search and the write, so "ab-1" is stored as "AB-1". A code that
        // was not sent is carried over as stored and not checked again.
        fields.code = uppercase_code(required_string(payload, "code"));
        ensure_code_free_for_patch(conn, kind, book_id, fields.code, party_id);
    } else {
        fields.code = string_member_or(before, "code");
    }
    fields.name = has_key(payload, "name") ? required_string(payload, "name") : string_member_or(before, "name");
    // Also when the name is not touched: another party may have taken its key meanwhile.
    ensure_unique_counterparty_name(conn, kind.name_table, book_id, fields.name, std::string(party_id),
                                    kind.name_conflict, kind.word);
    // A field that was sent but reads as no value becomes an empty optional and clears the column,
    // whereas a field left out keeps its stored text.
    for (size_t i = 0; i < kTextFields.size(); ++i) {
        const std::string_view key = kTextFields[i];
        fields.texts[i] = has_key(payload, key) ? read_text_field(payload, key) : stored_text(before, key);
    }
    // An account that is not in the payload is carried over without being resolved again, so a
    // patch of the email alone does not look at the accounts.
    fields.control_account_id = has_key(payload, kind.control_field)
                                    ? read_account_field(conn, book_id, payload, kind.control_field, kind.control_type)
                                    : stored_text(before, kind.control_field);
    fields.unapplied_account_id = has_key(payload, kUnappliedField)
                                      ? read_account_field(conn, book_id, payload, kUnappliedField, kind.unapplied_type)
                                      : stored_text(before, kUnappliedField);
    // The stored links are available only as the parsed array in `before`, so keeping them means
    // turning them back into text.
    fields.dimensions_text =
        has_key(payload, kDimensionsField)
            ? optional_normalized_dimension_links_text(conn, book_id, payload, kDimensionsField).value_or("[]")
            : serialize_dimension_links(default_dimension_links_from_value(before));
    fields.status = has_key(payload, "status") ? read_status(payload) : string_member_or(before, "status", "active");
    const std::string now = now_or_internal();

    update_party(conn, kind, party_id, book_id, fields, now);
    // Read back and not built with party_json, because PartyFields does not carry created_at and
    // party_json would set it to the time of the patch.
    json after = get_counterparty(conn, kind, book_id, party_id);
    write_audit(conn, std::string(book_id), kind.word, party_id, "update", headers, before, after);
    return after;
}

// Everything that names the source must be repointed before the delete at the end, and both
// parties must be read before the first write, so that the audit entries show them as they were.
json merge_counterparty(db::Connection& conn, const CounterpartyKind& kind, std::string_view book_id,
                        std::string_view survivor_id, const HeaderList& headers, const json& payload) {
    const std::string word(kind.word);
    const std::string source_key = "source_" + word + "_id";
    const std::string source_id = required_string(payload, source_key);
    // Without this check a self-merge would move the rows onto the same party and then delete it.
    // It needs no database read, so it comes before the lookups.
    if (source_id == survivor_id)
        throw ApiError::bad_request(std::string(kind.merge_self),
                                    source_key + " must differ from the surviving " + word);
    const json survivor_before = get_counterparty(conn, kind, book_id, survivor_id);
    // Both lookups use the same book, so parties of different books cannot be merged. This copy is
    // also the last full picture of the source, kept by the audit entry below.
    const json source = get_counterparty(conn, kind, book_id, source_id);
    // One timestamp marks the moved documents, the templates, the survivor and the record, which
    // ties them together as one merge.
    const std::string merged_at = now_or_internal();

    // Stands in as the source's after state in the audit log, because its row will be gone. For a
    // customer the pointer to the survivor is named merged_into_customer_id.
    json record = {{"book_id", std::string(book_id)},
                   {"id", source_id},
                   {"merged_at", merged_at},
                   {"merged_into_" + word + "_id", std::string(survivor_id)},
                   {"status", "merged"}};
    json answer = json::object();
    // Every table whose rows name the party moves, not only the two the answer counts:
    // one left behind would make the delete below fail on its foreign key.
    const std::string party_column(kind.party_id_key);
    for (const PartyDocumentTable& documents : kind.documents) {
        const std::string sql = "UPDATE " + std::string(documents.table) + " SET " + party_column +
                                " = ?1, updated_at = ?2 WHERE book_id = ?3 AND " + party_column + " = ?4";
        // The order matters: the survivor is ?1, the new value, and the source ?4, the value
        // searched for. A count of 0 is recorded too, so each key is present whatever was moved.
        const std::int64_t moved = changed_rows(conn, sql, survivor_id, merged_at, book_id, source_id);
        record[std::string(documents.count_key)] = moved;
        if (documents.in_merge_answer) answer[std::string(documents.count_key)] = moved;
    }
    // A template's next run would name a party that no longer exists.
    const std::string path = "$." + party_column;
    // The CASE makes json_extract run on valid JSON only, as it would raise an error on malformed
    // text and fail the whole merge. An invalid payload gives NULL, which equals nothing, so that
    // template is left alone. The path, such as "$.customer_id", is bound once as ?5 and reaches
    // the top-level key only. This count goes into the record, not into the answer.
    record["updated_recurring_template_count"] = changed_rows(
        conn,
        "UPDATE recurring_templates SET payload_json = json_set(payload_json, ?5, ?1), updated_at = ?2 "
        "WHERE book_id = ?3 AND CASE WHEN json_valid(payload_json) THEN json_extract(payload_json, ?5) END = ?4",
        survivor_id, merged_at, book_id, source_id, path);
    // Touches the survivor even when no document moved. It has to run before the read below, so
    // that the audit entry and the answer show the new updated_at.
    run_cached(conn, sql_for(kind, "UPDATE ", " SET updated_at = ?1 WHERE book_id = ?2 AND id = ?3"), merged_at,
               book_id, survivor_id);
    json survivor_after = get_counterparty(conn, kind, book_id, survivor_id);

    // Two entries are written, one under each id, so the merge can be found from the history of
    // either party.
    write_audit(conn, std::string(book_id), kind.word, source_id, "merge", headers, source, record);
    write_audit(conn, std::string(book_id), kind.word, survivor_id, "merge", headers, survivor_before,
                survivor_after);
    run_cached(conn, sql_for(kind, "DELETE FROM ", " WHERE book_id = ?1 AND id = ?2"), book_id, source_id);

    // Moved only now because the audit entry above still needed it. A customer merge answers with
    // the keys customer and merged_customer_id beside the two counts.
    answer[word] = std::move(survivor_after);
    answer["merged_" + word + "_id"] = source_id;
    return answer;
}

}  // namespace corvane
