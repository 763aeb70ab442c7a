#include "platform/linux/x11_frontmost_window.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "core/util/logging.h"

namespace quillet {
namespace {

constexpr const char* NO_XTEST =
    "The X server has no XTest extension, so Quillet cannot send the paste shortcut; the "
    "dictated text stays on the clipboard to paste by hand";

// Reads a window property; empty when absent.
std::string get_property(Display* d, Window w, Atom prop, Atom type, int* format_out = nullptr,
                         unsigned long* items_out = nullptr) {
    Atom actual = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, prop, 0, 65536, False, type, &actual, &format, &items, &after,
                           &data) != Success ||
        !data) {
        return {};
    }
    size_t bytes = items * (format == 32 ? sizeof(long) : format / 8);
    std::string out(reinterpret_cast<char*>(data), bytes);
    XFree(data);
    if (format_out) *format_out = format;
    if (items_out) *items_out = items;
    return out;
}

std::optional<unsigned long> get_cardinal(Display* d, Window w, const char* name, Atom type) {
    int format = 0;
    unsigned long items = 0;
    std::string raw = get_property(d, w, XInternAtom(d, name, False), type, &format, &items);
    if (format != 32 || items < 1 || raw.size() < sizeof(long)) return std::nullopt;
    unsigned long v = 0;
    std::memcpy(&v, raw.data(), sizeof v);
    return v;
}

// The process behind the window's X connection, as the X server sees it. Unlike the
// window's own `_NET_WM_PID`, this cannot be wrong: a sandboxed application (Flatpak runs
// each in its own PID namespace) writes the number it has inside the sandbox, and some
// toolkits write nothing at all.
std::optional<long> client_pid(Display* d, Window w) {
    XResClientIdSpec client{w, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* ids = nullptr;
    // Unlike most of Xlib, this call answers Success (zero) when it worked.
    if (XResQueryClientIds(d, 1, &client, &count, &ids) != Success) return std::nullopt;
    std::optional<long> pid;
    for (long i = 0; i < count && !pid; ++i) {
        const pid_t p = XResGetClientPid(&ids[i]);
        if (p > 0) pid = p;
    }
    XResClientIdsDestroy(count, ids);
    return pid;
}

bool key_down(const char (&keys)[32], KeyCode code) {
    return code != 0 && (keys[code / 8] & (1 << (code % 8)));
}

// Whether a key that would change our chord is down: any key of the Shift and Mod1..Mod5
// rows of the modifier map (Alt, AltGr, Super, ...), and of the Control row when
// `control_too` (Shift+Insert has no Control). Control adds nothing to Ctrl+V, and Lock
// keys are not held.
bool chord_changing_modifier_down(Display* d, bool control_too = false) {
    char keys[32];
    XQueryKeymap(d, keys);
    XModifierKeymap* map = XGetModifierMapping(d);
    if (!map) return false;
    bool down = false;
    std::vector<int> rows = {ShiftMapIndex, Mod1MapIndex, Mod2MapIndex,
                             Mod3MapIndex,  Mod4MapIndex, Mod5MapIndex};
    if (control_too) rows.push_back(ControlMapIndex);
    for (int row : rows) {
        for (int i = 0; i < map->max_keypermod && !down; ++i) {
            const KeyCode code = map->modifiermap[row * map->max_keypermod + i];
            if (key_down(keys, code)) down = true;
        }
    }
    XFreeModifiermap(map);
    return down;
}

// The key that types `sym` in the layout in use. XKeysymToKeycode looks through the first
// layout before the others: with "us,dvorak" and Dvorak in use it answers the key that types
// "k" there, and the application gets Ctrl+K. It is the answer still when the layout in use
// has no such key (a Cyrillic one), since toolkits then take shortcuts from the Latin layout.
// `state` is the keyboard's XKB state, nullptr when it could not be read.
KeyCode key_in_layout_in_use(Display* d, const XkbStateRec* state, KeySym sym) {
    if (state && state->group != 0) {
        int min = 0, max = 0;
        XDisplayKeycodes(d, &min, &max);
        for (int code = min; code <= max; ++code) {
            const auto key = static_cast<KeyCode>(code);
            if (XkbKeycodeToKeysym(d, key, state->group, 0) == sym) return key;
        }
    }
    return XKeysymToKeycode(d, sym);
}

// A modifier latched by Sticky Keys (tapped, not held) joins the next key just as a held one
// would, turning Ctrl+V into Ctrl+Shift+V or Ctrl+Alt+V. Waiting does not end a latch, so it
// is let go of here; the chord would have used it up anyway. The chord's own modifier
// (`in_chord`) adds nothing to it, and Lock is not latched.
void release_latched_modifiers(Display* d, const XkbStateRec& state, unsigned in_chord) {
    const unsigned latched = state.latched_mods & ~(in_chord | static_cast<unsigned>(LockMask));
    if (latched != 0) XkbLatchModifiers(d, XkbUseCoreKbd, latched, 0);
}

std::string process_name(unsigned long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

}  // namespace

X11Desktop::X11Desktop(SelfInjectionGuard* guard) : guard_(guard) {
    std::string error;
    display_ = x11::open_display(&error);
    if (!display_) {
        logging::get("paste")->warn("{}", error);
        return;
    }
    int event = 0, err = 0, major = 0, minor = 0;
    xtest_ = XTestQueryExtension(display_.get(), &event, &err, &major, &minor);
    if (!xtest_) logging::get("paste")->warn("{}", NO_XTEST);
    // Client ids (and with them the PID) arrived in version 1.2 of the resource extension.
    if (XResQueryExtension(display_.get(), &event, &err)) {
        major = minor = 0;
        xres_ = XResQueryVersion(display_.get(), &major, &minor) &&
                (major > 1 || (major == 1 && minor >= 2));
    }
}

FocusedWindowInfo X11Desktop::focused_window() {
    FocusedWindowInfo info;
    std::lock_guard lock(mu_);
    if (!display_) return info;
    Display* d = display_.get();
    auto active = get_cardinal(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (!active || *active == 0) return info;
    Window w = static_cast<Window>(*active);
    info.exists = true;
    // The window's own claim only where the server cannot say (an old server, or a client
    // that reached it over the network).
    std::optional<long> pid = xres_ ? client_pid(d, w) : std::nullopt;
    if (!pid) {
        if (auto claimed = get_cardinal(d, w, "_NET_WM_PID", XA_CARDINAL))
            pid = static_cast<long>(*claimed);
    }
    if (pid) info.process_name = process_name(static_cast<unsigned long>(*pid));
    std::string title = get_property(d, w, XInternAtom(d, "_NET_WM_NAME", False),
                                     XInternAtom(d, "UTF8_STRING", False));
    if (title.empty()) title = get_property(d, w, XA_WM_NAME, XA_STRING);
    if (!title.empty()) info.title = title;
    XClassHint hint{};
    if (XGetClassHint(d, w, &hint)) {
        if (hint.res_name) info.wm_instance = hint.res_name;
        if (hint.res_class) info.wm_class = hint.res_class;
        XFree(hint.res_name);
        XFree(hint.res_class);
    }
    return info;
}

PasteChord X11Desktop::focused_paste_chord() {
    FocusedWindowInfo info = focused_window();
    return paste::chord_for_window(info.wm_instance, info.wm_class);
}

void X11Desktop::wait_until_chord_safe() {
    paste::wait_until_modifiers_released(
        [this] {
            std::lock_guard lock(mu_);
            return display_ && chord_changing_modifier_down(display_.get());
        },
        system_clock());
}

namespace {

// A key that types nothing and matches no shortcut in the layout in use: X keycode 248, the
// kernel's "unknown key", which the standard keymaps leave without symbols, else the highest
// keycode without any. 0 when every key means something. Asked at every Alt press, so the
// usual answer costs one keycode's mapping, not the whole table.
KeyCode key_without_symbols(Display* d) {
    int min = 0, max = 0;
    XDisplayKeycodes(d, &min, &max);
    // The highest keycode in [first, last] without symbols, or 0.
    auto highest_empty = [&](int first, int last) -> int {
        int per = 0;
        KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(first), last - first + 1, &per);
        if (!syms) return 0;
        int found = 0;
        for (int kc = last; found == 0 && kc >= first; --kc) {
            bool empty = true;
            for (int i = 0; i < per && empty; ++i) empty = syms[(kc - first) * per + i] == NoSymbol;
            if (empty) found = kc;
        }
        XFree(syms);
        return found;
    };
    constexpr int UNKNOWN_KEY = 248;
    int found = UNKNOWN_KEY >= min && UNKNOWN_KEY <= max
                    ? highest_empty(UNKNOWN_KEY, UNKNOWN_KEY)
                    : 0;
    if (found == 0) found = highest_empty(min, max);
    return static_cast<KeyCode>(found);
}

}  // namespace

void X11Desktop::mask_modifier_tap() {
    std::lock_guard lock(mu_);
    if (!display_ || !xtest_) return;
    Display* d = display_.get();
    const KeyCode key = key_without_symbols(d);
    if (key == 0) return;
    const std::vector<SelfInjectionGuard::KeyEvent> events = {{key, true}, {key, false}};
    SelfInjectionGuard::Window window(guard_, events);
    for (const auto& e : events) {
        XTestFakeKeyEvent(d, e.code, e.down ? True : False, CurrentTime);
    }
    XSync(d, False);
}

void X11Desktop::send(PasteChord chord) {
    wait_until_chord_safe();
    if (is_shift_insert(chord)) {
        // A held Control would turn it into Ctrl+Shift+Insert, which pastes nothing.
        paste::wait_until_modifiers_released(
            [this] {
                std::lock_guard lock(mu_);
                return display_ && chord_changing_modifier_down(display_.get(), true);
            },
            system_clock());
    }
    std::lock_guard lock(mu_);
    if (!display_) throw PasteError("No X server: cannot send the paste shortcut");
    // Sent without XTest, the keys would silently go nowhere and the restore would take
    // the dictation off the clipboard too; failing leaves it there to paste by hand.
    if (!xtest_) throw PasteError(NO_XTEST);
    Display* d = display_.get();
    // Resolved now rather than at start-up: the user may switch layouts at any time.
    KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
    // One read of the keyboard state serves both the layout in use and the latched modifiers.
    XkbStateRec keyboard{};
    const bool known = XkbGetState(d, XkbUseCoreKbd, &keyboard) == Success;
    std::vector<SelfInjectionGuard::KeyEvent> events;
    if (is_shift_insert(chord)) {
        // Insert is not a letter, so every layout has it in the same place.
        KeyCode insert = XKeysymToKeycode(d, XK_Insert);
        if (!shift || !insert) {
            throw PasteError("The keyboard layout has no Shift or Insert key for the paste "
                             "shortcut");
        }
        events = {{shift, true}, {insert, true}, {insert, false}, {shift, false}};
    } else {
        KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L);
        // The user may hold a Control key: a Control hotkey, for the next dictation. Pressing
        // and letting go of that same key would mark it up in the server's key state while it
        // is still held, and the watchdog, which reads that state, would stop the recording as
        // a missed release. So the chord takes a Control key that is up; with both held, the
        // held ones already make V a Ctrl+V.
        bool control_held = false;
        {
            char keys[32];
            XQueryKeymap(d, keys);
            const KeyCode right = XKeysymToKeycode(d, XK_Control_R);
            if (key_down(keys, ctrl)) {
                if (right != 0 && !key_down(keys, right))
                    ctrl = right;
                else
                    control_held = true;
            }
        }
        KeyCode v = key_in_layout_in_use(d, known ? &keyboard : nullptr, XK_v);
        if (!ctrl || !v || (chord == PasteChord::CtrlShiftV && !shift)) {
            throw PasteError("The keyboard layout has no Control or V key for the paste "
                             "shortcut");
        }
        if (!control_held) events.push_back({ctrl, true});
        if (chord == PasteChord::CtrlShiftV) events.push_back({shift, true});
        events.push_back({v, true});
        events.push_back({v, false});
        if (chord == PasteChord::CtrlShiftV) events.push_back({shift, false});
        if (!control_held) events.push_back({ctrl, false});
    }
    if (known) {
        release_latched_modifiers(d, keyboard,
                                  is_shift_insert(chord) ? ShiftMask : ControlMask);
    }
    // Announced before the first event leaves, closed once the server has them all.
    SelfInjectionGuard::Window window(guard_, events);
    for (const auto& e : events) {
        XTestFakeKeyEvent(d, e.code, e.down ? True : False, CurrentTime);
    }
    XSync(d, False);
}

}  // namespace quillet
