#include "platform/mac/wake_observer.h"

#import <AppKit/AppKit.h>

namespace quillet::mac {

void register_wake_handler(std::function<void()> on_wake) {
    // The notification center keeps the block (and the function copied into it) until the
    // process ends; the registration is never removed.
    [[[NSWorkspace sharedWorkspace] notificationCenter]
        addObserverForName:NSWorkspaceDidWakeNotification
                    object:nil
                     queue:nil
                usingBlock:^(NSNotification* note) {
                  (void)note;
                  on_wake();
                }];
}

}  // namespace quillet::mac
