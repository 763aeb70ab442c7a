/*
 * Asks the user for an API key, checks it, and puts it into the running configuration before
 * writing it to the settings file. The prompt shows a key already in effect in masked form.
 * Cancelling, blank input or a refused key ends the dialog with the configuration unchanged.
 */
#include "core/tray/api_key_dialog.h"

#include "core/text/api_key.h"
#include "core/util/logging.h"
#include "core/util/text.h"

namespace quillet::tray {
namespace {

constexpr std::size_t MASK_THRESHOLD = 12;

}  // namespace

// Being over the threshold keeps the two visible parts from overlapping: 13 characters show 8 and
// 4 with one hidden, while 12 give asterisks.
std::string mask_api_key(std::string_view key) {
    if (key.size() <= MASK_THRESHOLD)
        return "********";
    return std::string(key.substr(0, 8)) + "..." + std::string(key.substr(key.size() - 4));
}

std::string api_key_message(const Config& config) {
    const std::string key = api_key::get_effective_api_key(config);
    if (!key.empty())
        return "Current key: " + mask_api_key(key) +
               "\n\nPaste a new key to replace it, or cancel.";
    return "You need a Groq API key to use Quillet.\n\nClick OK, then paste your key. If you don't "
           "have one, cancel and visit " +
           groq_console_url(config) + " to get a free key.";
}

void run_api_key_dialog(Config& config, DesktopShell& shell,
                        const std::optional<std::filesystem::path>& config_path) {
    auto log = logging::get("tray");
    const std::string title(API_KEY_TITLE);
    // The effective key is tested first, so the browser offer appears only when there is none.
    // Declining it still leads to the key prompt.
    if (api_key::get_effective_api_key(config).empty() &&
        shell._ask_ok_cancel(title, "Open browser to get a free Groq API key?")) {
        shell.open_url(groq_console_url(config));
    }
    const auto answer = shell._ask_string(title, api_key_message(config), "");
    if (!answer)
        return;
    const std::string key = text::trim(*answer);
    if (key.empty())
        return;

    // Must run before config.set, so that a refused key does not replace the one in use.
    const std::string warning = api_key::describe_non_groq_key(key);
    if (!warning.empty()) {
        log->warn("Rejecting non-Groq API key: {}", warning);
        shell._show_alert("Wrong API key service", warning, "OK");
        return;
    }

    // Set in memory first, so the key takes effect even if the file write below fails.
    config.set("groq_api_key", key);
    if (!save_config_key("groq_api_key", key, config_path)) {
        // Saying "saved" here would be false: the key works until Quillet quits, no longer.
        shell._show_alert("Quillet",
                          "The key is in use now, but it could not be written to the settings "
                          "file, so it will be lost when Quillet quits. See the log for details.",
                          "OK");
        return;
    }
    log->info("Groq API key updated");
    shell._show_alert("Quillet", "API key saved!", "OK");
}

}  // namespace quillet::tray
