/*
 * Fills a settings object from a JSON file and environment variables through one table of fields.
 * Each row names a key, its variable, the kind of value and a setter; both sources go through the
 * same check and the same setter, so a new setting needs a struct member and one row. Rules that
 * span two settings are tested at the end, on the merged result. A failed check throws, so the
 * caller gets a complete settings object or none.
 */
#include "service/service_settings.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/util/logging.h"

namespace quillet::service {
namespace {

using Json = nlohmann::json;

// Picks the rule checked() applies: Text must be a string, the others a number or a string that
// parses as one.
enum class Kind { Text, Port, Count, Seconds };

struct Field {
    const char* key;  // in the JSON file
    const char* env;  // environment variable
    Kind kind;
    std::function<void(ServiceSettings&, const Json&)> apply;
};

// Makes the setter for one member. get<T>() converts a JSON number to T without a range check, so
// checked() has to run first.
template <typename T>
std::function<void(ServiceSettings&, const Json&)> set(T ServiceSettings::*member) {
    return [member](ServiceSettings& s, const Json& v) { s.*member = v.get<T>(); };
}

const std::vector<Field>& fields() {
    // Built once and never changed, so the pointer load_service_settings() takes into the table
    // stays valid.
    static const std::vector<Field> table = {
        {"bind_address", "QUILLET_SERVICE_BIND", Kind::Text, set(&ServiceSettings::bind_address)},
        {"port", "QUILLET_SERVICE_PORT", Kind::Port, set(&ServiceSettings::port)},
        {"tls_cert_file", "QUILLET_SERVICE_TLS_CERT", Kind::Text,
         set(&ServiceSettings::tls_cert_file)},
        {"tls_key_file", "QUILLET_SERVICE_TLS_KEY", Kind::Text,
         set(&ServiceSettings::tls_key_file)},
        {"stt_url", "QUILLET_SERVICE_STT_URL", Kind::Text, set(&ServiceSettings::stt_url)},
        {"stt_model", "QUILLET_SERVICE_STT_MODEL", Kind::Text, set(&ServiceSettings::stt_model)},
        {"llm_url", "QUILLET_SERVICE_LLM_URL", Kind::Text, set(&ServiceSettings::llm_url)},
        {"llm_model", "QUILLET_SERVICE_LLM_MODEL", Kind::Text, set(&ServiceSettings::llm_model)},
        {"upstream_timeout_seconds", "QUILLET_SERVICE_UPSTREAM_TIMEOUT", Kind::Seconds,
         set(&ServiceSettings::upstream_timeout_seconds)},
        {"shared_key", "QUILLET_SERVICE_SHARED_KEY", Kind::Text,
         set(&ServiceSettings::shared_key)},
        {"shared_key_requests_per_minute", "QUILLET_SERVICE_SHARED_KEY_PER_MINUTE", Kind::Count,
         set(&ServiceSettings::shared_key_requests_per_minute)},
        {"max_audio_bytes", "QUILLET_SERVICE_MAX_AUDIO_BYTES", Kind::Count,
         set(&ServiceSettings::max_audio_bytes)},
        {"max_text_bytes", "QUILLET_SERVICE_MAX_TEXT_BYTES", Kind::Count,
         set(&ServiceSettings::max_text_bytes)},
        {"max_connections", "QUILLET_SERVICE_MAX_CONNECTIONS", Kind::Count,
         set(&ServiceSettings::max_connections)},
        {"read_timeout_seconds", "QUILLET_SERVICE_READ_TIMEOUT", Kind::Count,
         set(&ServiceSettings::read_timeout_seconds)},
        {"latest_client_version", "QUILLET_SERVICE_LATEST_CLIENT_VERSION", Kind::Text,
         set(&ServiceSettings::latest_client_version)},
    };
    return table;
}

// Checks the value's type and range for its field; `from_env` values arrive as text.
Json checked(const Field& f, Json v, const std::string& where) {
    // Throws every time; the Json return type only lets callers write "return fail(...)". The
    // message holds the source and the key but not the value, which keeps the shared key out of
    // it.
    auto fail = [&](const std::string& why) -> Json {
        throw ServiceConfigError(where + ": " + f.key + " " + why);
    };
    if (f.kind == Kind::Text) {
        if (!v.is_string()) return fail("must be text");
        return v;
    }
    if (v.is_string()) {
        try {
            size_t pos = 0;
            std::string s = v.get<std::string>();
            double d = std::stod(s, &pos);
            // stod() stops at the first character it cannot use, so pos tells whether everything
            // was read: "120s" stops at 3 of 4 and is refused. An empty string makes stod() throw
            // and ends in the same message.
            if (pos != s.size()) return fail("must be a number");
            v = d;
        } catch (const std::exception&) {
            return fail("must be a number");
        }
    }
    if (!v.is_number()) return fail("must be a number");
    double d = v.get<double>();
    switch (f.kind) {
        case Kind::Port:
            // 8742.5 differs from its whole part and is refused. The upper bound matters because
            // the member has 16 bits: 70000 would be stored as 4464.
            if (d != static_cast<double>(static_cast<long>(d)) || d < 0 || d > 65535) {
                return fail("must be a port number from 0 to 65535");
            }
            return static_cast<long>(d);
        case Kind::Count:
            if (d != static_cast<double>(static_cast<long long>(d)) || d < 0 || d > 1e15) {
                return fail("must be a whole number of at least 0");
            }
            return static_cast<long long>(d);
        case Kind::Seconds:
            // Written as !(d > 0) so that NaN, which stod() reads from "nan", is refused too;
            // "inf" fails the upper bound.
            if (!(d > 0) || d > 3600) return fail("must be between 0 and 3600 seconds");
            return d;
        case Kind::Text: break;
    }
    return v;
}

}  // namespace

EnvLookup process_environment() {
    return [](const std::string& name) -> std::optional<std::string> {
        // A variable set to nothing differs from an unset one: it gives an empty string, which
        // clears a text setting and is refused for a number.
        const char* v = std::getenv(name.c_str());
        if (!v) return std::nullopt;
        return std::string(v);
    };
}

ServiceSettings load_service_settings(const std::optional<std::filesystem::path>& file,
                                      const EnvLookup& env) {
    ServiceSettings s;
    if (file) {
        std::ifstream in(*file, std::ios::binary);
        if (!in) throw ServiceConfigError("Cannot read service settings " + file->string());
        std::stringstream ss;
        ss << in.rdbuf();
        // With exceptions turned off, a syntax error gives a discarded value, reported below
        // together with valid JSON that is not an object.
        Json j = Json::parse(ss.str(), nullptr, false);
        if (j.is_discarded() || !j.is_object()) {
            throw ServiceConfigError("Service settings " + file->string() +
                                     " must be a JSON object");
        }
        for (const auto& [key, value] : j.items()) {
            const Field* field = nullptr;
            for (const Field& f : fields()) {
                if (key == f.key) field = &f;
            }
            if (!field) {
                throw ServiceConfigError(file->string() + ": unknown setting \"" + key + "\"");
            }
            field->apply(s, checked(*field, value, file->string()));
        }
        struct stat st {};
        // 077 masks the group and other bits: 0644 leaves 044 and warns, 0600 leaves 0. Loading
        // goes on after the warning, and a failed stat() skips it.
        if (j.contains("shared_key") && ::stat(file->c_str(), &st) == 0 &&
            (st.st_mode & 077) != 0) {
            logging::get("service")->warn(
                "{} holds the shared key but can be read by other users; chmod 600 it",
                file->string());
        }
    }
    for (const Field& f : fields()) {
        if (auto v = env(f.env)) f.apply(s, checked(f, Json(*v), f.env));
    }
    // Tested after both sources, so the certificate may come from the file and the key from the
    // environment.
    if (s.tls_cert_file.empty() != s.tls_key_file.empty()) {
        throw ServiceConfigError("tls_cert_file and tls_key_file must be given together");
    }
    return s;
}

}  // namespace quillet::service
