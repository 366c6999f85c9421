/*
 * Checks how free text becomes a preset id and what the preset catalog holds. Normalising text
 * either gives one of the four ids or throws an ApiError at preset_id; there is no fallback
 * preset. The catalog tests read the presets as specs, turn them into JSON and rely on a fixed
 * order, generic_smb first and lodging_summary last.
 */
#include <gtest/gtest.h>

#include <set>

#include "error/api_error.h"
#include "routes/native_v1/books/book_presets.h"

namespace corvane {
namespace {

TEST(BookPresetIds, AliasesResolveAfterTrimLowerAndSeparators) {
    const std::pair<const char*, const char*> cases[] = {
        {" Lodging Summary ", "lodging_summary"},
        {"Restaurant/Summary", "restaurant_summary"},
        {"RESTAURANT/SUMMARY", "restaurant_summary"},
        {"E-COMMERCE", "ecommerce_platform"},
        {"E_COMMERCE", "ecommerce_platform"},
        {"short term rental", "lodging_summary"},
        {"generic-small-business", "generic_smb"},
        {"\u3000smb\u00a0", "generic_smb"},  // Unicode white space is trimmed
        {"platform", "ecommerce_platform"},
    };
    for (const auto& [text, id] : cases) EXPECT_EQ(normalize_book_preset_id(text), id) << text;
}

TEST(BookPresetIds, UnknownTextsAreRefusedAtPresetId) {
    // Separators matter: "short term rental" is an alias in the test above, but "short-term
    // rental" is refused. The literal before commerce is split because a hex escape takes in all
    // hex digits that follow, and c is one.
    for (const char* text : {"short-term rental", "generic small business", "", "   ", "\xC3\x89" "commerce",
                             "lodg", "restaurant summary x"}) {
        try {
            normalize_book_preset_id(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const ApiError& e) {
            EXPECT_EQ(e.status(), 400);
            EXPECT_EQ(e.code(), "VALIDATION_FAILED");
            EXPECT_EQ(e.message(),
                      "preset_id must be generic_smb, ecommerce_platform, restaurant_summary, or lodging_summary");
            // This must stop the test on failure, since the next line indexes the details.
            ASSERT_TRUE(e.details() && e.details()->size() == 1u);
            EXPECT_EQ((*e.details())[0].field_path, "preset_id");
        }
    }
}

TEST(BookPresetCatalog, JsonFormAndOrder) {
    auto catalog = book_preset_catalog();
    ASSERT_EQ(catalog.size(), 4u);
    EXPECT_EQ(catalog.front().id, "generic_smb");
    EXPECT_EQ(catalog.back().id, "lodging_summary");

    const nlohmann::json generic = book_preset_spec_to_json(catalog.front());
    EXPECT_EQ(generic.size(), 10u);
    EXPECT_EQ(generic["dimensions"], nlohmann::json::array());
    EXPECT_EQ(generic["report_views"], nlohmann::json::array());
    EXPECT_EQ(generic["accounts"][2],
              (nlohmann::json{{"code", "2090"}, {"name", "Customer Deposits"}, {"type", "liability"},
                              {"normal_balance", "credit"}, {"report_category", "current_liabilities"}}));
    // Keys come out in byte order.
    EXPECT_EQ(generic.dump().rfind(R"({"accounts":[{"code":"1085","name":"Merchant Clearing","normal_balance")", 0), 0u);

    // The lookup takes aliases too: restaurants is not one of the four ids.
    const nlohmann::json restaurant = book_preset_spec_to_json(find_book_preset_spec("restaurants"));
    EXPECT_EQ(restaurant["dimensions"][0]["applies_to"].size(), 9u);
    EXPECT_EQ(restaurant["report_views"][0]["group_by_dimension_kinds"], nlohmann::json::array({"location"}));
}

// The set drops repeats while total counts them, so a code used twice, in two presets or within
// one, leaves the set smaller than total.
TEST(BookPresetCatalog, NoAccountCodeInTwoPresets) {
    std::set<std::string_view> codes;
    size_t total = 0;
    for (const auto& preset : book_preset_catalog())
        for (const auto& account : preset.accounts) {
            codes.insert(account.code);
            ++total;
        }
    EXPECT_EQ(codes.size(), total);
}

}  // namespace
}  // namespace corvane
