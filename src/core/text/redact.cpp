/*
 * Replaces personal details in a text with numbered placeholders and returns a map that
 * reconstitute() uses to put them back. redact() runs the fixed patterns first and then passes the
 * result to an entity model, so the model sees text that already holds placeholders. Both layers
 * draw on one counter object per call, which keeps placeholders unique. The model is loaded on
 * first need or by warm_up() and shared through State; if it cannot be had, redact() returns the
 * pattern result, and gliner_load_failed() lets the caller find out.
 */
#include "core/text/redact.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "core/text/pcre_pattern.h"
#include "core/util/error.h"
#include "core/util/logging.h"
#include "core/util/text.h"
#include "platform/system_calls.h"

namespace quillet {
namespace fs = std::filesystem;

// Order matters when two patterns match the same span: "0412345678" fits both PHONE and MEDICARE,
// and PHONE wins because it comes first. apply_patterns() also uses positions in this list to find
// the prefix.
const std::vector<RegexPattern>& REGEX_PATTERNS() {
    static const std::vector<RegexPattern> patterns = {
        {R"(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b)", "EMAIL"},
        // The first alternative is the usual grouping of a mobile in international form,
        // "+61 412 345 678", which the general +61 alternative after it misses.
        {R"((?:\+61[\s-]?4\d{2}[\s-]?\d{3}[\s-]?\d{3})|(?:\+61[\s-]?\d{1,2}[\s-]?\d{3,4}[\s-]?\d{3,4})|(?:\b04\d{2}[\s-]?\d{3}[\s-]?\d{3}\b)|(?:\(0[2378]\)[\s-]?\d{4}[\s-]?\d{4}))",
         "PHONE"},
        {R"(\b\d{4}[\s-]?\d{5}[\s-]?\d{1}\b)", "MEDICARE"},
        {R"(\b\d{1,2}[/-]\d{1,2}[/-]\d{2,4}\b)", "DATE"},
        {R"(\b(?:NSW|VIC|QLD|WA|SA|TAS|ACT|NT)\s+\d{4}\b)", "POSTCODE"},
    };
    return patterns;
}

const std::vector<std::string>& DEFAULT_LABELS() {
    static const std::vector<std::string> labels = {
        "patient name",     "person name",           "doctor name",    "date of birth",
        "appointment date", "phone number",          "email address",  "street address",
        "medicare number",  "medical record number", "medication name"};
    return labels;
}

// Case is ignored, and a label outside the table gives "ENTITY". Labels with the same prefix share
// a counter, so a patient and a doctor become PERSON_1 and PERSON_2, not two separate series.
std::string prefix_for_label(std::string_view label) {
    static const std::map<std::string, std::string, std::less<>> prefixes = {
        {"patient name", "PERSON"},       {"person name", "PERSON"},
        {"doctor name", "PERSON"},        {"date of birth", "DATE"},
        {"appointment date", "DATE"},     {"phone number", "PHONE"},
        {"email address", "EMAIL"},       {"street address", "ADDRESS"},
        {"medicare number", "MEDICARE"},  {"medical record number", "MRN"},
        {"medication name", "MEDICATION"}};
    auto it = prefixes.find(text::to_lower_ascii(label));
    return it == prefixes.end() ? "ENTITY" : it->second;
}

namespace {

logging::Logger log() {
    return logging::get("redact");
}

// Per-call numbering: one counter per prefix, shared by both layers.
class Numbering {
  public:
    std::string next(const std::string& prefix) {
        // A new counter starts at 0 and is raised before use, so the first placeholder is, for
        // example, [PHONE_1].
        return fmt::format("[{}_{}]", prefix, ++counters_[prefix]);
    }

  private:
    std::unordered_map<std::string, int> counters_;
};

// Byte offset of every code point of `s`, plus s.size() at the end.
std::vector<size_t> code_point_offsets(std::string_view s) {
    std::vector<size_t> offsets;
    offsets.reserve(s.size() + 1);
    for (size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80)
            offsets.push_back(i);
    }
    offsets.push_back(s.size());
    return offsets;
}

bool is_blank(std::string_view s) {
    return text::trim(s).empty();
}

}  // namespace

struct Redactor::State {
    // Compiles in list order, so patterns[p] belongs to REGEX_PATTERNS()[p]. A pattern that does
    // not compile throws out of the Redactor constructor.
    explicit State(RecognizerLoader l) : loader(std::move(l)) {
        for (const auto& p : REGEX_PATTERNS())
            patterns.emplace_back(p.pattern);
    }

    RecognizerLoader loader;
    std::vector<text::PcrePattern> patterns;  // compiled once, immutable afterwards

    std::mutex load_mu;                            // held for the whole of a load
    std::unique_ptr<EntityRecognizer> model;       // written once, under load_mu
    std::atomic<EntityRecognizer*> held{nullptr};  // read without the lock
    std::atomic<bool> attempted{false};
    mutable std::mutex error_mu;  // separate from load_mu so readers never wait on a load
    std::string last_error;

    void set_error(std::string e) {
        std::lock_guard lock(error_mu);
        last_error = std::move(e);
    }

    // Returns the loaded model, loading it if need be, or null when the load fails. A failure is
    // not remembered as final: held stays null, so the next call tries again.
    EntityRecognizer* obtain(const std::optional<fs::path>& model_dir) {
        if (auto* m = held.load(std::memory_order_acquire))
            return m;
        std::lock_guard lock(load_mu);
        // Another thread may have finished loading while this one waited for the lock; without
        // this second look the model would be loaded twice and the pointer already handed out
        // would dangle.
        if (auto* m = held.load(std::memory_order_acquire))
            return m;
        if (model_dir) {
            // The model library's cache belongs in the models folder unless the user
            // already pointed it elsewhere. The program sets both at start-up, before its
            // threads run, so there this finds them set and changes nothing. A caller that
            // skips start-up must not have other threads reading the environment meanwhile.
            system_calls::set_environment_default("HF_HOME", *model_dir);
            system_calls::set_environment_default("TRANSFORMERS_CACHE", *model_dir);
        }
        log()->info("Loading GLiNER {} …", GLINER_MODEL_ID);
        try {
            auto loaded = loader ? loader(model_dir) : nullptr;
            if (!loaded)
                throw Error("no recogniser is available in this build");
            model = std::move(loaded);
            // Published only after model owns the object, so a thread that reads the pointer
            // without the lock sees a fully built recogniser.
            held.store(model.get(), std::memory_order_release);
            set_error({});
            log()->info("GLiNER loaded");
        } catch (const std::exception& e) {
            set_error(e.what());
            log()->error("GLiNER load failed: {} — caller must refuse cloud LLM call", e.what());
        }
        // Set after held, so a reader that sees attempted as true also sees the outcome and cannot
        // take a successful first load for a failure.
        attempted.store(true, std::memory_order_release);
        return held.load(std::memory_order_acquire);
    }

    std::string apply_patterns(std::string_view input, Numbering& numbering, EntityMap& map) const {
        struct Match {
            size_t start, end;
            size_t pattern;
        };
        std::vector<Match> matches;
        for (size_t p = 0; p < patterns.size(); ++p) {
            patterns[p].for_each(input, [&](text::ByteSpan m) {
                matches.push_back({m.start, m.end, p});
            });
        }
        // Earliest first; at one start the longest; at equal length the earlier pattern
        // (the stable sort keeps pattern order, as they were collected pattern by pattern).
        std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
            if (a.start != b.start)
                return a.start < b.start;
            return (a.end - a.start) > (b.end - b.start);
        });
        std::vector<Match> accepted;
        size_t last_end = 0;
        for (const auto& m : matches) {
            // Spans are half-open, so a match may begin exactly where the last one ended. With
            // matches 3..15, 3..10 and 15..20, the first and third are kept and the second is
            // dropped because 3 < 15.
            if (m.start >= last_end) {
                accepted.push_back(m);
                last_end = m.end;
            }
        }
        // Numbering runs from the end of the text, so placeholders are made last-first.
        std::vector<std::string> placeholders(accepted.size());
        // Of two phone numbers in a text, the later becomes [PHONE_1] and the earlier [PHONE_2];
        // map receives them in that order too. The model layer also works from the end and carries
        // on from these counters.
        for (size_t i = accepted.size(); i-- > 0;) {
            const auto& m = accepted[i];
            placeholders[i] = numbering.next(REGEX_PATTERNS()[m.pattern].prefix);
            map.emplace_back(placeholders[i], std::string(input.substr(m.start, m.end - m.start)));
        }
        std::string out;
        out.reserve(input.size());
        size_t pos = 0;
        // A second, forward pass copies the gaps between matches, so the offsets into input need
        // no adjusting as the length changes.
        for (size_t i = 0; i < accepted.size(); ++i) {
            out.append(input.substr(pos, accepted[i].start - pos));
            out += placeholders[i];
            pos = accepted[i].end;
        }
        out.append(input.substr(pos));
        return out;
    }
};

Redactor::Redactor(RecognizerLoader loader) : state_(std::make_shared<State>(std::move(loader))) {}

Redactor::~Redactor() = default;

// Runs the pattern layer alone and never loads the model.
std::pair<std::string, EntityMap> Redactor::redact_patterns(std::string_view input) const {
    if (is_blank(input))
        return {std::string(input), {}};
    Numbering numbering;
    EntityMap map;
    std::string out = state_->apply_patterns(input, numbering, map);
    return {std::move(out), std::move(map)};
}

std::pair<std::string, EntityMap> Redactor::redact(std::string_view input,
                                                   const std::vector<std::string>& labels,
                                                   const std::optional<fs::path>& model_dir) const {
    // Blank text comes back unchanged, before the model would be loaded for it.
    if (is_blank(input))
        return {std::string(input), {}};
    Numbering numbering;
    EntityMap map;
    std::string out = state_->apply_patterns(input, numbering, map);

    EntityRecognizer* model = state_->obtain(model_dir);
    if (!model)
        return {std::move(out), std::move(map)};

    // From here on a failure costs only model replacements. Those made before an exception stay,
    // each with its map entry, so the result can still be reconstituted.
    try {
        const auto& use_labels = labels.empty() ? DEFAULT_LABELS() : labels;
        auto entities = model->predict_entities(out, use_labels, ENTITY_THRESHOLD);
        std::stable_sort(entities.begin(), entities.end(),
                         [](const Entity& a, const Entity& b) { return a.start > b.start; });
        // Offsets index the text as the recogniser saw it. Replacing from the highest start
        // down leaves every lower offset valid, so one index serves the whole pass.
        const auto offsets = code_point_offsets(out);
        const size_t length = offsets.size() - 1;
        size_t lowest_replaced = length;
        for (const auto& e : entities) {
            // Filters again in case the recogniser returns entities under the threshold it was
            // given. A score equal to the threshold is kept.
            if (e.score < ENTITY_THRESHOLD)
                continue;
            // Checked before offsets is indexed. e.end == length is valid and uses the extra last
            // entry.
            if (e.start > e.end || e.end > length) {
                throw Error(fmt::format("entity {}..{} lies outside a text of {} characters",
                                        e.start, e.end, length));
            }
            if (e.start == e.end)
                continue;
            // Text in square brackets is taken for a placeholder from the pattern layer; replacing
            // it would nest one placeholder in another.
            if (e.text.size() >= 2 && e.text.front() == '[' && e.text.back() == ']')
                continue;
            // Entities arrive by falling start. After 5..9 is replaced the limit is 5, so 2..7 is
            // skipped while 2..5 is accepted. Of two entities with the same start, the one the
            // recogniser listed first wins.
            if (e.end > lowest_replaced) {
                // Overlapping entities would splice into a placeholder already made.
                log()->warn("GLiNER entity '{}' overlaps another one — skipped", e.label);
                continue;
            }
            std::string placeholder = numbering.next(prefix_for_label(e.label));
            size_t b_start = offsets[e.start];
            size_t b_end = offsets[e.end];
            out.replace(b_start, b_end - b_start, placeholder);
            map.emplace_back(std::move(placeholder), e.text);
            // Text below this point is untouched, so the byte offsets computed before the loop
            // still hold there.
            lowest_replaced = e.start;
        }
    } catch (const std::exception& e) {
        log()->warn("GLiNER pass failed ({}) — proceeding with regex-only redaction", e.what());
    } catch (...) {
        log()->warn("GLiNER pass failed (unknown error) — proceeding with regex-only redaction");
    }
    return {std::move(out), std::move(map)};
}

void Redactor::warm_up(const std::optional<fs::path>& model_dir) {
    // The thread captures its own shared_ptr to State, so the load can finish even if the Redactor
    // is destroyed first. A redact() call made meanwhile waits in obtain() for the same load.
    std::thread([state = state_, model_dir] {
        try {
            state->obtain(model_dir);
        } catch (const std::exception& e) {
            log()->error("GLiNER warm-up failed: {}", e.what());
        }
    }).detach();
}

// False before the first attempt has ended, so it does not tell "loaded" from "not tried yet".
// After a failure it turns false again once a later attempt succeeds.
bool Redactor::gliner_load_failed() const {
    return state_->attempted.load(std::memory_order_acquire) &&
           state_->held.load(std::memory_order_acquire) == nullptr;
}

std::string Redactor::gliner_load_error_detail() const {
    std::lock_guard lock(state_->error_mu);
    return state_->last_error;
}

// Returns the restored text and the number of replacements, counting a placeholder that occurs
// twice as two. Placeholders missing from the map stay as they are.
std::pair<std::string, size_t> reconstitute(std::string_view input, const EntityMap& entity_map) {
    if (entity_map.empty())
        return {std::string(input), 0};
    // The alternation "longest first, literal": candidates per first byte, longest first,
    // map order among equal lengths.
    std::vector<const std::pair<std::string, std::string>*> by_first[256];
    for (const auto& entry : entity_map) {
        // An empty key has no first byte to file it under, and matching it would never move the
        // scan forward.
        if (entry.first.empty())
            continue;
        by_first[static_cast<unsigned char>(entry.first[0])].push_back(&entry);
    }
    for (auto& list : by_first) {
        // If one key begins another, such as "A" and "AB", the longer must be tried first or it
        // could never match.
        std::stable_sort(list.begin(), list.end(), [](const auto* a, const auto* b) {
            return a->first.size() > b->first.size();
        });
    }
    std::string out;
    out.reserve(input.size());
    size_t count = 0;
    size_t i = 0;
    while (i < input.size()) {
        const auto& candidates = by_first[static_cast<unsigned char>(input[i])];
        const std::pair<std::string, std::string>* hit = nullptr;
        for (const auto* c : candidates) {
            // Near the end of input compare() takes only the bytes that are left, so a longer key
            // simply differs.
            if (input.compare(i, c->first.size(), c->first) == 0) {
                hit = c;
                break;
            }
        }
        if (hit) {
            out += hit->second;
            // The scan moves past the placeholder in input and never reads out, so restored text
            // that looks like a placeholder is not replaced again.
            i += hit->first.size();
            ++count;
        } else {
            out += input[i];
            ++i;
        }
    }
    return {std::move(out), count};
}

}  // namespace quillet
