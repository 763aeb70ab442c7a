#pragma once
// The modules every platform main builds the same way, once, for the life of the process:
// the transcription clients over one connection pool (with the transcription service
// in-process when the configuration points at the built-in address), the records, text
// shaping and local recognition. Only the desktop members and their wiring differ per
// platform, and those stay in each platform main.
//
// Ownership and threading: the platform main owns one SharedServices on its stack for the
// life of the UI loop; members are built in declaration order on the main thread. Each member
// keeps its own threading rules (see its header).
#include <memory>

#include "app/dictation_adapters.h"
#include "app/platform_main.h"
#include "core/delivery/remote.h"
#include "core/dictation/local_pipeline.h"
#include "core/dictation/record_adapters.h"
#include "core/net/http_client.h"
#include "core/records/audit.h"
#include "core/records/history.h"
#include "core/speech/stt_groq.h"
#include "core/speech/stt_local.h"
#include "core/text/llm_providers.h"
#include "core/text/redact.h"
#include "core/text/templates.h"
#include "core/util/clock.h"
#include "core/util/os_kind.h"
#include "service/embedded_service.h"

namespace quillet::app {

struct SharedServices {
    SharedServices(PlatformMainContext& ctx, Clock& clock, OsKind os);

    net::HttpClient http;
    std::unique_ptr<service::EmbeddedService> embedded;
    SttGroq cloud_client;
    RemoteSender remote_sender;
    quillet::LlmProviders llm;

    TemplateStore template_store;
    History history;
    Audit audit;
    quillet::Redactor redactor;

    // Local recognition on our own Whisper engine.
    SttLocal stt_local;

    // The dictation core's ports over the modules above, and the local private pipeline.
    dictation::OggOpusCompressor compressor;
    dictation::TemplateStoreSource templates;
    Cloud cloud;
    dictation::HistoryRecords history_port;
    Models models;
    LocalRecognizerPort recognizer;
    RedactorPort redactor_port;
    Providers providers;
    dictation::AuditRecords audit_port;
    dictation::LocalPipeline local;
};

}  // namespace quillet::app
