#include "core/lifecycle/banner.h"

#include "core/net/url_text.h"
#include "core/speech/proxy_url.h"
#include "core/util/text.h"

namespace quillet::lifecycle {
namespace {

const std::string RULE(50, '=');

// The paste chord named on the "Mode" line: Linux pastes like Windows.
const char* paste_chord(OsKind os) {
    return os == OsKind::MacOS ? "Cmd+V" : "Ctrl+V";
}

}  // namespace

bool is_groq_key_missing(const Config& config) {
    return text::trim(config.get_string("groq_api_key")).empty();
}

std::vector<std::string> banner_lines(const Config& config, OsKind os) {
    const std::string hotkey = config.get_string("hotkey");
    const std::string secondary = config.get_string("hotkey_secondary");
    const std::string remote = config.get_string("remote_url");

    std::string hotkey_line = "  Hotkey : hold [" + hotkey + "]";
    if (!secondary.empty())
        hotkey_line += " or [" + secondary + "]";
    // The lock hint is shown whatever double_tap_lock says.
    hotkey_line += " to talk, double-tap [" + hotkey + "] to lock";

    std::vector<std::string> lines = {
        RULE,
        std::string("  Quillet v") + VERSION,
        RULE,
        hotkey_line,
        "  STT    : Groq Whisper (via proxy)",
        "  Proxy  : " + net::url_for_display(effective_proxy_url(config)),
    };
    if (!remote.empty()) {
        lines.push_back("  Remote : " + net::url_for_display(remote));
    } else {
        lines.push_back(std::string("  Mode   : local (paste via ") + paste_chord(os) + ")");
    }
    if (is_groq_key_missing(config)) {
        lines.push_back("  WARNING: No Groq API key set \xE2\x80\x94 enter one in the tray menu");
    }
    lines.push_back("  Quit   : Ctrl+C or tray > Quit");
    lines.push_back(RULE);
    return lines;
}

bool print_banner(const Config& config, std::ostream& out, const InputDeviceQuery& query_device,
                  OsKind os) {
    for (const auto& line : banner_lines(config, os))
        out << line << '\n';
    out.flush();
    bool found = false;
    try {
        found = query_device && query_device().has_value();
    } catch (const std::exception&) {
        found = false;  // an audio layer that fails to answer is a missing microphone
    }
    if (!found) {
        out << "  WARNING: No microphone detected \xE2\x80\x94 recording will not work\n";
    }
    out << '\n';
    out.flush();
    return found;
}

}  // namespace quillet::lifecycle
