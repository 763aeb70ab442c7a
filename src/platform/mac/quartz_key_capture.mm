#include "platform/mac/quartz_key_capture.h"

#include <ApplicationServices/ApplicationServices.h>
#include <CoreFoundation/CoreFoundation.h>

#include <future>

#include "core/util/logging.h"

namespace quillet::mac {
namespace {

CGEventRef tap_callback(CGEventTapProxy, CGEventType type, CGEventRef event, void* handler) {
    if (auto kind = mac_keys::tap_event_from_type(static_cast<unsigned>(type))) {
        auto keycode =
            static_cast<unsigned>(CGEventGetIntegerValueField(event, kCGKeyboardEventKeycode));
        bool repeat = CGEventGetIntegerValueField(event, kCGKeyboardEventAutorepeat) != 0;
        bool own = CGEventGetIntegerValueField(event, kCGEventSourceUserData) ==
                   mac_keys::OWN_EVENT_TAG;
        static_cast<mac_keys::TapHandler*>(handler)->on_event(*kind, keycode, repeat, own);
    }
    return event;  // listen-only: every event goes on unchanged
}

// A source that never fires, so the run loop has something to wait on between the removal
// of an old tap and the attachment of its replacement.
void keep_alive_perform(void*) {}

}  // namespace

QuartzEventTap::~QuartzEventTap() {
    stopping_ = true;
    {
        std::lock_guard lock(mu_);
        if (loop_)
            CFRunLoopStop(loop_);
    }
    if (thread_.joinable())
        thread_.join();
    std::lock_guard lock(mu_);
    if (tap_) {
        CFMachPortInvalidate(tap_);
        CFRelease(tap_);
    }
    if (source_)
        CFRelease(source_);
}

bool QuartzEventTap::start(std::string* error) {
    std::promise<bool> started;
    std::future<bool> outcome = started.get_future();
    thread_ = std::thread([this, started = std::move(started)]() mutable {
        CFRunLoopSourceContext context = {};
        context.perform = keep_alive_perform;
        CFRunLoopSourceRef keep_alive = CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &context);
        CFRunLoopAddSource(CFRunLoopGetCurrent(), keep_alive, kCFRunLoopCommonModes);
        bool ok;
        {
            std::lock_guard lock(mu_);
            loop_ = CFRunLoopGetCurrent();
            ok = install_locked();
        }
        if (ok) {
            logging::get()->info("Background event tap thread running");
        } else {
            logging::get()->error("Could not create event tap!");
            logging::get()->error("Grant Accessibility permission to Quillet in System Settings.");
        }
        started.set_value(ok);
        // Short turns, so a stop that arrives before the loop first runs is still seen.
        while (ok && !stopping_)
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.5, false);
        CFRunLoopRemoveSource(CFRunLoopGetCurrent(), keep_alive, kCFRunLoopCommonModes);
        CFRelease(keep_alive);
    });
    if (outcome.get())
        return true;
    thread_.join();
    {
        std::lock_guard lock(mu_);
        loop_ = nullptr;
    }
    if (error) {
        *error = "macOS refused the keyboard event tap: grant Quillet Accessibility access in "
                 "System Settings > Privacy & Security > Accessibility, then start it again.";
    }
    return false;
}

bool QuartzEventTap::install_locked() {
    CFMachPortRef tap =
        CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionListenOnly,
                         mac_keys::EVENT_MASK, tap_callback, &handler_);
    if (!tap)
        return false;
    CFRunLoopSourceRef source = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tap, 0);
    if (!source) {
        CFMachPortInvalidate(tap);
        CFRelease(tap);
        return false;
    }
    CFRunLoopAddSource(loop_, source, kCFRunLoopCommonModes);
    CGEventTapEnable(tap, true);
    if (source_) {
        CFRunLoopRemoveSource(loop_, source_, kCFRunLoopCommonModes);
        CFRelease(source_);
    }
    if (tap_) {
        CFMachPortInvalidate(tap_);
        CFRelease(tap_);
    }
    tap_ = tap;
    source_ = source;
    CFRunLoopWakeUp(loop_);
    return true;
}

bool QuartzEventTap::is_enabled() {
    std::lock_guard lock(mu_);
    return tap_ && CGEventTapIsEnabled(tap_);
}

void QuartzEventTap::enable() {
    std::lock_guard lock(mu_);
    if (tap_)
        CGEventTapEnable(tap_, true);
}

bool QuartzEventTap::recreate() {
    std::lock_guard lock(mu_);
    return loop_ && install_locked();
}

unsigned long QuartzHidState::modifier_flags() {
    return static_cast<unsigned long>(CGEventSourceFlagsState(kCGEventSourceStateHIDSystemState));
}

double QuartzHidState::seconds_since_last_key_down() {
    return CGEventSourceSecondsSinceLastEventType(kCGEventSourceStateHIDSystemState,
                                                  kCGEventKeyDown);
}

bool QuartzKeyboardProbe::is_key_down(unsigned code) {
    auto flags =
        static_cast<unsigned long>(CGEventSourceFlagsState(kCGEventSourceStateHIDSystemState));
    return mac_keys::hid_key_down(code, flags, [](unsigned keycode) {
        return CGEventSourceKeyState(kCGEventSourceStateHIDSystemState,
                                     static_cast<CGKeyCode>(keycode));
    });
}

}  // namespace quillet::mac
