// The local private pipeline: each failure row, the result record, and the promise that
// nothing but placeholder text ever reaches a provider.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/dictation/local_pipeline.h"
#include "core/util/text.h"
#include "port_fakes.h"
#include "support/dictation_fakes.h"
#include "support/log_capture.h"

namespace quillet::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string AUDIO = "OggS-the-audio-bytes";

struct Local {
    Local() { config.set("mode", "local"); }
    TranscriptionResult run(const std::string& prompt = "Tidy") {
        return pipeline._run_local_pipeline(AUDIO, config, 3.0, "ogg", prompt);
    }
    // True when some provider input carries a detail that redaction had to hide, or audio.
    bool provider_saw_private_data() const {
        for (const auto& t : provider.received) {
            if (t.find("Alice") != std::string::npos || t.find("0412") != std::string::npos ||
                t.find(AUDIO) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    Config config;
    FakeLocalRecognizer recognizer;
    FakeRedactor redactor;
    RecordingProvider provider;
    FakeAudit audit;
    FakeModels models;
    LocalPipeline pipeline{recognizer, redactor, provider, audit, models};
    LogCapture logs;
};

TEST(LocalPipeline, OnlyPlaceholderTextReachesTheProviderAndDetailsComeBack) {
    Local l;
    auto r = l.run("Tidy");
    ASSERT_THAT(l.provider.received, ElementsAre("[PERSON_1] called [PHONE_1] about her crown"));
    EXPECT_EQ(l.provider.prompts[0], "Tidy");
    EXPECT_EQ(l.provider.last_timeout, 30.0);
    EXPECT_EQ(r.text, "Alice Smith called 0412 345 678 about her crown.");
    EXPECT_EQ(r.raw, l.recognizer.text);
    EXPECT_EQ(r.engine, "local");
    EXPECT_EQ(r.redaction_count, 2);
    EXPECT_EQ(r.redaction_replaced, 2);
    EXPECT_EQ(r.provider, "openai");
    EXPECT_EQ(r.word_count, 9);
    EXPECT_EQ(r.latency_ms, 850);
    EXPECT_EQ(l.recognizer.heard, AUDIO);
    EXPECT_EQ(l.recognizer.heard_format, "ogg");
    ASSERT_EQ(l.audit.entries.size(), 1u);
    EXPECT_THAT(l.audit.entries[0],
                ElementsAre(l.recognizer.text, "[PERSON_1] called [PHONE_1] about her crown", "2",
                            "openai", "gpt-4o-mini"));
}

TEST(LocalPipeline, ConfiguredLabelsAreHandedToTheRedactor) {
    Local l;
    l.config.set("redaction", Json{{"labels", Json::array({"person", "medication"})}});
    l.run();
    EXPECT_THAT(l.redactor.seen_labels, ElementsAre("person", "medication"));
}

TEST(LocalPipeline, SilenceMakesNoProviderCallAndNoAuditEntry) {
    Local l;
    l.recognizer.text = "  \n ";
    auto stage = l.pipeline._run_local_pipeline_split_stt(AUDIO, l.config, 3.0, "ogg");
    EXPECT_TRUE(stage._empty);
    EXPECT_TRUE(stage.provider.empty());
    auto r = l.pipeline._run_local_pipeline_split_clean(stage, l.config, "Tidy");
    EXPECT_EQ(text::trim(r.text), "");
    EXPECT_EQ(r.engine, "local");
    EXPECT_EQ(r.word_count, 0);
    EXPECT_THAT(l.provider.received, IsEmpty());
    EXPECT_THAT(l.audit.entries, IsEmpty());
    EXPECT_EQ(l.redactor.redactions, 0);
}

TEST(LocalPipeline, RedactionOffSendsTheTranscriptAndStillAudits) {
    Local l;
    l.config.set("redaction", Json{{"enabled", false}});
    auto r = l.run();
    EXPECT_THAT(l.provider.received, ElementsAre(l.recognizer.text));
    EXPECT_EQ(r.redaction_count, 0);
    EXPECT_EQ(l.redactor.redactions, 0);
    ASSERT_EQ(l.audit.entries.size(), 1u);
    EXPECT_EQ(l.audit.entries[0][2], "0");
}

TEST(LocalPipeline, MissingLanguageDefaultsToEnglish) {
    Local l;
    l.recognizer.language = "";
    EXPECT_EQ(l.run().language, "en");
}

// Failures of the first half: the half fails and the provider hears nothing.
struct Refusal {
    const char* name;
    std::function<void(Local&)> arrange;
    std::string message;
};

class FirstHalfFailures : public ::testing::TestWithParam<Refusal> {};

TEST_P(FirstHalfFailures, FailWithTheirMessageAndSendNothing) {
    Local l;
    GetParam().arrange(l);
    try {
        l.run();
        FAIL() << "the pipeline should have failed";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), GetParam().message);
    }
    EXPECT_THAT(l.provider.received, IsEmpty());
    EXPECT_THAT(l.audit.entries, IsEmpty());
}

const std::string REFUSAL =
    "PII redaction model failed to load: model file truncated. Refusing to send transcript to "
    "cloud.";

INSTANTIATE_TEST_SUITE_P(
    LocalPipeline, FirstHalfFailures,
    ::testing::Values(
        Refusal{"RecogniserFails", [](Local& l) { l.recognizer.error = "Whisper model missing"; },
                "Whisper model missing"},
        Refusal{"ModelFailedBefore", [](Local& l) { l.redactor.load_failed = true; }, REFUSAL},
        Refusal{"ModelFailedBeforeWithRedactionOff",
                [](Local& l) {
                    l.redactor.load_failed = true;
                    l.config.set("redaction", Json{{"enabled", false}});
                },
                REFUSAL},
        Refusal{"ModelFailsDuringThisDictation",
                [](Local& l) { l.redactor.fail_on_first_load = true; }, REFUSAL}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LocalPipeline, ProviderFailureDeliversTheUncleanedTranscriptWithDetailsBack) {
    Local l;
    l.provider.error = "401 invalid key";
    auto r = l.run();
    EXPECT_EQ(r.text, l.recognizer.text);
    EXPECT_TRUE(l.logs.contains(
        "[WARNING] BYOK provider [openai] failed: 401 invalid key — pasting redacted raw text"));
    EXPECT_EQ(l.audit.entries.size(), 1u);
    EXPECT_FALSE(l.provider_saw_private_data());
}

TEST(LocalPipeline, ProviderThatDropsEveryPlaceholderIsWarnedAboutAndDelivered) {
    Local l;
    l.provider.strip_tags = true;
    auto r = l.run();
    EXPECT_EQ(r.text, "Someone called about a crown.");
    EXPECT_EQ(r.redaction_replaced, 0);
    EXPECT_TRUE(l.logs.contains(
        "[WARNING] LLM stripped all redaction tags — pasted text may be missing names. "
        "entity_map had 2 items."));
}

TEST(LocalPipeline, AuditFailureIsOnlyAWarning) {
    Local l;
    l.audit.fail = true;
    auto r = l.run();
    EXPECT_EQ(r.text, "Alice Smith called 0412 345 678 about her crown.");
    EXPECT_TRUE(l.logs.contains("[WARNING] audit write failed: disk full — dictation continuing"));
}

TEST(LocalPipeline, UnexpectedSecondHalfErrorFailsTheHalf) {
    Local l;
    l.redactor.reconstitute_error = "placeholder table corrupt";
    EXPECT_THROW(l.run(), std::runtime_error);
    EXPECT_THAT(l.audit.entries, IsEmpty());
}

TEST(LocalPipeline, NoFailureEverLetsPrivateDataReachTheProvider) {
    const std::vector<std::function<void(Local&)>> failures = {
        [](Local&) {},
        [](Local& l) { l.provider.error = "timeout"; },
        [](Local& l) { l.provider.strip_tags = true; },
        [](Local& l) { l.audit.fail = true; },
        [](Local& l) { l.redactor.load_failed = true; },
        [](Local& l) { l.redactor.fail_on_first_load = true; },
        [](Local& l) { l.recognizer.error = "decode error"; },
        [](Local& l) { l.redactor.reconstitute_error = "boom"; },
    };
    for (size_t i = 0; i < failures.size(); ++i) {
        Local l;
        failures[i](l);
        try {
            l.run();
        } catch (const std::exception&) {
        }
        EXPECT_FALSE(l.provider_saw_private_data()) << "case " << i;
    }
}

// --- the background download -------------------------------------------------------------

struct Downloads {
    FakeModels models;
    FakeShell shell;
    JoiningThreads threads;
    LocalModelDownloads downloads{models, shell, threads, OsKind::MacOS};
    LogCapture logs;
};

TEST(LocalModelDownload, ConcurrentKickoffsStartOneDownloadOfTheFixedSize) {
    Downloads d;
    d.models.hold = true;
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&] { d.downloads._kickoff_local_models_download("/models"); });
    }
    for (auto& t : callers)
        t.join();
    d.models.hold = false;
    d.threads.join_all();
    EXPECT_EQ(d.models.downloads.load(), 1);
    EXPECT_EQ(d.threads.count("local-models-dl"), 1);
    EXPECT_EQ(d.models.downloaded_size, "medium.en");
    EXPECT_TRUE(d.downloads.download_started()) << "a finished download is not repeated";
    auto notes = d.shell.notes();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_THAT(notes[0], ElementsAre("Quillet", "Downloading local models",
                                      "Whisper + GLiNER (~2.3 GB). Cloud mode keeps working in "
                                      "the meantime."));
    EXPECT_EQ(notes[1][1], "Local models ready");
    d.downloads._kickoff_local_models_download("/models");
    d.threads.join_all();
    EXPECT_EQ(d.models.downloads.load(), 1);
}

TEST(LocalModelDownload, FailureIsReportedAndAllowsARetry) {
    Downloads d;
    d.models.download_error = "connection reset";
    d.downloads._kickoff_local_models_download("/models");
    d.threads.join_all();
    EXPECT_TRUE(d.logs.contains("[ERROR] Model download failed: connection reset"));
    auto notes = d.shell.notes();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_THAT(notes[1], ElementsAre("Quillet", "Local model download failed",
                                      "connection reset. You can retry from the menu bar."));
    EXPECT_FALSE(d.downloads.download_started());
    d.downloads._kickoff_local_models_download("/models");
    d.threads.join_all();
    EXPECT_EQ(d.models.downloads.load(), 2);
}

TEST(LocalModelDownload, WindowsAndFailedNotificationsAreLoggedInstead) {
    for (OsKind os : {OsKind::Windows, OsKind::MacOS}) {
        Downloads d;
        LocalModelDownloads downloads{d.models, d.shell, d.threads, os};
        d.shell.fail = os == OsKind::MacOS;
        downloads._kickoff_local_models_download("/models");
        d.threads.join_all();
        EXPECT_THAT(d.shell.notes(), IsEmpty());
        EXPECT_TRUE(d.logs.contains(
            "[INFO] [Downloading local models] Whisper + GLiNER (~2.3 GB). Cloud mode keeps "
            "working in the meantime."));
    }
}

}  // namespace
}  // namespace quillet::testing
