/*
 * Merges two JSON template files into one cached set and builds the system prompt of a clinical
 * note from it. load_templates() does the merge, get_template() looks up each procedure id in the
 * result, and build_prompt() takes one template's prompt whole or joins several under headings,
 * then adds preset values, checklist results and tooth numbering. The cached set is published
 * complete and not edited afterwards. Trouble with the built-in file ends in an exception, trouble
 * with the user's file in a warning.
 */
#include "core/text/procedure_prompt.h"

#include <fmt/format.h>

#include "core/text/procedure_defaults.h"
#include "core/util/json_error.h"
#include "core/util/json_file.h"
#include "core/util/logging.h"
#include "core/util/text.h"

namespace quillet {
namespace fs = std::filesystem;

namespace {

logging::Logger log() {
    return logging::get("procedure_prompt");
}

const char* const MULTI_OPENING =
    "You are a dentist's clinical scribe. The recording covers MULTIPLE procedures performed "
    "in a single appointment. Generate ONE clinical note with one labelled section per "
    "procedure, in the order listed. Use defaults where the dictation doesn't explicitly say. "
    "Mark missing expected fields as '[not mentioned]'.";

std::string string_member(const Json& object, const char* key) {
    if (!object.is_object())
        return {};
    auto it = object.find(key);
    return (it != object.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// Removes a leading "<procedure_id>." from each item; other items stay as they are.
std::vector<std::string> without_prefix(std::vector<std::string> items, const std::string& id) {
    // With id "crown", "crown.shade" becomes "shade" while "filling.shade" stays whole. The full
    // stop belongs to the prefix, so an id that merely begins with the same letters is not cut.
    const std::string prefix = id + ".";
    for (auto& item : items) {
        if (item.starts_with(prefix))
            item.erase(0, prefix.size());
    }
    return items;
}

// "  <name>: <value>" for every expected field with a preset value.
std::vector<std::string> defaults_lines(const Json& tpl, const Config& config,
                                        const std::string& name_prefix) {
    std::vector<std::string> lines;
    auto fields = tpl.find("expected_fields");
    if (fields == tpl.end() || !fields->is_array())
        return lines;
    for (const auto& field : *fields) {
        // The value is found through the reference, but the line shows the field's own id: a field
        // "shade" referring to "crown.shade", with "A2" stored, gives "  shade: A2", or "
        // crown.shade: A2" when name_prefix is "crown.".
        std::string ref = string_member(field, "default_from_settings");
        if (ref.empty())
            continue;
        std::string value = procedure_defaults::get_value(config, ref);
        if (value.empty())
            continue;
        lines.push_back(fmt::format("  {}{}: {}", name_prefix, string_member(field, "id"), value));
    }
    return lines;
}

std::string closing_blocks(const std::vector<std::string>& defaults,
                           const std::vector<std::string>& dismissed,
                           const std::vector<std::string>& remaining, const Config& config) {
    std::string out;
    if (!defaults.empty()) {
        std::vector<std::string> block = {
            "<defaults>",
            "Use these dentist-set defaults wherever the dictation doesn't explicitly say "
            "otherwise. Mark them '(default)' in the note:"};
        block.insert(block.end(), defaults.begin(), defaults.end());
        block.push_back("</defaults>");
        out += "\n\n" + text::join(block, "\n");
    }
    if (!dismissed.empty()) {
        out += "\n\n<user_confirmed>\nThe dentist tapped to confirm they verbally covered: " +
               text::join(dismissed, ", ") + "\n</user_confirmed>";
    }
    if (!remaining.empty()) {
        out += "\n\n<user_did_not_confirm>\nThe dentist did NOT explicitly confirm covering: " +
               text::join(remaining, ", ") +
               ". If the transcript doesn't mention these, write '[not mentioned]'."
               "\n</user_did_not_confirm>";
    }
    std::string notation = text::trim(config.get_string("tooth_notation"));
    if (notation.empty())
        notation = "FDI";
    // Only "universal", in any letter case, selects the Universal text; any other setting, a
    // misspelt one included, gets FDI. This block is written even when the three lists are empty.
    const char* instruction =
        text::to_lower_ascii(notation) == "universal"
            ? "Use Universal (1-32) tooth numbering throughout the note. If the dictation uses "
              "FDI, convert it to Universal silently."
            : "Use FDI tooth numbering throughout the note (e.g. 11-18, 21-28, 31-38, 41-48). If "
              "the dictation uses Universal, convert it to FDI silently.";
    out += fmt::format("\n\n<tooth_notation>\n{}\n</tooth_notation>", instruction);
    return out;
}

}  // namespace

ProcedureTemplates::ProcedureTemplates(fs::path builtin_path, fs::path user_path)
    : builtin_path_(std::move(builtin_path)), user_path_(std::move(user_path)), intro_(INTRO_RE) {}

// mu_ is held only to read or swap the pointer, not while the files are read. Two threads that
// find no cache may both load; each gets a complete set, and the last to finish leaves its own in
// cache_.
std::shared_ptr<const Json> ProcedureTemplates::load_templates(bool force_reload) {
    if (!force_reload) {
        std::lock_guard lock(mu_);
        if (cache_)
            return cache_;
    }
    auto merged = std::make_shared<Json>(Json::object());
    try {
        Json builtin = json_file::read(builtin_path_);
        Json list = builtin.is_object() ? builtin.value("templates", Json::array()) : Json();
        if (!list.is_array())
            throw Error("its \"templates\" member is not a list");
        for (const auto& tpl : list) {
            std::string id = string_member(tpl, "id");
            if (id.empty())
                throw Error("a template has no \"id\"");
            (*merged)[id] = tpl;
        }
    } catch (const std::exception& e) {
        // cache_ is still untouched here, so a forced reload that fails leaves the earlier set in
        // use for later calls.
        throw ProcedureTemplateError(fmt::format("cannot load the procedure templates from {}: {}",
                                                 builtin_path_.string(), json_error_text(e)));
    }
    std::error_code ec;
    if (fs::exists(user_path_, ec)) {
        try {
            Json user = json_file::read(user_path_);
            if (!user.is_object())
                throw Error("the file does not hold a JSON object");
            Json list = user.value("templates", Json::array());
            if (!list.is_array())
                throw Error("its \"templates\" member is not a list");
            // User templates go into a copy that replaces *merged only at the end, so an exception
            // on the way leaves the built-ins whole, without half of the user's entries.
            Json with_user = *merged;
            for (const auto& tpl : list) {
                // An entry without a usable id is skipped here, whereas one in the built-in file
                // fails the load. An override must carry every member it needs: one with only "id"
                // and "label" keeps no system_prompt from the built-in.
                std::string id = string_member(tpl, "id");
                if (!id.empty())
                    with_user[id] = tpl;  // replaces whole, keeping the place
            }
            *merged = std::move(with_user);
        } catch (const std::exception& e) {
            log()->warn("user templates load failed ({}) — using built-ins only",
                        json_error_text(e));
        }
    }
    std::shared_ptr<const Json> result = merged;
    std::lock_guard lock(mu_);
    cache_ = result;
    return result;
}

// Returns a copy, so the caller's template outlives a reload; the local shared pointer keeps the
// set alive while it is searched.
Json ProcedureTemplates::get_template(const std::string& procedure_id) {
    auto set = load_templates();
    auto it = set->find(procedure_id);
    if (it != set->end())
        return *it;
    auto soap = set->find("soap");
    if (soap == set->end()) {
        throw ProcedureTemplateError("the procedure templates have no \"soap\" template");
    }
    return *soap;
}

std::string ProcedureTemplates::strip_intro(const std::string& system_prompt) const {
    auto m = intro_.find(system_prompt);
    if (!m || m->start != 0)
        return system_prompt;
    // "You are a dentist's clinical scribe. Generate a crown note. List the shade." becomes "List
    // the shade.", as the match includes the space after the second sentence.
    return system_prompt.substr(m->end);
}

BuiltPrompt build_prompt(ProcedureTemplates& templates, const std::string& procedure_id,
                         const Config& config, std::vector<std::string> dismissed_fields,
                         std::vector<std::string> remaining_fields) {
    return build_prompt(templates,
                        std::vector<std::string>{procedure_id.empty() ? "soap" : procedure_id},
                        config, std::move(dismissed_fields), std::move(remaining_fields));
}

BuiltPrompt build_prompt(ProcedureTemplates& templates, std::vector<std::string> procedure_ids,
                         const Config& config, std::vector<std::string> dismissed_fields,
                         std::vector<std::string> remaining_fields) {
    if (procedure_ids.empty())
        procedure_ids.push_back("soap");
    BuiltPrompt built;
    std::vector<std::string> defaults;

    if (procedure_ids.size() == 1) {
        const std::string& id = procedure_ids.front();
        // The single form names fields without their procedure, so checklist items are shortened
        // to match the bare names from defaults_lines(). The prefix is the requested id, even when
        // get_template() falls back to soap.
        dismissed_fields = without_prefix(std::move(dismissed_fields), id);
        remaining_fields = without_prefix(std::move(remaining_fields), id);
        Json tpl = templates.get_template(id);
        auto prompt = tpl.find("system_prompt");
        // This prompt is the whole base text, so its absence is an error. The multi-procedure form
        // accepts it: string_member() gives empty text and the section holds only its heading.
        if (prompt == tpl.end() || !prompt->is_string()) {
            throw ProcedureTemplateError(fmt::format(
                "the procedure template \"{}\" has no system_prompt", string_member(tpl, "id")));
        }
        built.prompt = prompt->get<std::string>();
        defaults = defaults_lines(tpl, config, "");
    } else {
        built.prompt = MULTI_OPENING;
        for (const auto& id : procedure_ids) {
            Json tpl = templates.get_template(id);
            std::string label = string_member(tpl, "label");
            if (label.empty())
                label = id;
            built.prompt += "\n\n## " + label + "\n" +
                            templates.strip_intro(string_member(tpl, "system_prompt"));
            // The id prefix keeps equal field names of different procedures apart. Checklist items
            // pass through this branch unchanged, so they match these names only if the caller
            // supplied them as "procedure_id.field".
            auto lines = defaults_lines(tpl, config, id + ".");
            defaults.insert(defaults.end(), lines.begin(), lines.end());
        }
    }
    built.defaults_applied = !defaults.empty();
    built.prompt += closing_blocks(defaults, dismissed_fields, remaining_fields, config);
    return built;
}

}  // namespace quillet
