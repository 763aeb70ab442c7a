// The system's error texts in our messages, run under Wine in French by
// scripts/check-windows-members --run. A French Windows spells its texts with letters that
// the code page and UTF-8 write differently ("Accès refusé"); our messages are UTF-8, so the
// texts in them must be too, or the log and the dialogs show broken bytes.
//
// environment: LANG=fr_FR.UTF-8 LC_ALL=fr_FR.UTF-8
// sources: src/platform/windows/system_calls.cpp src/platform/windows/instance_lock.cpp
#include <windows.h>

#include <string>

#include "core/util/error.h"
#include "platform/instance_lock.h"
#include "platform/system_calls.h"
#include "platform/windows/system_text.h"
#include "windows/check.h"

namespace fs = std::filesystem;
using quillet::windows::error_text;
using namespace quillet::windows_check;

namespace {

bool valid_utf8(const std::string& text) {
    return text.empty() || ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                                 static_cast<int>(text.size()), nullptr, 0) > 0;
}

void texts_are_utf8(const fs::path&) {
    std::string denied = error_text(ERROR_ACCESS_DENIED);
    CHECK(valid_utf8(denied));
    CHECK(contains(denied, "refus\xC3\xA9"));  // "refusé"
    // The system's full stop and line end go; the text follows a colon in our messages.
    CHECK(denied.back() != '.' && denied.back() != '\n');
    // A code the system has no text for still says which it was.
    CHECK_EQ(error_text(0x2000FFFF), std::string("error 536936447"));
}

// A folder where a file should be: the system refuses access, in French.
void messages_carry_them(const fs::path& dir) {
    fs::path folder = dir / "config.json";
    fs::create_directories(folder);
    std::string denied = error_text(ERROR_ACCESS_DENIED);

    std::string write = error_of<quillet::Error>(
        [&] { quillet::system_calls::write_file_synced(folder, "x", {}); });
    CHECK(valid_utf8(write));
    check(contains(write, ": " + denied), "the write names the reason", __LINE__, write);

    std::string lock =
        error_of<quillet::Error>([&] { quillet::platform::InstanceLock::try_acquire(folder); });
    CHECK(valid_utf8(lock));
    check(contains(lock, ": " + denied), "the lock names the reason", __LINE__, lock);
}

}  // namespace

int main() {
    return run_parts({
        {"texts are UTF-8", texts_are_utf8},
        {"messages carry them", messages_carry_them},
    });
}
