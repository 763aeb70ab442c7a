/*
 * Checks the rules that decide whether the focused window is a remote desktop client, one detector
 * for each of macOS, Windows and Linux. Tables of cases go through run, which fills a FakeWindow,
 * calls the detector and checks both its answer and whether it asked for the window title. On
 * Linux the names also come from real processes, because the kernel shortens them, and on Windows
 * the step from image path to file name is tested separately. A query that throws must count as
 * "not remote".
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/delivery/remote_detect.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace quillet {
namespace {

// Answers from a table and remembers whether the title was asked for.
struct FakeWindow : FrontmostWindow {
    bool has = true;
    std::string id;
    std::optional<std::string> window_title;
    bool title_asked = false;
    bool exists() override { return has; }
    std::string app_id() override { return id; }
    std::optional<std::string> title() override {
        // Set before the answer is returned, so a title that cannot be read still counts as asked
        // for.
        title_asked = true;
        return window_title;
    }
};

// expect is the detector's answer and title_read says whether it may look at the title; {} as
// title means that none is available.
struct Case {
    const char* what;
    bool has;
    std::string id;
    std::optional<std::string> title;
    bool expect;
    bool title_read;
};

void run(const std::vector<Case>& cases, bool (*detect)(FrontmostWindow&)) {
    for (const auto& c : cases) {
        // A new window for each case, because title_asked is not reset once it is true.
        FakeWindow w;
        w.has = c.has;
        w.id = c.id;
        w.window_title = c.title;
        EXPECT_EQ(detect(w), c.expect) << c.what;
        EXPECT_EQ(w.title_asked, c.title_read) << c.what;
    }
}

TEST(RemoteDetect, MacRulesByBundleAndChromeTitle) {
    // The bundle id must match in exact case, but the title matches in any case and anywhere in
    // the text. Safari shows that a fitting title does not help an app outside the Chrome family:
    // it is not even read.
    run({{"no app", false, "", {}, false, false},
         {"microsoft rdc", true, "com.microsoft.rdc.macos", {}, true, false},
         {"bundle compare is case-sensitive", true, "com.microsoft.RDC.macos", {}, false, false},
         {"no bundle id", true, "", {}, false, false},
         {"chrome on crd tab", true, "com.google.Chrome", "Chrome Remote Desktop - Office", true, true},
         {"chrome any case", true, "org.chromium.Chromium", "my CHROME REMOTE DESKTOP", true, true},
         {"chrome other page", true, "com.google.Chrome", "Inbox - Mail", false, true},
         {"chrome title unreadable", true, "com.google.Chrome", std::nullopt, false, true},
         {"safari never", true, "com.apple.Safari", "Chrome Remote Desktop", false, false}},
        remote_detect::is_remote_desktop_focused_mac);
    // Pins the length of the list, so an entry added or lost by accident is noticed.
    EXPECT_EQ(remote_detect::MAC_REMOTE_BUNDLES().size(), 19u);
}

TEST(RemoteDetect, WindowsRulesByLowerCasedExeAndChromeTitle) {
    // Here the executable name matches in any case, unlike the bundle ids on macOS. The last row
    // has a listed name but no window, and the missing window decides.
    run({{"mstsc upper case", true, "MSTSC.EXE", {}, true, false},
         {"unopenable process gives empty name", true, "", {}, false, false},
         {"chrome crd", true, "chrome.exe", "chrome remote desktop", true, true},
         {"chrome other", true, "Chrome.exe", "News", false, true},
         {"edge with crd title", true, "msedge.exe", "Chrome Remote Desktop", false, false},
         {"no window", false, "mstsc.exe", {}, false, false}},
        remote_detect::is_remote_desktop_focused_windows);
    EXPECT_EQ(remote_detect::WINDOWS_REMOTE_EXES().size(), 16u);
}

TEST(RemoteDetect, LinuxRulesByProcessNameAndChromiumTitle) {
    // The id is the process name. Only the Chromium family leads to a look at the title, so gedit
    // is refused without one.
    run({{"remmina", true, "remmina", {}, true, false},
         {"xfreerdp", true, "xfreerdp", {}, true, false},
         {"vncviewer", true, "vncviewer", {}, true, false},
         {"chromium crd", true, "chromium", "Chrome Remote Desktop", true, true},
         {"chrome mail", true, "chrome", "Mail", false, true},
         {"unknown", true, "gedit", "Chrome Remote Desktop", false, false},
         {"no pid", true, "", {}, false, false}},
        remote_detect::is_remote_desktop_focused_linux);
}

// The Linux member knows a process by the name the kernel gives it, which keeps only the
// first 15 bytes of the executable's name. Real processes, started under each client's
// executable name, are what the rules must recognise.
TEST(RemoteDetect, LinuxClientsAreKnownByTheNameTheKernelGivesThem) {
    // Longer names arrive cut to 15 bytes: "realvnc-vncviewer" is seen as "realvnc-vncview" and
    // must still match. "remmina-file-wrapper" becomes "remmina-file-wr" and must not, so a shared
    // beginning is not enough.
    const struct {
        const char* executable;
        bool remote;
    } cases[] = {
        {"remmina", true},          {"xfreerdp3", true},         {"sdl-freerdp3", true},
        {"realvnc-vncviewer", true}, {"thincast-client", true},  {"gnome-connections", true},
        {"xtigervncviewer", true},  {"vmware-remotemks", true},  {"gedit", false},
        {"remmina-file-wrapper", false},
    };
    testing::TempDir dir;
    for (const auto& c : cases) {
        auto exe = dir / c.executable;
        // A copy and not a symbolic link, since /proc shows the resolved file and the loop below
        // compares it with our path.
        std::filesystem::copy_file("/bin/sleep", exe);
        exe = std::filesystem::canonical(exe);  // as /proc shows it, with TMPDIR resolved
        std::filesystem::permissions(exe, std::filesystem::perms::owner_exec,
                                     std::filesystem::perm_options::add);
        // Sleeping for 30 s outlasts the 5 s deadline, so the process is still there when its name
        // is read.
        testing::ChildProcess child({exe.string(), "30"});
        const std::string proc = "/proc/" + std::to_string(child.pid());
        // The name changes at exec, which has happened once the process runs our copy.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // With an error code, a link that cannot be read gives an empty path instead of an
        // exception; it differs from exe, so the loop tries again.
        std::error_code ec;
        while (std::filesystem::read_symlink(proc + "/exe", ec) != exe &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The loop may also have ended at the deadline, in which case comm could still hold the
        // name from before exec.
        ASSERT_EQ(std::filesystem::read_symlink(proc + "/exe", ec), exe) << c.executable;
        std::ifstream comm(proc + "/comm");
        FakeWindow w;
        // getline drops the newline that ends comm; with it the name would not match.
        std::getline(comm, w.id);
        EXPECT_EQ(remote_detect::is_remote_desktop_focused_linux(w), c.remote)
            << c.executable << " runs as \"" << w.id << "\"";
    }
}

// The Windows member reads the full image path; the rules see only its file name.
TEST(RemoteDetect, WindowsImagePathsAreReducedToTheExecutableName) {
    struct Case {
        std::string path, name;
    };
    // The name starts after the last separator of either kind, so mixed paths work. A path ending
    // in a separator gives an empty name, and a bare name is returned unchanged.
    const std::vector<Case> cases = {
        {"C:\\Program Files (x86)\\AnyDesk\\AnyDesk.exe", "AnyDesk.exe"},
        {"C:/Windows/System32/mstsc.exe", "mstsc.exe"},
        {"\\\\?\\C:\\Apps\\mixed/dir\\vmware-view.exe", "vmware-view.exe"},
        {"chrome.exe", "chrome.exe"},
        {"C:\\odd\\", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(remote_detect::executable_name(c.path), c.name) << c.path;

    FakeWindow w;
    w.id = remote_detect::executable_name("C:\\Program Files\\AnyDesk\\AnyDesk.exe");
    EXPECT_TRUE(remote_detect::is_remote_desktop_focused_windows(w));
}

TEST(RemoteDetect, AFailingQueryAnswersNo) {
    struct Throwing : FakeWindow {
        std::optional<std::string> title() override { throw std::runtime_error("gone"); }
    } w;
    // The name has to be Chrome's, otherwise the title would not be asked for and nothing would
    // throw.
    w.id = "chrome.exe";
    EXPECT_FALSE(remote_detect::is_remote_desktop_focused_windows(w));
}

}  // namespace
}  // namespace quillet
