#include "platform/linux/x11_key_capture.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/settings/config.h"

namespace quillet {
namespace {

constexpr unsigned EVDEV_OFFSET = 8;

// The keysym each named key carries on a standard layout; used to follow a layout that puts
// the key on another keycode.
const std::map<std::string, KeySym>& hotkey_keysyms() {
    static const std::map<std::string, KeySym> syms = {
        {"ctrl_l", XK_Control_L}, {"ctrl_r", XK_Control_R}, {"shift_l", XK_Shift_L},
        {"shift_r", XK_Shift_R},  {"alt_l", XK_Alt_L},      {"alt_r", XK_Alt_R},
        {"cmd_l", XK_Super_L},    {"cmd_r", XK_Super_R},    {"caps_lock", XK_Caps_Lock},
        {"tab", XK_Tab},          {"space", XK_space},
        {"f1", XK_F1},   {"f2", XK_F2},   {"f3", XK_F3},   {"f4", XK_F4},   {"f5", XK_F5},
        {"f6", XK_F6},   {"f7", XK_F7},   {"f8", XK_F8},   {"f9", XK_F9},   {"f10", XK_F10},
        {"f11", XK_F11}, {"f12", XK_F12}, {"f13", XK_F13}, {"f14", XK_F14}, {"f15", XK_F15},
        {"f16", XK_F16}, {"f17", XK_F17}, {"f18", XK_F18}, {"f19", XK_F19}, {"f20", XK_F20},
    };
    return syms;
}

}  // namespace

X11KeyCapture::X11KeyCapture(SelfInjectionGuard* guard,
                             GrabIsTheFocusedPrograms grab_is_focused_programs)
    : log_(logging::get("hotkey_x11")),
      guard_(guard),
      grab_is_focused_programs_(std::move(grab_is_focused_programs)) {}

X11KeyCapture::~X11KeyCapture() { stop(); }

bool X11KeyCapture::start(Sink sink, std::string* error) {
    if (running_) return true;
    display_ = x11::open_display(error);
    if (!display_) return false;
    Display* d = display_.get();
    int event = 0, err = 0;
    if (!XQueryExtension(d, "XInputExtension", &xi_opcode_, &event, &err)) {
        if (error) *error = "The X server has no XInput extension; global hotkeys cannot work.";
        display_.reset();
        return false;
    }
    int major = 2, minor = 1;
    if (XIQueryVersion(d, &major, &minor) != Success) {
        if (error) *error = "The X server's XInput is older than 2.1; global hotkeys cannot work.";
        display_.reset();
        return false;
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
    // A new master device brings a new XTest device with it.
    unsigned char hierarchy_bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(hierarchy_bits, XI_HierarchyChanged);
    XIEventMask hierarchy{XIAllDevices, sizeof hierarchy_bits, hierarchy_bits};
    XISelectEvents(d, DefaultRootWindow(d), &hierarchy, 1);
    // Keyboard mapping changes arrive as XKB map notifications.
    XkbSelectEvents(d, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
    XSync(d, False);
    resolve_keymap();
    find_xtest_devices();
    grab_probe_ = std::make_unique<X11GrabProbe>();
    std::string probe_error;
    if (!grab_probe_->open(&probe_error)) {
        log_->warn("Cannot tell when another program holds the keyboard ({}); the hotkey "
                      "also works while the screen is locked",
                      probe_error);
        grab_probe_.reset();
    }

    if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (error) *error = "Could not create the key capture's wake-up pipe.";
        display_.reset();
        return false;
    }
    relay_ = std::make_unique<KeyEventRelay>(std::move(sink), "key-relay", log_);
    running_ = true;
    thread_ = std::thread([this] { run(); });
    return true;
}

void X11KeyCapture::stop() {
    if (!running_.exchange(false)) return;
    char c = 'q';
    [[maybe_unused]] ssize_t n = write(wake_pipe_[1], &c, 1);
    if (thread_.joinable()) thread_.join();
    relay_.reset();
    close(wake_pipe_[0]);
    close(wake_pipe_[1]);
    wake_pipe_[0] = wake_pipe_[1] = -1;
    grab_probe_.reset();
    display_.reset();
}

// A remapped keycode wins over the plain offset: 37 gives 29 unless the table says otherwise.
// Keycodes below 8 give 0 instead of wrapping round.
unsigned X11KeyCapture::to_event_code(unsigned x_keycode) const {
    std::lock_guard lock(map_mu_);
    auto it = remapped_.find(x_keycode);
    if (it != remapped_.end()) return it->second;
    return x_keycode >= EVDEV_OFFSET ? x_keycode - EVDEV_OFFSET : 0;
}

void X11KeyCapture::resolve_keymap() {
    Display* d = display_.get();
    const auto& table = KEYCODE_MAP(OsKind::Linux);
    std::map<unsigned, unsigned> remapped;
    for (const auto& [name, sym] : hotkey_keysyms()) {
        auto code = table.find(name);
        if (code == table.end()) continue;
        KeyCode kc = XKeysymToKeycode(d, sym);
        // Only differences are stored. For a name with event code 29 the expected keycode is 37;
        // if its keysym sits on 66, then 66 is reported as 29. Keycode 37 also still gives 29,
        // unless another entry claims it.
        if (kc != 0 && kc != code->second + EVDEV_OFFSET) remapped[kc] = code->second;
    }
    // The table is built without the lock, so readers wait only for the move.
    std::lock_guard lock(map_mu_);
    remapped_ = std::move(remapped);
}

void X11KeyCapture::find_xtest_devices() {
    Display* d = display_.get();
    std::set<int> found;
    // The server marks its XTest devices with this property; the name is the fallback.
    Atom marker = XInternAtom(d, "XTEST Device", True);
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &count);
    for (int i = 0; i < count; ++i) {
        if (devices[i].use != XISlaveKeyboard) continue;
        bool xtest = std::string(devices[i].name).find("XTEST") != std::string::npos;
        if (marker != 0) {
            Atom type = 0;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            if (XIGetProperty(d, devices[i].deviceid, marker, 0, 1, False, AnyPropertyType, &type,
                              &format, &items, &after, &data) == Success &&
                items > 0 && format == 8 && data != nullptr) {
                // A readable marker overrides the name in both directions; the name decides only
                // when the property is absent or has another format.
                xtest = data[0] != 0;
            }
            if (data) XFree(data);
        }
        if (xtest) found.insert(devices[i].deviceid);
    }
    if (devices) XIFreeDeviceInfo(devices);
    xtest_devices_ = std::move(found);
}

bool X11KeyCapture::is_own_injection(int source_device, unsigned keycode, bool down) {
    if (!guard_) return false;
    // Without a known XTest device, the announced keys alone decide (still one claim each).
    if (!xtest_devices_.empty() && !xtest_devices_.contains(source_device)) return false;
    // The device test runs first so that a physical key never reaches claim(). The guard is asked
    // with the X keycode, the form in which X11Desktop::send() announces its keys, not with the
    // event code.
    if (!guard_->claim(keycode, down)) return false;
    log_->debug("Ignored our own paste key (keycode {}, {})", logging::hex_code(keycode),
                down ? "down" : "up");
    return true;
}

bool X11KeyCapture::pressed_under_grab(unsigned long server_time, unsigned keycode) {
    if (!grab_probe_) return false;
    bool grabbed = !grab_probe_->seen_outside_grab(server_time, keycode);
    if (grabbed && grab_is_focused_programs_) {
        try {
            grabbed = !grab_is_focused_programs_();
        } catch (const std::exception& e) {
            log_->debug("Could not tell which program holds the keyboard: {}", e.what());
        }
    }
    // Once per grab, and never which key: what is typed at a lock screen is a password.
    if (grabbed && !ignoring_under_grab_) {
        log_->info("Another program holds the keyboard (a lock screen or an open menu); keys "
                   "pressed meanwhile are ignored");
    } else if (!grabbed && ignoring_under_grab_) {
        log_->info("The keyboard is free again; the hotkey works");
    }
    ignoring_under_grab_ = grabbed;
    return grabbed;
}

void X11KeyCapture::run() {
    Display* d = display_.get();
    int xkb_event = 0;
    {
        int op = 0, err = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
        XkbQueryExtension(d, &op, &xkb_event, &err, &major, &minor);
    }
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    while (running_) {
        while (running_ && XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == GenericEvent && ev.xcookie.extension == xi_opcode_ &&
                XGetEventData(d, &ev.xcookie)) {
                int type = ev.xcookie.evtype;
                if (type == XI_RawKeyPress || type == XI_RawKeyRelease) {
                    auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
                    const bool down = type == XI_RawKeyPress;
                    const auto keycode = static_cast<unsigned>(raw->detail);
                    if (!is_own_injection(raw->sourceid, keycode, down) &&
                        !(down && pressed_under_grab(raw->time, keycode)))
                        relay_->push(to_event_code(keycode), down);
                } else if (type == XI_HierarchyChanged) {
                    find_xtest_devices();
                }
                XFreeEventData(d, &ev.xcookie);
            } else if (xkb_event && ev.type == xkb_event) {
                XRefreshKeyboardMapping(&ev.xmapping);
                resolve_keymap();
            } else if (ev.type == MappingNotify) {
                XRefreshKeyboardMapping(&ev.xmapping);
                resolve_keymap();
            }
        }
        if (!running_) break;
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            log_->error("Global hotkeys stopped: waiting for X events failed: {}",
                        std::strerror(errno));
            break;
        }
        if (fds[0].revents & (POLLERR | POLLHUP)) {
            log_->error("Lost the connection to the X server; global hotkeys stopped");
            break;
        }
    }
}

// A failed open is not reported here; is_down() then answers false with known set to false.
X11KeyboardState::X11KeyboardState(const X11KeyCapture* layout) : layout_(layout) {
    std::string error;
    display_ = x11::open_display(&error);
}

bool X11KeyboardState::is_down(unsigned code, bool* known) {
    std::lock_guard lock(mu_);
    if (!display_) {
        if (known) *known = false;
        return false;
    }
    char keys[32] = {};
    XQueryKeymap(display_.get(), keys);
    // The server's answer holds one bit per keycode: keycode 37 is bit 5 of byte 4.
    auto pressed = [&](unsigned kc) { return ((keys[kc / 8] >> (kc % 8)) & 1) != 0; };
    if (!layout_) {
        const unsigned kc = code + EVDEV_OFFSET;
        // Codes from 248 up would need a keycode beyond 255, so they are reported as unknown.
        if (known) *known = kc < 256;
        return kc < 256 && pressed(kc);
    }
    bool mapped = false;
    // Several keycodes can lead to the same event code, such as a moved key and its standard
    // place, so the scan goes on until one of them is down.
    for (unsigned kc = EVDEV_OFFSET; kc < 256; ++kc) {
        if (layout_->to_event_code(kc) != code) continue;
        mapped = true;
        if (pressed(kc)) {
            if (known) *known = true;
            return true;
        }
    }
    // Known but up if some keycode yields this code, unknown if none does.
    if (known) *known = mapped;
    return false;
}

}  // namespace quillet
