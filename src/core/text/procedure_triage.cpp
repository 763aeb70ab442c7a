/*
 * Asks a language model which procedure a transcript describes and accepts the answer only if it
 * is a known id. The reply is reduced to lower-case letters and underscores, then compared whole
 * with the list in VALID_IDS(). A blank transcript, a failed call or an unknown answer all lead to
 * "soap", and the last two leave a warning in the log.
 */
#include "core/text/procedure_triage.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/util/logging.h"
#include "core/util/text.h"

namespace quillet {

namespace {

logging::Logger log() {
    return logging::get("procedure_triage");
}

// A quoted, escaped rendering of the reply for the log, so stray control characters or
// quotes in it cannot break the log line.
std::string repr(std::string_view s) {
    // Single quotes are the default; double quotes are used when the text holds a single quote but
    // no double one. So it's is written "it's" with nothing escaped, and a quote needs a backslash
    // only when both kinds occur.
    const bool has_single = s.find('\'') != std::string_view::npos;
    const bool has_double = s.find('"') != std::string_view::npos;
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    // The loop variable is unsigned because a signed char would make UTF-8 bytes from 0x80 up
    // negative, and the c < 0x20 test would then escape them. As it is, they pass through
    // unchanged, while byte 0x1b becomes \x1b.
    for (unsigned char c : s) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c == static_cast<unsigned char>(quote)) {
                    out += '\\';
                    out += static_cast<char>(c);
                } else if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\x{:02x}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += quote;
    return out;
}

}  // namespace

// Keep this list in step with the one in TRIAGE_PROMPT(): an id offered there but missing here
// would be turned into "soap". The order has no effect, as the list is only searched.
const std::vector<std::string>& VALID_IDS() {
    static const std::vector<std::string> ids = {"soap",
                                                 "root_canal",
                                                 "restorative",
                                                 "crown_insert",
                                                 "implant_placement",
                                                 "simple_extraction",
                                                 "comprehensive_exam",
                                                 "surgical_extraction"};
    return ids;
}

const std::string& TRIAGE_PROMPT() {
    // Each element becomes one line, and adjacent literals without a comma between them form a
    // single element. The empty element makes the blank line before the rules.
    static const std::string prompt = text::join(
        {
            "You are classifying a dental dictation. Pick exactly one id from this list:",
            "- root_canal",
            "- simple_extraction",
            "- surgical_extraction",
            "- implant_placement",
            "- restorative",
            "- crown_insert",
            "- soap",
            "- comprehensive_exam",
            "",
            "Rules:",
            "- \"soap\" if the procedure isn't in the explicit list and there's no clear "
            "comprehensive exam structure.",
            "- \"comprehensive_exam\" if the dictation reads as a full check-up / new patient "
            "exam (multiple findings across quadrants, no single procedure).",
            "- Output ONLY the id. No prose. No quotes. No punctuation.",
        },
        "\n");
    return prompt;
}

std::string normalise_triage_reply(std::string_view reply) {
    std::string out;
    // "Root_Canal." becomes "root_canal", but "root canal" becomes "rootcanal", which is no valid
    // id. A sentence around the id runs together in the same way and is not recognised.
    for (char c : text::to_lower_ascii(reply)) {
        if ((c >= 'a' && c <= 'z') || c == '_')
            out += c;
    }
    return out;
}

std::string triage_procedure(std::string_view transcript, const Config& config,
                             const TriageLlmCall& llm) {
    // A blank transcript returns before the model is called.
    if (text::trim(transcript).empty())
        return "soap";
    std::string reply;
    try {
        // Thrown inside the try so that an empty function takes the same logged fallback as a
        // failed call.
        if (!llm)
            throw Error("no language-model provider is wired up");
        reply = llm(config, std::string(transcript), TRIAGE_PROMPT(), TRIAGE_TIMEOUT_SECONDS);
    } catch (const std::exception& e) {
        log()->warn("Triage LLM failed ({}) — falling back to soap", e.what());
        return "soap";
    } catch (...) {
        log()->warn("Triage LLM failed (unknown error) — falling back to soap");
        return "soap";
    }
    std::string id = normalise_triage_reply(reply);
    const auto& valid = VALID_IDS();
    if (std::find(valid.begin(), valid.end(), id) != valid.end())
        return id;
    // Logs the raw reply rather than the reduced id, so the log shows what the model really
    // answered.
    log()->warn("Triage returned unrecognised id {} — falling back to soap", repr(reply));
    return "soap";
}

}  // namespace quillet
