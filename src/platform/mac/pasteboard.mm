#include "platform/mac/pasteboard.h"

#import <AppKit/AppKit.h>
#include <ApplicationServices/ApplicationServices.h>

#include "core/input/mac_key_capture.h"

namespace quillet::mac {
namespace {

// Clipboard managers that follow nspasteboard.org leave entries with this type out of
// their history; dictations can be private.
NSString* const TRANSIENT_TYPE = @"org.nspasteboard.TransientType";

}  // namespace

std::optional<std::string> PasteboardClipboard::get_text() {
    @autoreleasepool {
        NSPasteboard* board = [NSPasteboard generalPasteboard];
        if (!board)
            return std::nullopt;
        NSString* text = [board stringForType:NSPasteboardTypeString];
        if (!text)
            return std::string();  // an image, files or nothing: no text
        NSData* bytes = [text dataUsingEncoding:NSUTF8StringEncoding];
        if (!bytes)
            return std::nullopt;
        return std::string(static_cast<const char*>(bytes.bytes), bytes.length);
    }
}

void PasteboardClipboard::set_text(const std::string& text) {
    CFStringRef string =
        CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
    if (!string)
        throw PasteError("Could not put the text on the clipboard: it is not valid UTF-8");
    bool written = false;
    @autoreleasepool {
        NSPasteboard* board = [NSPasteboard generalPasteboard];
        [board clearContents];
        written = [board setString:(__bridge NSString*)string forType:NSPasteboardTypeString];
        if (written)
            [board setData:[NSData data] forType:TRANSIENT_TYPE];
    }
    CFRelease(string);
    if (!written)
        throw PasteError("Could not put the text on the clipboard");
}

bool PasteboardClipboard::wait_until_read(double timeout) {
    clock_.sleep_for(timeout);
    return false;
}

QuartzKeyPoster::QuartzKeyPoster()
    : source_(CGEventSourceCreate(kCGEventSourceStateHIDSystemState)) {}

QuartzKeyPoster::~QuartzKeyPoster() {
    if (source_)
        CFRelease(source_);
}

void QuartzKeyPoster::post(int keycode, bool down, bool command_flag) {
    CGEventRef event = CGEventCreateKeyboardEvent(source_, static_cast<CGKeyCode>(keycode), down);
    if (!event)
        throw PasteError("Could not create the paste key event");
    CGEventSetFlags(event, command_flag ? kCGEventFlagMaskCommand : static_cast<CGEventFlags>(0));
    // Lets our own event tap recognise the chord when it comes back.
    CGEventSetIntegerValueField(event, kCGEventSourceUserData, mac_keys::OWN_EVENT_TAG);
    CGEventPost(kCGAnnotatedSessionEventTap, event);
    CFRelease(event);
}

bool SystemPermissions::accessibility() {
    return AXIsProcessTrusted();
}

bool SystemPermissions::input_monitoring() {
    return CGPreflightListenEventAccess();
}

}  // namespace quillet::mac
