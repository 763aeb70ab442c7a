/*
 * Checks how procedure templates are loaded and turned into the prompt for a clinical note. A
 * ProcedureTemplates object merges a built-in file with an optional user file and caches the
 * result, and build_prompt combines those templates with defaults and tooth notation from a
 * Config. One id gives the single form, built on the template's own prompt, while several ids give
 * a shared introduction with a section for each. Most tests use small templates written to a
 * temporary directory; the last one reads the shipped file, so it fails if that file stops suiting
 * either form.
 */
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "core/text/procedure_defaults.h"
#include "core/text/procedure_prompt.h"
#include "core/text/procedure_triage.h"
#include "core/util/atomic_file.h"
#include "support/log_capture.h"
#include "support/nested_json.h"
#include "support/temp_dir.h"

namespace quillet {
namespace {

// Each entry serves a different case. "soap" is the fallback for unknown ids, "root_canal" has two
// fields linked to settings and one that is not, "surgical_extraction" spells the opening without
// an apostrophe, "restorative" has no label and an opening that does not match, and "broken" has
// no prompt. Tests compare whole prompts with this text, so a changed word here must also change
// there.
const char* const BUILTIN = R"({"templates": [
  {"id": "soap", "label": "SOAP note",
   "system_prompt": "You are a dentist's clinical scribe. Generate a SOAP note. Cover S, O, A and P.",
   "expected_fields": [{"id": "plan", "label": "Plan"},
                       {"id": "recall", "label": "Recall", "default_from_settings": "soap.recall"}]},
  {"id": "root_canal", "label": "Root canal",
   "system_prompt": "You are a dentist's clinical scribe. Generate a root canal note. Record canals.",
   "expected_fields": [
     {"id": "anaesthetic", "label": "LA", "default_from_settings": "root_canal.anaesthetic"},
     {"id": "irrigant", "label": "Irrigant", "default_from_settings": "root_canal.irrigant"},
     {"id": "tooth", "label": "Tooth"}]},
  {"id": "surgical_extraction", "label": "Surgical extraction",
   "system_prompt": "You are a dentists clinical scribe. Generate a SOAP note. Remove bone."},
  {"id": "restorative",
   "system_prompt": "Restore the tooth. Generate a filling note. Keep whole."},
  {"id": "broken", "label": "No prompt"}
]})";

// The block starts with its own blank line, so tests can append it straight after a prompt or a
// closing tag.
const char* const FDI_BLOCK =
    "\n\n<tooth_notation>\nUse FDI tooth numbering throughout the note (e.g. 11-18, 21-28, "
    "31-38, 41-48). If the dictation uses Universal, convert it to FDI silently."
    "\n</tooth_notation>";
const char* const UNIVERSAL_BLOCK =
    "\n\n<tooth_notation>\nUse Universal (1-32) tooth numbering throughout the note. If the "
    "dictation uses FDI, convert it to Universal silently.\n</tooth_notation>";

// Gives each test its own directory, templates and empty Config, so cached templates and settings
// do not carry over between tests.
class ProcedurePrompt : public ::testing::Test {
  protected:
    // This body runs after the members are built, so the built-in file does not exist yet when
    // templates is constructed. The tests depend on the file being read at the first load, not in
    // the constructor.
    ProcedurePrompt() { dir.write("procedure_templates.json", BUILTIN); }
    testing::TempDir dir;
    // Must stay declared after dir, because members are initialised in declaration order and both
    // paths come from dir. The user file is not created here; tests that need one write it
    // themselves.
    ProcedureTemplates templates{dir / "procedure_templates.json",
                                 dir / "procedure_templates_user.json"};
    Config config;
};

TEST_F(ProcedurePrompt, NoIdsGiveTheSoapPromptWithTheToothBlock) {
    // Covers both overloads: an empty list and an empty single id must give the same prompt.
    for (auto built : {build_prompt(templates, std::vector<std::string>{}, config),
                       build_prompt(templates, std::string(), config)}) {
        EXPECT_EQ(built.prompt,
                  std::string("You are a dentist's clinical scribe. Generate a SOAP note. Cover "
                              "S, O, A and P.") +
                      FDI_BLOCK);
        EXPECT_FALSE(built.defaults_applied);
    }
}

TEST_F(ProcedurePrompt, SingleProcedureFormByteForByte) {
    // The irrigant value is only spaces, so it counts as not set and gets no line in the expected
    // defaults block.
    procedure_defaults::set_for(config, "root_canal",
                                {{"anaesthetic", "Articaine 4% 1:100k"}, {"irrigant", "  "}});
    config.set("tooth_notation", "universal");
    // In the single form an item loses its prefix only when that prefix is the procedure's own id.
    // "root_canal.access_cavity" becomes "access_cavity", while "soap.pain" keeps its foreign
    // prefix and "apex" has none to lose.
    auto built =
        build_prompt(templates, "root_canal", config, {"root_canal.access_cavity", "soap.pain"},
                     {"root_canal.working_length", "apex"});
    EXPECT_EQ(built.prompt,
              std::string("You are a dentist's clinical scribe. Generate a root canal note. "
                          "Record canals.\n\n"
                          "<defaults>\n"
                          "Use these dentist-set defaults wherever the dictation doesn't "
                          "explicitly say otherwise. Mark them '(default)' in the note:\n"
                          "  anaesthetic: Articaine 4% 1:100k\n"
                          "</defaults>\n\n"
                          "<user_confirmed>\n"
                          "The dentist tapped to confirm they verbally covered: access_cavity, "
                          "soap.pain\n"
                          "</user_confirmed>\n\n"
                          "<user_did_not_confirm>\n"
                          "The dentist did NOT explicitly confirm covering: working_length, apex. "
                          "If the transcript doesn't mention these, write '[not mentioned]'.\n"
                          "</user_did_not_confirm>") +
                  UNIVERSAL_BLOCK);
    EXPECT_TRUE(built.defaults_applied);
}

TEST_F(ProcedurePrompt, MultiProcedureFormWithAnUnknownIdByteForByte) {
    procedure_defaults::set_for(config, "root_canal", {{"anaesthetic", "Lignocaine 2%"}});
    procedure_defaults::set_for(config, "soap", {{"recall", "6 months"}});
    // This value must not show up. The unknown id "mystery" borrows the soap template, whose
    // recall field points at "soap.recall", so the lookup finds "6 months" under soap and not "3
    // months" under mystery. The line is still labelled with the requested id, as
    // "mystery.recall".
    procedure_defaults::set_for(config, "mystery", {{"recall", "3 months"}});
    auto built = build_prompt(templates, std::vector<std::string>{"root_canal", "mystery"}, config,
                              {"root_canal.tooth"});
    // Unlike the single form, default lines and confirmed items keep their procedure prefix, since
    // several sections may share a field name. The block for unconfirmed items is absent because
    // that argument was left out.
    EXPECT_EQ(built.prompt,
              std::string("You are a dentist's clinical scribe. The recording covers MULTIPLE "
                          "procedures performed in a single appointment. Generate ONE clinical "
                          "note with one labelled section per procedure, in the order listed. Use "
                          "defaults where the dictation doesn't explicitly say. Mark missing "
                          "expected fields as '[not mentioned]'.\n\n"
                          "## Root canal\nRecord canals.\n\n"
                          "## SOAP note\nCover S, O, A and P.\n\n"
                          "<defaults>\n"
                          "Use these dentist-set defaults wherever the dictation doesn't "
                          "explicitly say otherwise. Mark them '(default)' in the note:\n"
                          "  root_canal.anaesthetic: Lignocaine 2%\n"
                          "  mystery.recall: 6 months\n"
                          "</defaults>\n\n"
                          "<user_confirmed>\n"
                          "The dentist tapped to confirm they verbally covered: root_canal.tooth\n"
                          "</user_confirmed>") +
                  FDI_BLOCK);
    EXPECT_TRUE(built.defaults_applied);
}

TEST_F(ProcedurePrompt, IntroPatternStripsOnlyTheMatchingOpening) {
    auto built = build_prompt(
        templates, std::vector<std::string>{"surgical_extraction", "restorative", "broken"},
        config);
    // The opening is recognised here although this template writes "dentists" without the
    // apostrophe.
    EXPECT_NE(built.prompt.find("\n\n## Surgical extraction\nRemove bone.\n\n"), std::string::npos);
    // No label: the id heads the section; an opening that differs stays whole.
    EXPECT_NE(built.prompt.find("\n\n## restorative\nRestore the tooth. Generate a filling note. "
                                "Keep whole.\n\n"),
              std::string::npos);
    // A template without a prompt has an empty section body in this form.
    EXPECT_NE(built.prompt.find("\n\n## No prompt\n\n\n<tooth_notation>"), std::string::npos);

    struct Row {
        std::string in, out;
    };
    // The rows mark the limits of the pattern. The apostrophe is optional, but the text must start
    // with the opening, use "a" and not "an", and have a space after the full stop, so a line
    // break there prevents the match. The match ends at the first full stop followed by a space:
    // of "Generate a x. Generate a y. Rest." only the first sentence goes, which leaves "Generate
    // a y. Rest."
    for (const auto& row : {
             Row{"You are a dentist's clinical scribe. Generate a SOAP note. Rest.", "Rest."},
             Row{"You are a dentists clinical scribe. Generate a SOAP note. Rest.", "Rest."},
             Row{"You are a dentist's clinical scribe. Generate a SOAP note.\nRest.",
                 "You are a dentist's clinical scribe. Generate a SOAP note.\nRest."},
             Row{"You are a dentist's clinical scribe. Generate an exam note. Rest.",
                 "You are a dentist's clinical scribe. Generate an exam note. Rest."},
             Row{" You are a dentist's clinical scribe. Generate a SOAP note. Rest.",
                 " You are a dentist's clinical scribe. Generate a SOAP note. Rest."},
             Row{"You are a dentist's clinical scribe. Generate a x. Generate a y. Rest.",
                 "Generate a y. Rest."},
         }) {
        EXPECT_EQ(templates.strip_intro(row.in), row.out) << row.in;
    }
}

TEST_F(ProcedurePrompt, DuplicateIdsUseTheMultiProcedureForm) {
    // The form depends on the length of the list and not on the number of distinct ids, so two
    // equal ids give two equal sections.
    auto built = build_prompt(templates, std::vector<std::string>{"soap", "soap"}, config);
    // Searching backwards from position 0 can match only at the start of the string, so this is a
    // prefix check.
    EXPECT_EQ(built.prompt.rfind("You are a dentist's clinical scribe. The recording covers", 0),
              0u);
    EXPECT_NE(built.prompt.find("## SOAP note\nCover S, O, A and P.\n\n## SOAP note\n"),
              std::string::npos);
}

TEST_F(ProcedurePrompt, ToothNotationChoice) {
    struct Row {
        Json value;
        const char* block;
    };
    // Case and outer spaces do not matter for "universal". Everything else selects FDI, including
    // the near miss "US", an empty string, a missing key and a number.
    for (const auto& row :
         {Row{"universal", UNIVERSAL_BLOCK}, Row{" UNIVERSAL ", UNIVERSAL_BLOCK},
          Row{"Universal", UNIVERSAL_BLOCK}, Row{"US", FDI_BLOCK}, Row{"FDI", FDI_BLOCK},
          Row{"", FDI_BLOCK}, Row{Json(), FDI_BLOCK}, Row{42, FDI_BLOCK}}) {
        // A null row stands for a missing key. The same config serves all rows, so without the
        // erase the value set by the previous row would still be in place.
        if (row.value.is_null()) {
            config.erase("tooth_notation");
        } else {
            config.set("tooth_notation", row.value);
        }
        auto built = build_prompt(templates, "soap", config);
        EXPECT_TRUE(built.prompt.ends_with(row.block)) << row.value.dump();
    }
}

TEST_F(ProcedurePrompt, NoStoredDefaultsMeansNoBlock) {
    // The root canal fields name settings to take defaults from, but nothing is stored under them.
    // The block must then vanish altogether, not remain as an empty pair of tags.
    auto built = build_prompt(templates, "root_canal", config);
    EXPECT_EQ(built.prompt.find("<defaults>"), std::string::npos);
    EXPECT_FALSE(built.defaults_applied);
}

TEST_F(ProcedurePrompt, SingleFormNeedsASystemPrompt) {
    // The same template is accepted in a list of several, where its section is merely empty. In
    // the single form the template's prompt is the base of the whole text, so its absence is an
    // error.
    EXPECT_THROW(build_prompt(templates, "broken", config), ProcedureTemplateError);
}

TEST_F(ProcedurePrompt, UserOverridesReplaceInPlaceAddAfterAndNeedAnId) {
    // Written before the first load in this test, so no forced reload is needed to see it.
    dir.write("procedure_templates_user.json", R"({"templates": [
        {"id": "zz_new", "label": "New", "system_prompt": "N"},
        {"id": "soap", "label": "My SOAP", "system_prompt": "Mine"},
        {"label": "no id", "system_prompt": "ignored"},
        {"id": "", "system_prompt": "ignored too"}]})");
    auto set = templates.load_templates();
    std::vector<std::string> ids;
    // The order of the keys is part of the result. "soap" keeps its first place although the user
    // file replaces it, and "zz_new" goes to the end although that file lists it first.
    for (auto it = set->begin(); it != set->end(); ++it)
        ids.push_back(it.key());
    EXPECT_EQ(ids, (std::vector<std::string>{"soap", "root_canal", "surgical_extraction",
                                             "restorative", "broken", "zz_new"}));
    // Replaced whole: the built-in's fields do not survive.
    EXPECT_EQ((*set)["soap"],
              Json({{"id", "soap"}, {"label", "My SOAP"}, {"system_prompt", "Mine"}}));
    // The fallback for an unknown id also sees the override, so it returns the user's soap
    // template.
    EXPECT_EQ(templates.get_template("unknown")["label"], "My SOAP");
}

TEST_F(ProcedurePrompt, CacheHoldsUntilAForcedReload) {
    EXPECT_EQ(templates.get_template("soap")["label"], "SOAP note");
    dir.write("procedure_templates_user.json",
              R"({"templates": [{"id": "soap", "label": "Edited", "system_prompt": "E"}]})");
    // The file on disk has changed by now, but the set loaded by the first call is still served.
    EXPECT_EQ(templates.get_template("soap")["label"], "SOAP note");
    templates.load_templates(true);
    EXPECT_EQ(templates.get_template("soap")["label"], "Edited");
    // Prompts are built from the same cached set, so the reload reaches them too.
    EXPECT_EQ(build_prompt(templates, "soap", config).prompt, std::string("E") + FDI_BLOCK);
}

TEST_F(ProcedurePrompt, BrokenOverridesFileKeepsTheBuiltIns) {
    // In turn: text that is not JSON, a top level that is not an object, a "templates" value that
    // is not an array, a number beyond the range of a double, and nesting 100000 levels deep. The
    // last must end in a logged failure and not exhaust the stack.
    for (const std::string& bad :
         {std::string("{not json"), std::string("[1, 2]"),
          std::string(R"({"templates": {"id": "soap"}})"),
          std::string(R"({"templates": [{"id": "soap", "label": 1e400}]})"),
          "{\"templates\": [" + testing::nested_json(100000) + "]}"}) {
        // Cut to 60 characters because the deeply nested input would flood the failure message.
        SCOPED_TRACE(bad.substr(0, 60));
        // Created anew for each input, so a warning from an earlier round cannot satisfy the
        // checks below.
        testing::LogCapture logs;
        dir.write("procedure_templates_user.json", bad);
        // Forced, because from the second round on the set is already cached and the new file
        // would not be read.
        auto set = templates.load_templates(true);
        EXPECT_EQ(set->size(), 5u) << bad;
        EXPECT_EQ((*set)["soap"]["label"], "SOAP note");
        EXPECT_TRUE(logs.contains("[WARNING] user templates load failed (")) << bad;
        EXPECT_TRUE(logs.contains(") — using built-ins only")) << bad;
    }
}

TEST(ProcedureTemplatesFile, MissingOrBrokenBuiltInFileFails) {
    testing::TempDir dir;
    ProcedureTemplates missing(dir / "nope.json", dir / "user.json");
    EXPECT_THROW(missing.load_templates(), ProcedureTemplateError);
    dir.write("bad.json", "{\"templates\": [");
    ProcedureTemplates broken(dir / "bad.json", dir / "user.json");
    EXPECT_THROW(broken.load_templates(), ProcedureTemplateError);
    dir.write("nosoap.json", R"({"templates": [{"id": "x", "system_prompt": "p"}]})");
    // This file is well formed, but it has no "soap" entry to fall back on, so asking for an
    // unknown id has nothing to return.
    ProcedureTemplates no_soap(dir / "nosoap.json", dir / "user.json");
    EXPECT_THROW(no_soap.get_template("y"), ProcedureTemplateError);
}

// The shipped file: the eight procedures, each usable in both prompt forms.
TEST(ShippedProcedureTemplates, HoldTheEightProceduresInClinicalShape) {
    testing::TempDir dir;
    // The user path points into an empty temporary directory, so no overrides mix with the shipped
    // templates.
    ProcedureTemplates templates(
        std::filesystem::path(QUILLET_SOURCE_ROOT) / "resources" / "procedure_templates.json",
        dir / "procedure_templates_user.json");
    auto set = templates.load_templates();
    std::vector<std::string> ids;
    for (auto it = set->begin(); it != set->end(); ++it)
        ids.push_back(it.key());
    // Both lists are sorted first, so the test demands the same ids but not the same order.
    std::vector<std::string> sorted_ids = ids, valid = VALID_IDS();
    std::sort(sorted_ids.begin(), sorted_ids.end());
    std::sort(valid.begin(), valid.end());
    EXPECT_EQ(sorted_ids, valid);

    std::set<std::string> default_keys;
    for (const auto& id : ids) {
        const Json& t = (*set)[id];
        SCOPED_TRACE(id);
        EXPECT_FALSE(t.value("label", "").empty());
        EXPECT_FALSE(t.value("icon", "").empty());
        std::string prompt = t.value("system_prompt", "");
        EXPECT_TRUE(prompt.starts_with("You are a dentist's clinical scribe. Generate a "));
        // Text that comes back unchanged means the opening was not recognised, and it would then
        // be repeated in every section of the form for several procedures.
        EXPECT_NE(templates.strip_intro(prompt), prompt) << "the opening must be strippable";
        EXPECT_NE(prompt.find("[PERSON_1]"), std::string::npos) << "placeholders must survive";
        std::set<std::string> field_ids;
        ASSERT_TRUE(t["expected_fields"].is_array());
        EXPECT_GE(t["expected_fields"].size(), 5u);
        for (const auto& f : t["expected_fields"]) {
            EXPECT_FALSE(f.value("label", "").empty());
            // insert reports false for an id already in the set, so a repeated id within one
            // procedure fails here. The set is new for each procedure, so different procedures may
            // share field ids.
            EXPECT_TRUE(field_ids.insert(f.value("id", "")).second) << "duplicate field id";
            std::string ref = f.value("default_from_settings", "");
            if (ref.empty())
                continue;
            // A reference has the shape "procedure.key" and must name its own procedure. The part
            // after the first dot is collected, so "root_canal.irrigant" would add "irrigant".
            EXPECT_TRUE(ref.starts_with(id + ".")) << ref;
            default_keys.insert(ref.substr(ref.find('.') + 1));
        }
    }
    // The keys are pooled over all procedures, so each one needs to be used by at least one of
    // them.
    for (const char* key : {"anaesthetic", "suture_type", "implant_system", "crown_material"}) {
        EXPECT_TRUE(default_keys.count(key)) << key;
    }
    Config config;
    procedure_defaults::set_for(config, "surgical_extraction", {{"suture_type", "4-0 Vicryl"}});
    auto built = build_prompt(templates, ids, config);
    // The value is stored under the settings key "suture_type" but printed under the field's id,
    // "sutures". The two names may differ, and the reference in the template links them.
    EXPECT_NE(built.prompt.find("  surgical_extraction.sutures: 4-0 Vicryl"), std::string::npos);
    // With all ids in one prompt, a single unstripped opening would be found here. The shared
    // introduction does not match, as it goes on with "The recording covers".
    EXPECT_EQ(built.prompt.find("You are a dentist's clinical scribe. Generate a "),
              std::string::npos);
}

}  // namespace
}  // namespace quillet
