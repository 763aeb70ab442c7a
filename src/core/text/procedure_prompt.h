#pragma once
// Procedure templates (the built-in set plus the user's overrides) and the system prompt of
// a dental procedure note for one or several procedures done in one appointment.
//
// The assembled prompt is the system prompt only; the redacted transcript goes separately
// as the user message, so the prompt stays identical across dictations of the same
// procedures and defaults.
//
// Ownership and threading: the program creates one ProcedureTemplates at start-up and passes
// it by reference to the companion server and the defaults dialog. Every member is safe from
// any thread; the cached set is replaced whole on reload and readers keep whichever set they
// took.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/settings/config.h"
#include "core/text/pcre_pattern.h"
#include "core/util/error.h"

namespace quillet {

// The opening that the multi-procedure form strips from each template's prompt.
inline constexpr const char* INTRO_RE =
    R"(^You are a dentist'?s clinical scribe\. Generate a [^.]+\. )";

// The built-in file is missing or unreadable, or a template cannot be used.
class ProcedureTemplateError : public Error {
  public:
    using Error::Error;
};

class ProcedureTemplates {
  public:
    // `builtin_path`: procedure_templates.json shipped with the program (required).
    // `user_path`: procedure_templates_user.json in the configuration folder (optional).
    ProcedureTemplates(std::filesystem::path builtin_path, std::filesystem::path user_path);

    // The merged set: an ordered object id -> template. Built-ins in file order (an
    // overridden one keeps its place), new user ids after them. Cached after the first load.
    // Throws ProcedureTemplateError when the built-in file cannot be read or parsed.
    std::shared_ptr<const Json> load_templates(bool force_reload = false);

    // The template of `procedure_id`, or the `soap` template for an unknown id.
    Json get_template(const std::string& procedure_id);

    // The opening sentence pair matched by INTRO_RE removed once from the start, if present.
    std::string strip_intro(const std::string& system_prompt) const;

  private:
    std::filesystem::path builtin_path_;
    std::filesystem::path user_path_;
    text::PcrePattern intro_;
    std::mutex mu_;  // guards cache_ (the pointer, not the set it points to)
    std::shared_ptr<const Json> cache_;
};

struct BuiltPrompt {
    std::string prompt;
    bool defaults_applied = false;
};

// The system prompt for the procedures in `procedure_ids` (empty: soap alone; an empty id:
// soap). One id gives the single-procedure form, two or more (duplicates included) the
// multi-procedure form. `dismissed_fields` are the checklist items the dentist confirmed,
// `remaining_fields` those left unconfirmed. Throws ProcedureTemplateError when a template
// used in the single-procedure form has no system_prompt.
BuiltPrompt build_prompt(ProcedureTemplates& templates, std::vector<std::string> procedure_ids,
                         const Config& config, std::vector<std::string> dismissed_fields = {},
                         std::vector<std::string> remaining_fields = {});
BuiltPrompt build_prompt(ProcedureTemplates& templates, const std::string& procedure_id,
                         const Config& config, std::vector<std::string> dismissed_fields = {},
                         std::vector<std::string> remaining_fields = {});

}  // namespace quillet
