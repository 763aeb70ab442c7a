/*
 * Checks the "procedure_defaults" setting, a map from procedure to field to value. set_for cleans
 * and stores the fields of one procedure, get_for and get_all return maps, and get_value looks up
 * a "procedure.field" reference as text. Missing or wrongly typed data reads as empty instead of
 * failing.
 */
#include <gtest/gtest.h>

#include "core/text/procedure_defaults.h"

namespace quillet {
namespace {

TEST(ProcedureDefaults, GetValueReadsReferencesSplitAtTheFirstFullStop) {
    Config config(Json{{"procedure_defaults",
                        {{"surgical_extraction", {{"suture_type", "4-0 Vicryl"}, {"blank", ""}}},
                         {"odd", {{"flag", false}, {"on", true}, {"count", 3}, {"a.b", "dotted"}}},
                         {"not_a_map", "text"}}}});
    struct Row {
        const char* reference;
        const char* expected;
    };
    // "odd.a.b" splits into "odd" and "a.b", so a field name may contain a full stop but a
    // procedure name may not. False reads as empty, while true and 3 become "true" and "3".
    for (auto row :
         {Row{"surgical_extraction.suture_type", "4-0 Vicryl"}, Row{"surgical_extraction", ""},
          Row{"", ""}, Row{"surgical_extraction.anaesthetic", ""},
          Row{"surgical_extraction.blank", ""}, Row{"odd.flag", ""}, Row{"odd.on", "true"},
          Row{"odd.count", "3"}, Row{"odd.a.b", "dotted"}, Row{"not_a_map.x", ""},
          Row{"nobody.suture_type", ""}}) {
        EXPECT_EQ(procedure_defaults::get_value(config, row.reference), row.expected)
            << row.reference;
    }
    EXPECT_EQ(procedure_defaults::get_value(Config(), "a.b"), "");
}

TEST(ProcedureDefaults, SetForTrimsDropsBlanksAndReplacesOnlyThatProcedure) {
    Config config(Json{{"procedure_defaults",
                        {{"root_canal", {{"anaesthetic", "old"}, {"irrigant", "NaOCl"}}},
                         {"implant_placement", {{"implant_system", "Straumann BLT"}}}}}});
    procedure_defaults::set_for(config, "root_canal",
                                {{"anaesthetic", "  Articaine 4%  "},
                                 {"sealer", "   "},
                                 {"dose", 2.2},
                                 {"rubber_dam", true}});
    // The old map is replaced, not merged: irrigant is gone although the call did not mention it.
    // The blank sealer is dropped and 2.2 is stored as text.
    EXPECT_EQ(procedure_defaults::get_for(config, "root_canal"),
              Json({{"anaesthetic", "Articaine 4%"}, {"dose", "2.2"}, {"rubber_dam", "true"}}));
    EXPECT_EQ(procedure_defaults::get_value(config, "implant_placement.implant_system"),
              "Straumann BLT");
}

TEST(ProcedureDefaults, AbsentMappingsReadAsEmptyAndAreCreatedOnWrite) {
    Config config;
    EXPECT_EQ(procedure_defaults::get_all(config), Json::object());
    EXPECT_EQ(procedure_defaults::get_for(config, "soap"), Json::object());
    // A string where the map belongs reads as empty, and the next set_for overwrites it with a
    // proper map.
    config.set("procedure_defaults", "garbage");
    EXPECT_EQ(procedure_defaults::get_all(config), Json::object());
    procedure_defaults::set_for(config, "soap", {{"recall", "6 months"}});
    EXPECT_EQ(config.get("procedure_defaults"), Json({{"soap", {{"recall", "6 months"}}}}));
}

}  // namespace
}  // namespace quillet
