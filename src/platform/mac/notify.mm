// Notifications on macOS: the application's own notification centre (its icon shows), else
// AppleScript's display notification.
#import <Foundation/Foundation.h>

#include "platform/platform.h"
#include "platform/windows/win_compat.h"

namespace quillory {

bool post_notification(const std::string& title, const std::string& body, std::string* error) {
  // Without backslashes and double quotes both stay inside the AppleScript's quotes.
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
  std::string script = "display notification \"" + t.body + "\" with title \"" + t.title + "\"";
  if (start_detached({"/usr/bin/osascript", "-e", script})) return true;
  if (error) *error = "osascript could not be started";
  return false;
}

}  // namespace quillory
