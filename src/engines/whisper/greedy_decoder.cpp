/*
 * Chooses Whisper's output tokens by taking the highest-scoring permitted one at each step.
 * ModelConfig::load supplies the suppression and language lists, starting from defaults derived
 * from the tokenizer. A language code, which detect_language can supply, goes into prompt, and
 * decode continues from that prompt until the end token or the length limit. detect_language and
 * decode each start their own run of the model, so neither depends on the other having been
 * called.
 */
#include "engines/whisper/greedy_decoder.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "engines/whisper/model_file.h"

namespace quillet::whisper {
namespace {

// An absent key gives an empty list; a value of the wrong type is reported with the file and key.
std::vector<int> int_list(const nlohmann::json& j, const char* key, const std::string& origin) {
    std::vector<int> out;
    if (!j.contains(key))
        return out;
    if (!j[key].is_array())
        throw ModelFileError(origin + ": '" + key + "' is not a list");
    for (const auto& v : j[key]) {
        if (!v.is_number_integer())
            throw ModelFileError(origin + ": '" + key + "' holds a non-integer");
        out.push_back(v.get<int>());
    }
    return out;
}

}  // namespace

ModelConfig ModelConfig::defaults(const Tokenizer& tokenizer) {
    ModelConfig c;
    // "Ġ" is the byte-level form of a lone space.
    if (auto blank = tokenizer.find("\xC4\xA0"))
        c.suppress_ids_begin.push_back(*blank);
    // Banning the end token at the first step means that decoding cannot stop before it has
    // produced something.
    c.suppress_ids_begin.push_back(tokenizer.eot());
    for (const auto& [code, id] : tokenizer.languages())
        c.lang_ids.push_back(id);
    // Sorted so that the order does not depend on the tokenizer's container; on equal scores
    // detect_language keeps the earlier entry.
    std::sort(c.lang_ids.begin(), c.lang_ids.end());
    return c;
}

ModelConfig ModelConfig::load(const std::filesystem::path& dir, const Tokenizer& tokenizer) {
    ModelConfig c = defaults(tokenizer);
    std::filesystem::path path = dir / "config.json";
    // The file is optional, and without it the defaults stand.
    if (!std::filesystem::exists(path))
        return c;
    std::ifstream in(path, std::ios::binary);
    nlohmann::json j;
    try {
        in >> j;
    } catch (const nlohmann::json::exception& e) {
        throw ModelFileError(path.string() + " is not valid JSON (" + e.what() +
                             "); download the model again");
    }
    if (!j.is_object())
        throw ModelFileError(path.string() + " is not a JSON object");
    // A key that is present replaces its default list and does not add to it, so an empty list
    // removes the default entries.
    if (j.contains("suppress_ids"))
        c.suppress_ids = int_list(j, "suppress_ids", path.string());
    if (j.contains("suppress_ids_begin")) {
        c.suppress_ids_begin = int_list(j, "suppress_ids_begin", path.string());
    }
    if (j.contains("lang_ids"))
        c.lang_ids = int_list(j, "lang_ids", path.string());
    return c;
}

GreedyDecoder::GreedyDecoder(const WhisperModel& model, const Tokenizer& tokenizer,
                             const ModelConfig& config)
    : model_(model), tokenizer_(tokenizer), config_(config) {}

std::string GreedyDecoder::detect_language(const nn::Tensor& encoded) const {
    if (!tokenizer_.multilingual() || config_.lang_ids.empty())
        return "en";
    auto run = model_.start(encoded);
    // After the start token alone, the model's next-token scores rank the languages, so one step
    // is enough.
    std::vector<float> logits = model_.step(run, {tokenizer_.sot()});
    int best = -1;
    float best_score = -std::numeric_limits<float>::infinity();
    for (int id : config_.lang_ids) {
        // The list may come from a file, so ids outside the scores are skipped.
        if (id < 0 || static_cast<size_t>(id) >= logits.size())
            continue;
        if (logits[static_cast<size_t>(id)] > best_score) {
            best_score = logits[static_cast<size_t>(id)];
            best = id;
        }
    }
    // Falls back to English when no listed id could be scored or the winner has no language code.
    std::string code = best < 0 ? std::string() : tokenizer_.language_code(best);
    return code.empty() ? "en" : code;
}

std::vector<int> GreedyDecoder::prompt(const std::string& language) const {
    // The order matters to the model: start, language, task, then the no-timestamps token. A
    // multilingual model gets up to four tokens; an English-only one skips language and task and
    // gets at most two.
    std::vector<int> p{tokenizer_.sot()};
    if (tokenizer_.multilingual()) {
        auto lang = tokenizer_.language_token(language);
        if (!lang) {
            throw Error("The Whisper model does not know the language '" + language +
                        "'; choose another language or \"auto\"");
        }
        p.push_back(*lang);
        if (tokenizer_.transcribe())
            p.push_back(*tokenizer_.transcribe());
    }
    if (tokenizer_.no_timestamps())
        p.push_back(*tokenizer_.no_timestamps());
    return p;
}

std::vector<int> GreedyDecoder::decode(const nn::Tensor& encoded, const std::vector<int>& prompt,
                                       size_t max_new_tokens) const {
    const size_t ctx = model_.dims().text_ctx;
    // Leaves at least one free position and keeps the subtraction below from wrapping. With a
    // context of 448, a prompt of 4 and max_new_tokens = 500, limit is 444.
    if (prompt.size() >= ctx)
        throw Error("The decoder prompt is longer than the model's context");
    const size_t limit = std::min(max_new_tokens, ctx - prompt.size());
    const int eot = tokenizer_.eot();
    // Text tokens lie below EOT; every special token above it (SOT, languages, tasks,
    // timestamps) and any row beyond the vocabulary is never produced here.
    const size_t vocab = model_.dims().vocab;
    std::vector<char> banned(vocab, 0);
    // Starts one past EOT, so that EOT itself can still win and end the text.
    for (size_t id = static_cast<size_t>(eot) + 1; id < vocab; ++id)
        banned[id] = 1;
    for (int id : config_.suppress_ids) {
        if (id >= 0 && static_cast<size_t>(id) < vocab)
            banned[static_cast<size_t>(id)] = 1;
    }

    auto run = model_.start(encoded);
    // The first step takes the whole prompt. Later steps pass the same run and just the token
    // chosen last.
    std::vector<float> logits = model_.step(run, prompt);
    std::vector<int> out;
    for (size_t i = 0; i < limit; ++i) {
        // A fresh copy each time, so the bans added for the first token do not carry over to later
        // ones.
        std::vector<char> ban = banned;
        if (i == 0) {
            for (int id : config_.suppress_ids_begin) {
                if (id >= 0 && static_cast<size_t>(id) < vocab)
                    ban[static_cast<size_t>(id)] = 1;
            }
        }
        int best = -1;
        float best_score = -std::numeric_limits<float>::infinity();
        for (size_t id = 0; id < vocab; ++id) {
            // The strict comparison gives ties to the lowest id and never picks a NaN. logits must
            // hold a score for every id below vocab.
            if (!ban[id] && logits[id] > best_score) {
                best_score = logits[id];
                best = static_cast<int>(id);
            }
        }
        // best stays -1 when no permitted token has a usable score, which ends the text just as
        // EOT does. EOT is not added to the result.
        if (best < 0 || best == eot)
            break;
        out.push_back(best);
        // The limit is reached, so another model step would compute scores that nobody reads.
        if (i + 1 == limit)
            break;
        logits = model_.step(run, {best});
    }
    return out;
}

}  // namespace quillet::whisper
