#include "platform/mac/frontmost_app.h"

#import <AppKit/AppKit.h>
#include <ApplicationServices/ApplicationServices.h>

#include <vector>

namespace quillet::mac {
namespace {

std::string to_utf8(CFStringRef string) {
    CFIndex length = CFStringGetLength(string);
    CFIndex capacity = CFStringGetMaximumSizeForEncoding(length, kCFStringEncodingUTF8) + 1;
    std::vector<char> buffer(static_cast<size_t>(capacity));
    if (!CFStringGetCString(string, buffer.data(), capacity, kCFStringEncodingUTF8))
        return {};
    return std::string(buffer.data());
}

// One attribute of an accessibility element, owned by the caller; null on any error.
CFTypeRef copy_attribute(AXUIElementRef element, CFStringRef attribute) {
    CFTypeRef value = nullptr;
    if (AXUIElementCopyAttributeValue(element, attribute, &value) != kAXErrorSuccess)
        return nullptr;
    return value;
}

}  // namespace

FrontmostApp::FrontmostApp() {
    @autoreleasepool {
        NSRunningApplication* app = [[NSWorkspace sharedWorkspace] frontmostApplication];
        if (!app)
            return;
        exists_ = true;
        pid_ = app.processIdentifier;
        NSString* bundle = app.bundleIdentifier;
        if (bundle && bundle.UTF8String)
            bundle_id_ = bundle.UTF8String;
    }
}

std::optional<std::string> FrontmostApp::title() {
    if (!exists_ || pid_ <= 0)
        return std::nullopt;
    AXUIElementRef app = AXUIElementCreateApplication(pid_);
    if (!app)
        return std::nullopt;
    CFTypeRef window = copy_attribute(app, kAXFocusedWindowAttribute);
    CFRelease(app);
    if (!window)
        return std::nullopt;
    CFTypeRef title = copy_attribute(static_cast<AXUIElementRef>(window), kAXTitleAttribute);
    CFRelease(window);
    if (!title)
        return std::nullopt;
    std::optional<std::string> out;
    if (CFGetTypeID(title) == CFStringGetTypeID())
        out = to_utf8(static_cast<CFStringRef>(title));
    CFRelease(title);
    return out;
}

}  // namespace quillet::mac
