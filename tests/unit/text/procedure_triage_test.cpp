#include <gtest/gtest.h>

#include "core/text/procedure_triage.h"
#include "support/log_capture.h"

namespace quillet {
namespace {

struct Call {
    std::string text, prompt;
    double timeout = 0;
    int count = 0;
};

// The reply is copied into the returned function, but call is held by reference, so the Call
// object must outlive the function.
TriageLlmCall replying(std::string reply, Call& call) {
    return [reply, &call](const Config&, const std::string& text, const std::string& prompt,
                          double timeout) {
        ++call.count;
        call.text = text;
        call.prompt = prompt;
        call.timeout = timeout;
        return reply;
    };
}

struct ReplyCase {
    const char* reply;
    const char* expected;
};

class TriageReplies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(TriageReplies, AreNormalisedToAValidId) {
    Call call;
    EXPECT_EQ(
        triage_procedure("Tooth 36, pulp extirpated.", Config(), replying(GetParam().reply, call)),
        GetParam().expected);
    EXPECT_EQ(call.count, 1);
}

// Case, outer spaces, quotes, backticks and a full stop are cleaned away, and the digit in
// crown_insert2 is dropped too. A space inside is not turned into an underscore, so "root canal"
// matches no id and becomes soap, as do "implant" and an empty reply.
INSTANTIATE_TEST_SUITE_P(
    Cases, TriageReplies,
    ::testing::Values(ReplyCase{"root_canal", "root_canal"}, ReplyCase{"Root_Canal.", "root_canal"},
                      ReplyCase{"`root_canal`", "root_canal"},
                      ReplyCase{"\"Surgical_Extraction\"\n", "surgical_extraction"},
                      ReplyCase{"  comprehensive_exam  ", "comprehensive_exam"},
                      ReplyCase{"root canal", "soap"}, ReplyCase{"implant", "soap"},
                      ReplyCase{"crown_insert2", "crown_insert"}, ReplyCase{"", "soap"}));

TEST(Triage, SendsTheTranscriptWithTheTriagePromptAndFifteenSeconds) {
    Call call;
    triage_procedure("Extraction of 48 with flap.", Config(), replying("soap", call));
    EXPECT_EQ(call.text, "Extraction of 48 with flap.");
    EXPECT_DOUBLE_EQ(call.timeout, 15.0);
    EXPECT_EQ(call.prompt,
              "You are classifying a dental dictation. Pick exactly one id from this list:\n"
              "- root_canal\n"
              "- simple_extraction\n"
              "- surgical_extraction\n"
              "- implant_placement\n"
              "- restorative\n"
              "- crown_insert\n"
              "- soap\n"
              "- comprehensive_exam\n"
              "\n"
              "Rules:\n"
              "- \"soap\" if the procedure isn't in the explicit list and there's no clear "
              "comprehensive exam structure.\n"
              "- \"comprehensive_exam\" if the dictation reads as a full check-up / new patient "
              "exam (multiple findings across quadrants, no single procedure).\n"
              "- Output ONLY the id. No prose. No quotes. No punctuation.");
}

TEST(Triage, BlankTranscriptMakesNoCall) {
    Call call;
    // The reply would give root_canal, so soap together with a count of 0 shows the model was not
    // asked.
    EXPECT_EQ(triage_procedure(" \n ", Config(), replying("root_canal", call)), "soap");
    EXPECT_EQ(call.count, 0);
}

TEST(Triage, FailuresFallBackToSoapWithAWarning) {
    testing::LogCapture logs;
    auto failing = [](const Config&, const std::string&, const std::string&,
                      double) -> std::string { throw std::runtime_error("HTTP 500: overloaded"); };
    EXPECT_EQ(triage_procedure("Crown on 21.", Config(), failing), "soap");
    EXPECT_TRUE(
        logs.contains("[WARNING] Triage LLM failed (HTTP 500: overloaded) — falling back to soap"));
    // Having no function to call is handled like a failed call: soap comes back and nothing is
    // thrown.
    EXPECT_EQ(triage_procedure("Crown on 21.", Config(), nullptr), "soap");

    // The logged reply is quoted and escaped. One that contains an apostrophe gets double quotes,
    // others single quotes, and a newline is written as a backslash and n, which keeps the warning
    // on one line.
    Call call;
    EXPECT_EQ(triage_procedure("Crown on 21.", Config(), replying("it's a crown", call)), "soap");
    EXPECT_TRUE(logs.contains(
        "[WARNING] Triage returned unrecognised id \"it's a crown\" — falling back to soap"));
    EXPECT_EQ(triage_procedure("Crown on 21.", Config(), replying("root canal\n", call)), "soap");
    EXPECT_TRUE(logs.contains(
        "[WARNING] Triage returned unrecognised id 'root canal\\n' — falling back to soap"));
}

}  // namespace
}  // namespace quillet
