#include "core/delivery/remote_detect.h"

#include "core/util/text.h"

namespace quillet::remote_detect {
namespace {

bool title_has_keyword(FrontmostWindow& window) {
    std::optional<std::string> title = window.title();
    if (!title || title->empty()) return false;
    return text::to_lower_ascii(*title).find(TITLE_KEYWORD) != std::string::npos;
}

bool decide(FrontmostWindow& window, const std::string& id, const std::set<std::string>& remote,
            const std::set<std::string>& browsers) {
    if (remote.count(id)) return true;
    if (browsers.count(id)) return title_has_keyword(window);
    return false;
}

// The kernel keeps only the first 15 bytes of an executable's name as the process name
// (/proc/<pid>/comm), so the tables list real names and compare their first 15 bytes.
constexpr size_t PROCESS_NAME_BYTES = 15;

std::set<std::string> as_process_names(std::initializer_list<const char*> executables) {
    std::set<std::string> out;
    for (const char* e : executables) out.insert(std::string(e).substr(0, PROCESS_NAME_BYTES));
    return out;
}

}  // namespace

const std::set<std::string>& MAC_REMOTE_BUNDLES() {
    static const std::set<std::string> s = {
        "com.amazon.workspaces",           "com.carriez.rustdesk",
        "com.citrix.receiver.icaviewer.mac", "com.citrix.XenAppViewer",
        "com.edovia.screens.mac",          "com.edovia.screens5",
        "com.lemonmojo.royaltsx",          "com.microsoft.rdc.macos",
        "com.microsoft.rdc.osx",           "com.nomachine.nxplayer",
        "com.p5sys.jump.mac.viewer",       "com.parsecgaming.parsec",
        "com.philandro.anydesk",           "com.screenconnect.client",
        "com.splashtop.PersonalBusiness",  "com.splashtop.splashtop-business",
        "com.teamviewer.TeamViewer",       "com.teamviewer.TeamViewerHost",
        "com.vmware.horizon",
    };
    return s;
}

const std::set<std::string>& MAC_BROWSER_BUNDLES() {
    static const std::set<std::string> s = {"com.google.Chrome", "org.chromium.Chromium",
                                            "com.google.Chrome.canary"};
    return s;
}

const std::set<std::string>& WINDOWS_REMOTE_EXES() {
    static const std::set<std::string> s = {
        "anydesk.exe",   "cdviewer.exe", "jumpdesktop.exe", "msrdc.exe",
        "mstsc.exe",     "nxclient.exe", "nxplayer.exe",    "parsecd.exe",
        "royalts.exe",   "rustdesk.exe", "screenconnect.windowsclient.exe",
        "strwinclt.exe", "teamviewer.exe", "vmware-view.exe", "wfica32.exe",
        "workspaces.exe",
    };
    return s;
}

const std::set<std::string>& WINDOWS_BROWSER_EXES() {
    static const std::set<std::string> s = {"chrome.exe"};
    return s;
}

const std::set<std::string>& LINUX_REMOTE_PROCESSES() {
    static const std::set<std::string> s = as_process_names({
        "remmina",          "xfreerdp",        "xfreerdp3",         "wlfreerdp",
        "sdl-freerdp",      "sdl-freerdp3",    "rdesktop",          "vncviewer",
        "xtigervncviewer",  "xvnc4viewer",     "tigervnc",          "xtightvncviewer",
        "krdc",             "vinagre",         "gnome-connections", "rustdesk",
        "anydesk",          "teamviewer",      "vmware-view",       "vmware-remotemks",
        "nxplayer",         "nxplayer.bin",    "wfica",             "parsecd",
        "realvnc-vncviewer", "x2goclient",     "thincast-client",
    });
    return s;
}

const std::set<std::string>& LINUX_BROWSER_PROCESSES() {
    static const std::set<std::string> s =
        as_process_names({"chrome", "chromium", "chromium-browser", "google-chrome"});
    return s;
}

const std::set<std::string>& LINUX_VM_VIEWER_PROCESSES() {
    static const std::set<std::string> s = as_process_names({
        "virtualboxvm", "virtualbox", "virt-viewer", "remote-viewer", "virt-manager",
        "gnome-boxes",  "vmware",     "vmplayer",    "vmware-vmx",    "qemu-system-x86_64",
        "qemu-system-aarch64", "spicy",
    });
    return s;
}

bool is_remote_desktop_focused_mac(FrontmostWindow& window) {
    try {
        if (!window.exists()) return false;
        // Bundle identifiers compare exactly, letter case included.
        return decide(window, window.app_id(), MAC_REMOTE_BUNDLES(), MAC_BROWSER_BUNDLES());
    } catch (...) {
        return false;
    }
}

std::string executable_name(std::string_view image_path) {
    size_t slash = image_path.find_last_of("\\/");
    return std::string(slash == std::string_view::npos ? image_path : image_path.substr(slash + 1));
}

bool is_remote_desktop_focused_windows(FrontmostWindow& window) {
    try {
        if (!window.exists()) return false;
        return decide(window, text::to_lower_ascii(window.app_id()), WINDOWS_REMOTE_EXES(),
                      WINDOWS_BROWSER_EXES());
    } catch (...) {
        return false;
    }
}

bool is_remote_desktop_focused_linux(FrontmostWindow& window) {
    try {
        if (!window.exists()) return false;
        return decide(window, text::to_lower_ascii(window.app_id()), LINUX_REMOTE_PROCESSES(),
                      LINUX_BROWSER_PROCESSES());
    } catch (...) {
        return false;
    }
}

bool captures_keyboard_linux(FrontmostWindow& window) {
    try {
        if (is_remote_desktop_focused_linux(window)) return true;
        return window.exists() &&
               LINUX_VM_VIEWER_PROCESSES().count(text::to_lower_ascii(window.app_id())) > 0;
    } catch (...) {
        return false;
    }
}

}  // namespace quillet::remote_detect
