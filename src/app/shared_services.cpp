/*
 * Wires the concrete clients, stores and engines to the ports the dictation core takes, all in one
 * constructor's initialiser list. The underlying objects come first, then the ports built over
 * them, and last the local pipeline, which takes five of those members. The redaction recogniser
 * and the Whisper engine are handed over as factory functions.
 */
#include "app/shared_services.h"

#include "core/speech/custom_words.h"
#include "core/speech/device_id.h"
#include "engines/whisper/stt_local_win.h"

namespace quillet::app {
namespace {

// The redaction recogniser (GLiNER) is not part of this build: local mode then refuses to
// send anything to a provider, which is the safe answer.
std::unique_ptr<EntityRecognizer> no_recognizer(const std::optional<std::filesystem::path>&) {
    // Throwing, rather than returning a null pointer, gives the caller a reason it can report.
    throw Error("the GLiNER redaction engine is not included in this version of Quillet");
}

}  // namespace

// Members are built in the header's order, whatever this list says: http must stay declared before
// the clients that take it, and each port after its source.
SharedServices::SharedServices(PlatformMainContext& ctx, Clock& clock, OsKind os)
    : embedded(service::EmbeddedService::start_for(ctx.config, http, clock)),
      cloud_client(
          http,
          device_id::get_device_id(
              device_id::Sources::for_this_system(ctx.locations.get_config_dir())),
          [](const Config& c) { return custom_words::build_prompt(c.get("custom_words")); }, os),
      remote_sender(http),
      llm(http),
      template_store(ctx.locations),
      history(ctx.locations.user_file("history.json"), clock),
      audit(ctx.locations.user_file("audit.json"), clock),
      redactor(&no_recognizer),
      stt_local(SttBackendFactories{false, nullptr,
                                    [&locations = ctx.locations] {
                                        // The models folder is looked up when the factory runs, so
                                        // ctx.locations must outlive this object.
                                        return std::make_unique<whisper::SttLocalWin>(
                                            locations.get_models_dir(), [] { return false; });
                                    }},
                clock),
      templates(template_store),
      cloud(cloud_client),
      history_port(history),
      models([&locations = ctx.locations] { return locations.get_models_dir(); }),
      recognizer(stt_local),
      redactor_port(redactor),
      providers(llm),
      audit_port(audit),
      local(recognizer, redactor_port, providers, audit_port, models) {}

}  // namespace quillet::app
