// Notifications on macOS: the application's own notification centre (its icon shows), else
// AppleScript's display notification.
#import <Foundation/Foundation.h>

#include "platform/platform.h"
#include "platform/windows/win_compat.h"

namespace quillory {

bool post_notification(const std::string& title, const std::string& body, std::string* error) {
  NoticeText t = clean_notice_mac(title, body);
  @autoreleasepool {
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
    // nil for a program without a bundle identifier.
    NSUserNotificationCenter* centre = [NSUserNotificationCenter defaultUserNotificationCenter];
    if (centre) {
      NSUserNotification* n = [[NSUserNotification alloc] init];
      n.title = [NSString stringWithUTF8String:t.title.c_str()];
      n.informativeText = [NSString stringWithUTF8String:t.body.c_str()];
      [centre deliverNotification:n];
      return true;
    }
#pragma clang diagnostic pop
  }
  // Title and body reach the script as its run handler's arguments, never as script text.
  if (start_detached({"/usr/bin/osascript", "-e", "on run argv", "-e",
                      "display notification (item 2 of argv) with title (item 1 of argv)", "-e", "end run", "--",
                      t.title, t.body}))
    return true;
  if (error) *error = "osascript could not be started";
  return false;
}

}  // namespace quillory
