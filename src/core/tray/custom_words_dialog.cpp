/*
 * Shows the configured words as one comma-separated text, splits the edited answer back into a
 * list, and stores that list in the running configuration and then in the settings file. The
 * closing alert depends on whether the file write succeeded.
 */
#include "core/tray/custom_words_dialog.h"

#include "core/util/logging.h"
#include "core/util/text.h"

namespace quillet::tray {

std::vector<std::string> parse_custom_words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    // The bound includes text.size() so that the piece after a trailing comma is handled too: "a,
    // b," gives "a", "b" and an empty piece, which is dropped. The last piece sets start to size +
    // 1, which ends the loop; empty text takes one pass and yields no words.
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos)
            comma = text.size();
        std::string word = text::trim(text.substr(start, comma - start));
        if (!word.empty())
            words.push_back(std::move(word));
        start = comma + 1;
    }
    return words;
}

void run_custom_words_dialog(Config& config, DesktopShell& shell,
                             const std::optional<std::filesystem::path>& config_path) {
    const std::string current = text::join(config.get_string_list("custom_words"), ", ");
    const auto answer = shell._ask_text_multiline(std::string(CUSTOM_WORDS_TITLE),
                                                  std::string(CUSTOM_WORDS_MESSAGE), current);
    // Cancelling keeps the old words, whereas an answer with no words in it goes on and clears the
    // list.
    if (!answer)
        return;
    const std::vector<std::string> words = parse_custom_words(*answer);
    // Created explicitly as an array, so an empty word list is stored as [] and not as null.
    Json value = Json::array();
    for (const auto& word : words)
        value.push_back(word);
    config.set("custom_words", value);
    const bool written = save_config_key("custom_words", value, config_path);
    logging::get("tray")->info("Custom words updated: {} words", words.size());
    if (!written) {
        // Saying "saved" here would be false: the words apply until Quillet quits, no longer.
        shell._show_alert("Custom Words",
                          "The words are in use now, but they could not be written to the "
                          "settings file, so they will be lost when Quillet quits. See the log "
                          "for details.",
                          "OK");
        return;
    }
    shell._show_alert("Saved", std::to_string(words.size()) + " custom words saved.", "OK");
}

}  // namespace quillet::tray
