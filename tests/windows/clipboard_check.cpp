// The Windows clipboard member, run under Wine by scripts/check-windows-members --run:
// Unicode text both ways, the marks that keep dictations out of clipboard history, an empty
// clipboard, and another program holding the clipboard open for a while or for good.
//
// sources: src/platform/windows/win32_clipboard.cpp src/core/util/clock.cpp src/core/util/retry.cpp src/core/util/utf16.cpp
#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "core/util/clock.h"
#include "platform/windows/win32_clipboard.h"
#include "windows/check.h"

namespace fs = std::filesystem;
using quillet::windows::Win32Clipboard;
using namespace quillet::windows_check;

namespace {

// The DWORD stored under a registered format, or -1 when the format is absent.
long long marked(const wchar_t* format_name) {
    UINT format = ::RegisterClipboardFormatW(format_name);
    long long value = -1;
    if (!::OpenClipboard(nullptr))
        return -2;
    if (HANDLE data = ::GetClipboardData(format)) {
        if (const auto* p = static_cast<const DWORD*>(::GlobalLock(data))) {
            value = *p;
            ::GlobalUnlock(data);
        }
    }
    ::CloseClipboard();
    return value;
}

// Another program that opens the clipboard on its own thread and keeps it until `hold` has
// passed or, with no time given, until release() is called.
class Holder {
  public:
    explicit Holder(std::optional<std::chrono::milliseconds> hold = std::nullopt)
        : release_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        HANDLE opened = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD wait = hold ? static_cast<DWORD>(hold->count()) : INFINITE;
        thread_ = std::thread([this, opened, wait] {
            HWND window = ::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                            nullptr, ::GetModuleHandleW(nullptr), nullptr);
            bool open = ::OpenClipboard(window) != 0;
            ::SetEvent(opened);
            ::WaitForSingleObject(release_, wait);
            if (open)
                ::CloseClipboard();
            ::DestroyWindow(window);
        });
        ::WaitForSingleObject(opened, INFINITE);
        ::CloseHandle(opened);
    }
    void release() { ::SetEvent(release_); }
    ~Holder() {
        release();
        thread_.join();
        ::CloseHandle(release_);
    }

  private:
    HANDLE release_;
    std::thread thread_;
};

void text_round_trip(const fs::path&) {
    Win32Clipboard clipboard(quillet::system_clock());
    for (const std::string text : {"plain", "Zahnärztin: Füllung 36 ✓", "𝄞 outside the BMP",
                                   "line one\r\nline two", ""}) {
        clipboard.set_text(text);
        CHECK_EQ(clipboard.get_text().value_or("(unreadable)"), text);
    }
}

void dictations_are_marked_private(const fs::path&) {
    Win32Clipboard clipboard(quillet::system_clock());
    clipboard.set_text("private dictation");
    CHECK(marked(L"ExcludeClipboardContentFromMonitorProcessing") == 0);
    CHECK(marked(L"CanIncludeInClipboardHistory") == 0);
    CHECK(marked(L"CanUploadToCloudClipboard") == 0);
    CHECK(marked(L"Clipboard Viewer Ignore") == 0);
}

void a_clipboard_without_text_reads_empty(const fs::path&) {
    CHECK(::OpenClipboard(nullptr) != 0);
    ::EmptyClipboard();
    ::CloseClipboard();
    Win32Clipboard clipboard(quillet::system_clock());
    std::optional<std::string> text = clipboard.get_text();
    CHECK(text.has_value());
    CHECK_EQ(text.value_or("(unreadable)"), "");
}

void a_brief_holder_is_waited_for(const fs::path&) {
    Win32Clipboard clipboard(quillet::system_clock());
    {
        Holder other(std::chrono::milliseconds(150));
        clipboard.set_text("after the wait");
    }
    CHECK_EQ(clipboard.get_text().value_or("(unreadable)"), "after the wait");
}

void a_holder_that_never_lets_go_is_an_error(const fs::path&) {
    Win32Clipboard clipboard(quillet::system_clock());
    clipboard.set_text("before");
    {
        Holder other;
        std::string message = error_of<quillet::PasteError>([&] { clipboard.set_text("lost"); });
        CHECK(contains(message, "Could not put the text on the clipboard: another program keeps it open"));
        CHECK(!clipboard.get_text().has_value());
    }
    CHECK_EQ(clipboard.get_text().value_or("(unreadable)"), "before");
}

}  // namespace

int main() {
    return run_parts({
        {"text round trip", text_round_trip},
        {"private marks", dictations_are_marked_private},
        {"no text", a_clipboard_without_text_reads_empty},
        {"brief holder", a_brief_holder_is_waited_for},
        {"endless holder", a_holder_that_never_lets_go_is_an_error},
    });
}
