// Text shaping and records: the regular-expression layer of redaction and reconstitution on
// a 2,000-word clinical dictation with 50 personal details (target under 2 ms each), and
// add_entry on a history file that is already full.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/records/history.h"
#include "core/text/redact.h"
#include "core/util/clock.h"
#include "core/util/logging.h"

namespace {

using namespace quillet;

// A dictation of about 2,000 words carrying 50 details of the five regex kinds.
std::string clinical_dictation() {
    const std::vector<std::string> filler = {
        "Patient presented with intermittent pain in the lower left quadrant,",
        "worse with cold and lingering for about a minute after the stimulus.",
        "Medical history reviewed with no changes; no known drug allergies reported.",
        "Tooth thirty six tender to percussion, probing depths within normal limits,",
        "mobility grade zero, and the bitewing radiograph shows distal caries approaching",
        "the pulp. Discussed options including root canal treatment and extraction,",
        "risks and benefits explained, and the patient consented to proceed today.",
        "Local anaesthetic given as an inferior alveolar nerve block with articaine,",
    };
    const std::vector<std::string> details = {
        "call back on 0412 345 678",    "Medicare 2123 45670 1",
        "seen on 14/03/2024",           "email jo.smith@clinic.com.au",
        "lives in Parramatta NSW 2150", "landline (02) 9876 5432",
        "referred on 3-11-24",          "mobile +61 4 1311 1222",
        "Medicare 3456 78901 2",        "Brunswick VIC 3056"};
    auto word_count = [](const std::string& s) {
        size_t n = 0;
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i] != ' ' && (i == 0 || s[i - 1] == ' '))
                ++n;
        }
        return n;
    };
    std::string text;
    size_t filler_i = 0, detail_i = 0;
    while (word_count(text) < 2000) {
        text += filler[filler_i++ % filler.size()] + " ";
        if (detail_i < 50 && filler_i % 3 == 0)
            text += details[detail_i++ % details.size()] + ", ";
    }
    return text;
}

Redactor& redactor() {
    static Redactor r([](const auto&) -> std::unique_ptr<EntityRecognizer> { return nullptr; });
    return r;
}

void BM_RedactRegexLayer(benchmark::State& state) {
    const std::string text = clinical_dictation();
    size_t placeholders = 0;
    for (auto _ : state) {
        auto result = redactor().redact_patterns(text);
        placeholders = result.second.size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["details"] = static_cast<double>(placeholders);
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_RedactRegexLayer)->Unit(benchmark::kMillisecond);

void BM_Reconstitute(benchmark::State& state) {
    auto [redacted, map] = redactor().redact_patterns(clinical_dictation());
    size_t replaced = 0;
    for (auto _ : state) {
        auto result = reconstitute(redacted, map);
        replaced = result.second;
        benchmark::DoNotOptimize(result);
    }
    state.counters["replaced"] = static_cast<double>(replaced);
}
BENCHMARK(BM_Reconstitute)->Unit(benchmark::kMillisecond);

// Each entry is a long dictation, so the file is near its realistic maximum size.
void BM_HistoryAddEntryOnFullFile(benchmark::State& state) {
    auto dir = std::filesystem::temp_directory_path() /
               ("quillet-bench-history-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    History history(dir / "history.json", system_clock());
    const std::string text = clinical_dictation().substr(0, 3000);
    for (size_t i = 0; i < History::MAX_ENTRIES; ++i)
        history.add_entry(text);
    for (auto _ : state)
        history.add_entry(text);
    state.counters["file_kB"] =
        static_cast<double>(std::filesystem::file_size(dir / "history.json")) / 1024.0;
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_HistoryAddEntryOnFullFile)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Quiet: the recogniser is absent on purpose here.
    logging::get("redact")->set_level(spdlog::level::off);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
