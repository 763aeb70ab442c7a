#include "platform/windows/win32_clipboard.h"

#include <windows.h>

#include <cstring>
#include <string>

#include "core/util/retry.h"
#include "core/util/utf16.h"

namespace quillet::windows {
namespace {

// Another program usually holds the clipboard open for a few milliseconds at most.
constexpr int OPEN_ATTEMPTS = 50;
constexpr double OPEN_WAIT = 0.01;

struct ClipboardOpen {
    ~ClipboardOpen() { CloseClipboard(); }
};

struct OwnerWindow {
    HWND hwnd = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    ~OwnerWindow() {
        if (hwnd)
            DestroyWindow(hwnd);
    }
};

PasteError write_error(const char* why) {
    return PasteError(std::string("Could not put the text on the clipboard: ") + why +
                      " (Windows error " + std::to_string(GetLastError()) + ")");
}

// Global memory holding `bytes`, owned by the clipboard once SetClipboardData succeeds.
HGLOBAL global_copy(const void* bytes, std::size_t size) {
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, size);
    if (!mem)
        return nullptr;
    void* dst = GlobalLock(mem);
    if (!dst) {
        GlobalFree(mem);
        return nullptr;
    }
    std::memcpy(dst, bytes, size);
    GlobalUnlock(mem);
    return mem;
}

// The formats by which Windows' clipboard history and cloud clipboard, and managers that
// follow the "Clipboard Viewer Ignore" convention, know to skip an entry. Best effort.
void mark_private() {
    const DWORD zero = 0;
    for (const wchar_t* name :
         {L"ExcludeClipboardContentFromMonitorProcessing", L"CanIncludeInClipboardHistory",
          L"CanUploadToCloudClipboard", L"Clipboard Viewer Ignore"}) {
        UINT format = RegisterClipboardFormatW(name);
        if (!format)
            continue;
        if (HGLOBAL mem = global_copy(&zero, sizeof zero)) {
            if (!SetClipboardData(format, mem))
                GlobalFree(mem);
        }
    }
}

}  // namespace

std::optional<std::string> Win32Clipboard::get_text() {
    if (!retry([] { return OpenClipboard(nullptr) != 0; }, OPEN_ATTEMPTS, OPEN_WAIT, clock_)) {
        return std::nullopt;
    }
    ClipboardOpen open;
    if (!IsClipboardFormatAvailable(CF_UNICODETEXT))
        return std::string();
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    if (!data)
        return std::nullopt;
    const auto* chars = static_cast<const char16_t*>(GlobalLock(data));
    if (!chars)
        return std::nullopt;
    std::u16string_view text(chars, GlobalSize(data) / sizeof(char16_t));
    std::string utf8 = text::utf16_to_utf8(text.substr(0, text.find(u'\0')));
    GlobalUnlock(data);
    return utf8;
}

void Win32Clipboard::set_text(const std::string& text) {
    std::u16string wide = text::utf8_to_utf16(text);
    OwnerWindow owner;
    if (!owner.hwnd)
        throw write_error("no window to own it");
    if (!retry([&] { return OpenClipboard(owner.hwnd) != 0; }, OPEN_ATTEMPTS, OPEN_WAIT, clock_)) {
        throw write_error("another program keeps it open");
    }
    ClipboardOpen open;
    if (!EmptyClipboard())
        throw write_error("it could not be emptied");
    HGLOBAL mem = global_copy(wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
    if (!mem)
        throw write_error("out of memory");
    if (!SetClipboardData(CF_UNICODETEXT, mem)) {
        GlobalFree(mem);
        throw write_error("the system refused the text");
    }
    mark_private();
}

bool Win32Clipboard::wait_until_read(double timeout) {
    clock_.sleep_for(timeout);
    return false;
}

}  // namespace quillet::windows
