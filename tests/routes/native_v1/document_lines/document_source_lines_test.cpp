// A posted document's lines kept beside its entry, and rebuilt from the entry when none
// were kept.
#include "routes/native_v1/document_lines/document_source_lines.h"

#include <gtest/gtest.h>

#include <functional>

#include "routes/native_v1/tax_engine/tax_computation.h"
#include "routes/native_v1/tax_engine/tax_detail.h"
#include "routes/native_v1/tax_engine/tax_fixture.h"
#include "support/decimal_values.h"
#include "support/trigger_runs.h"

namespace corvane::testing {
namespace {

using nlohmann::json;

// The fixture posts one invoice entry, "inv", and keeps no source lines for it. A reload therefore
// rebuilds the lines from the entry until a test persists some, and from then on the stored rows
// are what comes back. Tests that need stored lines have to write them first.
class DocumentSourceLinesTest : public ::testing::Test {
protected:
    DocumentSourceLinesTest() {
        book.account("ar", "1100", "asset", "accounts_receivable");
        book.account("tax-pay", "2210", "liability", "tax_payable");
        book.account("exp", "5000", "expense", "expense");
        book.tax_code("vat", "VAT", "VAT", "both", rule_text("standard", {component_text("V", "0.1000", "tax-pay")}),
                      kOutOfScope);
        // The entry balances at 115.00 a side. The receivable of 110.00 covers the 100.00 sale and
        // its 10.00 tax, and the two 5.00 postings to sales cancel out. They are there to show
        // that only the credit side of a revenue account counts as a sale.
        book.entry("inv", "invoice", "inv:1",
                   {{.account = "ar", .debit = "110.00"},
                    {.account = "sales", .credit = "100.00", .tax_code = "vat"},
                    {.account = "tax-pay", .credit = "10.00"},
                    {.account = "sales", .debit = "5.00"},
                    {.account = "sales", .credit = "5.00"}});
    }

    std::vector<DocumentInputLine> reload(const char* entry, const char* direction = "sales") {
        return load_document_input_lines_for_entry(book.conn(), "b1", entry, direction);
    }

    TaxBook book;
};

TEST_F(DocumentSourceLinesTest, StoredLinesComeBackAsPersisted) {
    DocumentInputLine taxed;
    taxed.account_id = "sales";
    taxed.item = DocumentCatalogItemRef{"it", "IT", "Item", "service", "hour", std::nullopt, std::nullopt,
                                        std::nullopt, "2.5000"};
    taxed.description = "Work";
    // Five decimals go in and four are stored, so 1.23456 comes back as 1.2346. The amount below
    // is rounded to cents, 10.005 becoming 10.01.
    taxed.quantity = dec("1.23456");
    taxed.unit_price = dec("8.1");
    taxed.amount_total = dec("10.005");
    taxed.places = kCents;
    // The tax is taken on 10.01, the amount as it will be stored, and not on the 10.005 set on the
    // line. A rate of 0.1000 gives 1.001, which is 1.00 in cents.
    taxed.tax = resolve_document_tax_breakdown(book.conn(), "b1", std::string("vat"), dec("10.01"), "sales",
                                               "lines[0].tax_code_id", "exclusive", std::nullopt, std::nullopt,
                                               std::nullopt, kCents);
    taxed.dimensions = nullptr;
    DocumentInputLine plain;
    plain.account_id = "sales";
    plain.amount_total = dec("3");
    plain.places = kCents;
    plain.dimensions = json::array();
    // The item's row names no purchase cost, so the 2.5000 read back further down has to come from
    // what was persisted with the line.
    book.conn().exec(R"(INSERT INTO items (id, book_id, code, name, item_type, unit_of_measure, created_at, updated_at)
                        VALUES ('it', 'b1', 'IT', 'Item', 'service', 'hour', 't', 't'))");

    persist_document_source_lines(book.conn(), "b1", "invoice", "doc-1", "inv", {taxed, plain});
    // In SQL, joining with a NULL makes the whole text NULL, hence the IFNULL around the
    // dimensions, which are stored as NULL for a null value.
    EXPECT_EQ(book.conn().query_text("SELECT quantity || '|' || amount_total || '|' || tax_claimable_ratio || '|' || "
                                     "IFNULL(dimension_json, 'NULL') FROM document_source_lines WHERE line_no = 1"),
              "1.2346|10.01|1.0000|NULL");
    // Both rows must carry the same creation time, so the time is taken once for the whole
    // document.
    EXPECT_EQ(book.db.count("SELECT COUNT(DISTINCT created_at) FROM document_source_lines"), 1);
    // A line without tax stores NULL for the ratio and not a zero or a one. An empty dimension
    // list is stored as '[]' and so stays distinct from NULL in the table.
    EXPECT_EQ(book.db.count("SELECT COUNT(*) FROM document_source_lines WHERE line_no = 2 AND tax_code_id IS NULL "
                            "AND tax_claimable_ratio IS NULL AND dimension_json = '[]'"),
              1);

    auto lines = reload("inv");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].quantity, dec("1.2346"));
    EXPECT_EQ(lines[0].amount_total, dec("10.01"));
    EXPECT_EQ(lines[0].tax->tax_amount, dec("1.00"));
    EXPECT_EQ(lines[0].item->item_purchase_unit_cost, "2.5000");
    // The stored NULL is read as an empty list, so a reader cannot tell null dimensions from empty
    // ones.
    EXPECT_EQ(lines[0].dimensions, json::array());
    EXPECT_FALSE(lines[1].tax);

    // Persisting again replaces the document's lines, whatever entry they belonged to.
    persist_document_source_lines(book.conn(), "b1", "invoice", "doc-1", "inv", {plain});
    EXPECT_EQ(reload("inv").size(), 1u);
}

// A document's lines forget the kept document text of their entry, and no other, whether
// they go through the lines' insert triggers (below 1,000 lines, or with a trigger the
// writer does not know) or past them; the triggers are as they were afterwards.
TEST_F(DocumentSourceLinesTest, ManyLinesForgetTheEntrysKeptTextAsEachLineWould) {
    // The snapshot holds each trigger's name and full SQL, so one that is dropped and made again
    // must come back word for word. The inner ORDER BY keeps the joined text comparable between
    // two calls.
    auto triggers = [&] {
        return book.conn().query_text(
            "SELECT group_concat(name || sql, ';') FROM (SELECT name, sql FROM sqlite_master WHERE type = 'trigger' "
            "AND tbl_name = 'document_source_lines' ORDER BY name)");
    };
    const auto before = triggers();
    struct Case {
        std::size_t lines;
        bool unknown_trigger;
        bool past_triggers;
    };
    // 999 and 1,000 lines sit on either side of the limit. The 1,500 lines would be enough to go
    // past the triggers, but the extra trigger forces the slower way, since its own work would
    // otherwise be skipped.
    for (const Case& c : {Case{999, false, false}, Case{1000, false, true}, Case{1500, true, false}}) {
        SCOPED_TRACE(c.lines);
        // Nothing commits this transaction, so each pass is undone when it ends. Without that, the
        // second pass would fail on creating the table "seen" again.
        db::Transaction tx(book.conn());
        // One kept text belongs to the entry being written and the other to a different entry.
        // Only the second may be left at the end.
        book.conn().exec(R"(
            INSERT INTO document_search_texts (book_id, document_table, document_id, party_id, entry_id, search_text)
            VALUES ('b1', 'invoices', 'doc-1', NULL, 'inv', 'old'), ('b1', 'invoices', 'doc-2', NULL, 'other', 'kept');
            CREATE TABLE seen (line_no INTEGER);)");
        if (c.unknown_trigger)
            book.conn().exec("CREATE TRIGGER seen_lines AFTER INSERT ON document_source_lines "
                             "BEGIN INSERT INTO seen VALUES (NEW.line_no); END");
        DocumentInputLine line;
        line.account_id = "sales";
        line.amount_total = dec("3");
        line.dimensions = nullptr;
        {
            // The watcher counts only the triggers that forget kept texts, picked by the start of
            // their name. The block ends its life before the later checks and the DROP TRIGGER
            // run.
            testing::TriggerRuns line_triggers(book.conn(), [](std::string_view name) {
                return name.starts_with("trg_document_search_texts_source_line_");
            });
            persist_document_source_lines(book.conn(), "b1", "invoice", "doc-1", "inv",
                                          std::vector<DocumentInputLine>(c.lines, line));
            // Two truths are compared here: the count must be zero for the case that goes past the
            // triggers, and above zero for the other two.
            EXPECT_EQ(line_triggers.count() == 0, c.past_triggers);
        }
        EXPECT_EQ(book.conn().query_text("SELECT group_concat(document_id) FROM document_search_texts"), "doc-2");
        // As many distinct numbers as lines, all between 1 and that count, means that the
        // numbering runs from 1 without a gap on either way of writing.
        EXPECT_EQ(book.db.count("SELECT COUNT(DISTINCT line_no) FROM document_source_lines WHERE owner_id = 'doc-1' "
                                "AND line_no BETWEEN 1 AND " + std::to_string(c.lines)),
                  static_cast<std::int64_t>(c.lines));
        EXPECT_EQ(book.db.count("SELECT COUNT(*) FROM seen"), c.unknown_trigger ? static_cast<std::int64_t>(c.lines) : 0);
        // The extra trigger has to go before the snapshot is compared, as it sits on the same
        // table and would show up as a difference.
        if (c.unknown_trigger) book.conn().exec("DROP TRIGGER seen_lines");
        EXPECT_EQ(triggers(), before);
    }
}

// Everything a line holds, decimals with their own scale.
std::string everything_of(const DocumentInputLine& line) {
    auto optional_decimal = [](const std::optional<Decimal>& value) { return value ? value->to_string() : "none"; };
    // Decimals are added as text beside the JSON, so two equal values with different numbers of
    // places, such as 3 and 3.00, still count as different.
    std::string text = document_input_line_to_json_value(line).dump() + "|" + line.amount_total.to_string() + "|" +
                       optional_decimal(line.quantity) + "|" + optional_decimal(line.unit_price);
    if (line.item)
        text += "|" + line.item->inventory_account_id.value_or("none") + "|" +
                line.item->cogs_account_id.value_or("none") + "|" + line.item->item_purchase_unit_cost.value_or("none");
    if (const auto& tax = line.tax) {
        text += "|" + tax->tax_account_id + "|" + tax->subtotal_amount.to_string() + "|" + tax->tax_amount.to_string() +
                "|" + tax->claimable_tax_amount.to_string() + "|" + tax->settlement_tax_amount.to_string() + "|" +
                tax->gross_amount.to_string() + "|" + optional_decimal(tax->tax_amount_override) + "|" +
                tax->tax_claimable_ratio.to_string();
        for (const ResolvedTaxRuleComponent& component : tax->components)
            text += "|" + component.rate.to_string() + " " + component.base_amount.to_string() + " " +
                    component.tax_amount.to_string() + " " + component.claimable_amount.to_string();
    }
    return text;
}

// The lines a creation answers with are made from the texts it stores, not read again:
// they must be the lines a read gives back, whatever storing and reading change (places
// beyond those stored, words of a tax detail trimmed or lowered, a blank reason dropped).
TEST_F(DocumentSourceLinesTest, LinesWrittenAsReadAreTheLinesAReadGivesBack) {
    book.conn().exec(R"(INSERT INTO items (id, book_id, code, name, item_type, unit_of_measure, created_at, updated_at)
                        VALUES ('it', 'b1', 'IT', 'Item', 'service', 'hour', 't', 't'))");
    // The result is dereferenced at once, which relies on the fixture's "vat" code giving a
    // breakdown for this amount.
    const DocumentTaxBreakdown computed =
        *resolve_document_tax_breakdown(book.conn(), "b1", std::string("vat"), dec("10.01"), "sales",
                                        "lines[0].tax_code_id", "exclusive", std::nullopt, std::nullopt, std::nullopt,
                                        kCents);
    // Each case changes its own copy of the computed detail, so no change leaks into the next
    // case.
    auto taxed = [&](const std::function<void(DocumentTaxBreakdown&)>& change) {
        DocumentInputLine line;
        line.account_id = "sales";
        line.amount_total = dec("10.01");
        line.dimensions = nullptr;
        line.tax = computed;
        change(*line.tax);
        return line;
    };
    DocumentInputLine units;
    units.account_id = "sales";
    units.item = DocumentCatalogItemRef{"it", "IT", "Item", "service", "hour", std::nullopt, "ar", "exp", "2.5000"};
    units.description = "Work \"on site\" \xC3\xA9t\xC3\xA9";
    units.quantity = dec("1.23456");
    units.unit_price = dec("8.1");
    units.amount_total = dec("10.005");
    units.dimensions = json::array();
    DocumentInputLine plain;
    plain.account_id = "sales";
    plain.amount_total = dec("3");
    plain.places = kCents;
    // The length is given because the text would otherwise end at the zero byte: three letters,
    // the zero and four letters make 8. The part after it must survive storing as well.
    plain.description = std::string("nul\0byte", 8);
    plain.dimensions = nullptr;

    struct Case {
        const char* name;
        std::vector<DocumentInputLine> lines;
    };
    const std::vector<Case> cases = {
        {"units and plain", {units, plain}},
        {"computed tax", {taxed([](DocumentTaxBreakdown&) {}), plain}},
        {"amounts beyond their places",
         {taxed([](DocumentTaxBreakdown& b) {
             b.gross_amount = dec("11.015");
             b.tax_claimable_ratio = dec("0.33335");
             b.components[0].rate = dec("0.123456");
         })}},
        {"override with a spaced reason",
         {taxed([](DocumentTaxBreakdown& b) {
             b.tax_amount_override = dec("1.005");
             b.tax_override_reason = " rounding ";
         })}},
        {"blank reason", {taxed([](DocumentTaxBreakdown& b) { b.tax_override_reason = "  "; })}},
        {"treatment in capitals", {taxed([](DocumentTaxBreakdown& b) { b.treatment = "Custom"; })}},
        {"component words with spaces",
         {taxed([](DocumentTaxBreakdown& b) {
             b.components[0].name = " V ";
             b.components[0].account_type = "liability ";
         })}},
        {"no components", {plain, taxed([](DocumentTaxBreakdown& b) { b.components.clear(); })}},
    };
    // Counts the ready tax texts handed back, in the single-copy pass only, so that the long pass
    // does not multiply the number.
    int given = 0;
    // From 1,000 lines the lines as read are made on another thread while the rows are written.
    for (const bool many : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (many ? ", 1,000 lines" : ""));
            std::vector<DocumentInputLine> lines;
            // The division rounds up, so every case reaches the limit: two lines repeated 500
            // times make exactly 1,000, and one line is repeated 1,000 times.
            const std::size_t copies = many ? (1000 + c.lines.size() - 1) / c.lines.size() : 1;
            for (std::size_t k = 0; k < copies; ++k) lines.insert(lines.end(), c.lines.begin(), c.lines.end());
            book.conn().exec("DELETE FROM document_source_lines");
            const std::optional<WrittenSourceLines> written = persist_document_source_lines_as_read(
                book.conn(), "b1", "invoice", "doc-1", "inv", "sales", std::move(lines));
            ASSERT_TRUE(written);
            EXPECT_TRUE(written->every_tax_detail_stored);
            const std::vector<DocumentInputLine> read = reload("inv");
            // The lists run in parallel, one text per line, so their sizes are asserted before the
            // loop indexes them.
            ASSERT_EQ(written->lines.size(), read.size());
            ASSERT_EQ(written->tax_detail_texts.size(), read.size());
            for (std::size_t i = 0; i < read.size(); ++i) {
                EXPECT_EQ(everything_of(written->lines[i]), everything_of(read[i]));
                // A text given beside a line is its read detail's own text.
                const std::string& text = written->tax_detail_texts[i];
                // An empty text means that none was given, either because the line has no tax or
                // because reading changes the detail. A text that is given implies that the line
                // read back has a tax, so the dereference relies on that.
                if (!text.empty()) {
                    EXPECT_EQ(text, document_tax_detail_text(*read[i].tax));
                }
                if (!many && read[i].tax) given += text.empty() ? 0 : 1;
            }
        }
    }
    // Only the details whose words reading changed (a reason spaced or blank, capitals,
    // spaced names) are written again: the other three are answered with the text stored.
    EXPECT_EQ(given, 3);

    // Another document's row on the entry: the lines written are not all the entry's.
    book.conn().exec("DELETE FROM document_source_lines");
    persist_document_source_lines(book.conn(), "b1", "invoice", "doc-2", "inv", {plain});
    // The empty answer does not mean that nothing was stored. The row for doc-1 is written beside
    // the one of doc-2, which is why the reload finds two, and a caller has to read the lines
    // again instead of writing them again.
    EXPECT_FALSE(persist_document_source_lines_as_read(book.conn(), "b1", "invoice", "doc-1", "inv", "sales", {units}));
    EXPECT_EQ(reload("inv").size(), 2u);
    // No lines: nothing to stand for a read.
    book.conn().exec("DELETE FROM document_source_lines");
    EXPECT_FALSE(persist_document_source_lines_as_read(book.conn(), "b1", "invoice", "doc-1", "inv", "sales", {}));
}

TEST_F(DocumentSourceLinesTest, WithoutStoredLinesTheEntrysBusinessLinesAreRebuilt) {
    auto lines = reload("inv");
    ASSERT_EQ(lines.size(), 2u);  // the revenue credits; the revenue debit is no sale
    EXPECT_EQ(lines[0].account_id, "sales");
    EXPECT_EQ(lines[0].amount_total, dec("100.00"));
    // The detail is worked out again from the tax code on the posting: 100.00 at 0.1000 gives the
    // 10.00 that was posted. The posting to the tax account does not become a line of its own.
    ASSERT_TRUE(lines[0].tax);
    EXPECT_EQ(lines[0].tax->tax_amount, dec("10.00"));
    EXPECT_EQ(lines[1].amount_total, dec("5.00"));

    // The direction is matched exactly, so a capital letter is enough to be refused. It counts as
    // an internal error and not as a bad request.
    EXPECT_EQ(failure([&] { reload("inv", "Sales"); }),
              "500 INTERNAL_ERROR: document line reload requires sales or purchase direction");
    // An expense whose only eligible lines sit on tax control accounts still yields them.
    book.entry("exp-tax", "expense", "e:1", {{.account = "tax-pay", .debit = "4"}, {.account = "sales", .credit = "4"}});
    EXPECT_EQ(reload("exp-tax", "purchase").at(0).account_id, "tax-pay");
    // The fallback to tax accounts is for expenses only. A bill with the same 4 debited to the tax
    // account is refused, and the credit to the expense account is no purchase either.
    book.entry("bill-tax", "bill", "b:1", {{.account = "tax-pay", .debit = "4"}, {.account = "exp", .credit = "4"}});
    EXPECT_EQ(failure([&] { reload("bill-tax", "purchase"); }),
              "409 DOCUMENT_LINES_MISSING: document entry does not contain any reusable business lines");
}

TEST_F(DocumentSourceLinesTest, DocumentsAndRefundsGetTheirLines) {
    // The entry id is trimmed before the lookup, so " inv " finds the entry. A null id gives an
    // empty list and no error, so each document ends up with a "lines" member.
    std::vector<json> documents = {{{"journal_entry_id", " inv "}}, {{"journal_entry_id", nullptr}}};
    attach_document_source_lines(book.conn(), "b1", documents, "sales");
    EXPECT_EQ(documents[0]["lines"].size(), 2u);
    EXPECT_EQ(documents[0]["lines"][0]["amount_total"], "100.00");
    EXPECT_EQ(documents[1]["lines"], json::array());

    // Both refunds point to the same entry, so the difference comes from the mode alone: "balance"
    // gets an empty list although the entry has lines to give.
    std::vector<json> refunds = {{{"journal_entry_id", "inv"}}, {{"journal_entry_id", "inv"}, {"refund_mode", "balance"}}};
    attach_conditional_document_source_lines(book.conn(), "b1", refunds, "sales");
    EXPECT_EQ(refunds[0]["lines"].size(), 2u);
    EXPECT_EQ(refunds[1]["lines"], json::array());

    // The payload must be an object, since the lines are set as a member of it. An array is
    // refused with an error and not skipped.
    std::vector<json> not_objects = {json::array()};
    EXPECT_EQ(failure([&] { attach_document_source_lines(book.conn(), "b1", not_objects, "sales"); }),
              "500 INTERNAL_ERROR: document payload must be a JSON object");
}

}  // namespace
}  // namespace corvane::testing
