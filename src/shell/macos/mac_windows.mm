// The macOS shell: a status-bar item, the main window's WKWebView and the floating pet panel.
#import <AppKit/AppKit.h>
#import <WebKit/WebKit.h>

#include "shell/macos/mac_windows.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "core/pet.h"
#include "core/settings.h"
#include "platform/platform.h"

namespace quillory::shell {

struct MacState {
  std::function<void()> on_started, on_close, open_item, quit_item;
  std::string url;
  bool show_on_launch = false;
};

}  // namespace quillory::shell

namespace {

NSString* ns(const std::string& s) { return [NSString stringWithUTF8String:s.c_str()] ?: @""; }

// The shell's actions wait for the main thread; run from a menu or the Dock they go to a
// thread of their own.
void off_main(const std::function<void()>& fn) {
  if (!fn) return;
  std::function<void()> copy = fn;
  dispatch_async(dispatch_get_global_queue(QOS_CLASS_USER_INITIATED, 0), ^{
    try {
      copy();
    } catch (...) {
    }
  });
}

double number(id v, double fallback) {
  return [v respondsToSelector:@selector(doubleValue)] ? [v doubleValue] : fallback;
}

int whole(id v, int fallback) {
  int n = [v respondsToSelector:@selector(intValue)] ? [v intValue] : 0;
  return n == 0 ? fallback : n;
}

}  // namespace

// WKWebView answers paste: without declaring it.
@interface WKWebView (QuilloryPaste)
- (void)paste:(id)sender;
@end

@interface QConsoleWebView : WKWebView
@end

@implementation QConsoleWebView
- (BOOL)acceptsFirstResponder {
  return YES;
}
// An image without text on the pasteboard goes to the page, which asks the server for it.
- (void)paste:(id)sender {
  NSPasteboard* pb = [NSPasteboard generalPasteboard];
  BOOL text = [pb availableTypeFromArray:@[ @"public.utf8-plain-text" ]] != nil;
  if (!text && [NSImage canInitWithPasteboard:pb]) {
    [self evaluateJavaScript:@"window.__clipImage&&window.__clipImage()" completionHandler:nil];
    return;
  }
  [super paste:sender];
}
@end

@interface QWindowDelegate : NSObject <NSWindowDelegate>
@property(nonatomic, assign) quillory::shell::MacState* state;
@end

@implementation QWindowDelegate
// The close button hides the window; the shell decides (it hides it).
- (BOOL)windowShouldClose:(NSWindow*)sender {
  if (self.state && self.state->on_close) self.state->on_close();
  else [sender orderOut:nil];
  return NO;
}
- (void)windowDidBecomeKey:(NSNotification*)notification {
}
@end

@interface QDelegate : NSObject <NSApplicationDelegate, WKUIDelegate, WKScriptMessageHandler>
@property(nonatomic, assign) quillory::shell::MacState* state;
@property(nonatomic, strong) NSWindow* window;
@property(nonatomic, strong) QConsoleWebView* web;
@property(nonatomic, strong) QWindowDelegate* windowDelegate;
@property(nonatomic, strong) NSPanel* pet;
@property(nonatomic, strong) WKWebView* petView;
@property(nonatomic, strong) NSStatusItem* status;
@property(nonatomic, strong) id capsMonitor;
@property(nonatomic, strong) id hoverGlobal;
@property(nonatomic, strong) id hoverLocal;
@property(nonatomic) BOOL hover;
@property(nonatomic) BOOL dragKept;
@property(nonatomic) NSPoint dragStart;
@property(nonatomic) NSTimeInterval lastCaps;
- (void)showWindow;
@end

@implementation QDelegate

- (void)buildMainMenu {
  NSMenu* bar = [[NSMenu alloc] init];
  NSMenuItem* appItem = [[NSMenuItem alloc] init];
  NSMenu* appMenu = [[NSMenu alloc] init];
  [appMenu addItemWithTitle:@"Quillory 종료" action:@selector(terminate:) keyEquivalent:@"q"];
  appItem.submenu = appMenu;
  [bar addItem:appItem];
  // The usual editing keys for the web view.
  NSMenuItem* editItem = [[NSMenuItem alloc] init];
  NSMenu* edit = [[NSMenu alloc] initWithTitle:@"편집"];
  [edit addItemWithTitle:@"실행 취소" action:@selector(undo:) keyEquivalent:@"z"];
  [edit addItemWithTitle:@"다시 실행" action:@selector(redo:) keyEquivalent:@"Z"];  // shift-z
  [edit addItemWithTitle:@"잘라내기" action:@selector(cut:) keyEquivalent:@"x"];
  [edit addItemWithTitle:@"복사" action:@selector(copy:) keyEquivalent:@"c"];
  [edit addItemWithTitle:@"붙여넣기" action:@selector(paste:) keyEquivalent:@"v"];
  [edit addItemWithTitle:@"전체 선택" action:@selector(selectAll:) keyEquivalent:@"a"];
  editItem.submenu = edit;
  [bar addItem:editItem];
  [NSApp setMainMenu:bar];
}

- (void)applicationDidFinishLaunching:(NSNotification*)notification {
  [self buildMainMenu];
  if (self.state->show_on_launch) [self showWindow];
  __weak QDelegate* weakSelf = self;
  self.hoverGlobal = [NSEvent addGlobalMonitorForEventsMatchingMask:NSEventMaskMouseMoved
                                                             handler:^(NSEvent* e) {
                                                               [weakSelf petHover];
                                                             }];
  self.hoverLocal = [NSEvent addLocalMonitorForEventsMatchingMask:NSEventMaskMouseMoved
                                                          handler:^NSEvent*(NSEvent* e) {
                                                            [weakSelf petHover];
                                                            return e;
                                                          }];
  off_main(self.state->on_started);
}

- (BOOL)applicationShouldHandleReopen:(NSApplication*)sender hasVisibleWindows:(BOOL)flag {
  off_main(self.state->open_item);
  return YES;
}

- (BOOL)applicationShouldTerminateAfterLastWindowClosed:(NSApplication*)sender {
  return NO;
}

- (void)makeWindow {
  WKWebViewConfiguration* cfg = [[WKWebViewConfiguration alloc] init];
  @try {
    [cfg.preferences setValue:@YES forKey:@"javaScriptCanAccessClipboard"];
    [cfg.preferences setValue:@YES forKey:@"DOMPasteAllowed"];
  } @catch (NSException* e) {
  }
  WKUserContentController* ucc = [[WKUserContentController alloc] init];
  [ucc addScriptMessageHandler:self name:@"capslock"];
  NSString* caps =
      @"document.addEventListener('keydown',function(e){if(e.key==='CapsLock'){try{"
      @"window.webkit.messageHandlers.capslock.postMessage(1)}catch(_){}}},true);";
  [ucc addUserScript:[[WKUserScript alloc] initWithSource:caps
                                            injectionTime:WKUserScriptInjectionTimeAtDocumentStart
                                         forMainFrameOnly:YES]];
  cfg.userContentController = ucc;

  NSRect frame = NSMakeRect(0, 0, quillory::shell::MAIN_W, quillory::shell::MAIN_H);
  NSWindowStyleMask style = NSWindowStyleMaskTitled | NSWindowStyleMaskClosable | NSWindowStyleMaskResizable |
                            NSWindowStyleMaskMiniaturizable;
  self.window = [[NSWindow alloc] initWithContentRect:frame styleMask:style backing:NSBackingStoreBuffered defer:NO];
  self.window.title = @"Quillory";
  self.window.releasedWhenClosed = NO;
  self.window.contentMinSize = NSMakeSize(quillory::shell::MAIN_MIN_W, quillory::shell::MAIN_MIN_H);
  self.web = [[QConsoleWebView alloc] initWithFrame:frame configuration:cfg];
  self.web.autoresizingMask = NSViewWidthSizable | NSViewHeightSizable;
  self.web.UIDelegate = self;
  self.window.contentView = self.web;
  [self.web loadRequest:[NSURLRequest requestWithURL:[NSURL URLWithString:ns(self.state->url)]]];
  [self.window center];
  self.windowDelegate = [[QWindowDelegate alloc] init];
  self.windowDelegate.state = self.state;
  self.window.delegate = self.windowDelegate;

  // Caps Lock toggled twice within 0.15 s reaches the page once.
  __weak QDelegate* weakSelf = self;
  self.capsMonitor = [NSEvent addLocalMonitorForEventsMatchingMask:NSEventMaskFlagsChanged
                                                           handler:^NSEvent*(NSEvent* e) {
                                                             QDelegate* me = weakSelf;
                                                             if (!me || e.keyCode != 57) return e;
                                                             NSTimeInterval now = e.timestamp;
                                                             BOOL quick = me.lastCaps > 0 && now - me.lastCaps < 0.15;
                                                             me.lastCaps = now;
                                                             return quick ? nil : e;
                                                           }];
}

- (void)showWindow {
  if (!self.window) [self makeWindow];
  [NSApp setActivationPolicy:NSApplicationActivationPolicyRegular];
  [self.window makeKeyAndOrderFront:nil];
  [NSApp activateIgnoringOtherApps:YES];
  [self.window makeFirstResponder:self.web];
}

- (void)showWin:(id)sender {
  off_main(self.state->open_item);
}

- (void)togglePet:(id)sender {
  off_main([] { quillory::set_pet(!quillory::run_settings().PET_ENABLED); });
}

- (void)openBrowser:(id)sender {
  quillory::open_in_browser(self.state->url);
}

- (void)quitApp:(id)sender {
  if (self.state->quit_item) off_main(self.state->quit_item);
  else [NSApp terminate:nil];
}

- (BOOL)makePet:(const quillory::shell::PetWindowSpec&)spec {
  @try {
    NSRect area = [NSScreen mainScreen].visibleFrame;
    const CGFloat w = 70, h = 96;
    NSRect frame = NSMakeRect(NSMaxX(area) - w - 24, NSMinY(area) + 24, w, h);
    NSPanel* panel = [[NSPanel alloc] initWithContentRect:frame
                                                styleMask:NSWindowStyleMaskBorderless | NSWindowStyleMaskNonactivatingPanel
                                                  backing:NSBackingStoreBuffered
                                                    defer:NO];
    panel.opaque = NO;
    panel.backgroundColor = [NSColor clearColor];
    panel.level = NSFloatingWindowLevel;
    panel.hasShadow = NO;
    panel.movableByWindowBackground = YES;
    panel.floatingPanel = YES;
    panel.becomesKeyOnlyIfNeeded = YES;
    panel.releasedWhenClosed = NO;
    panel.collectionBehavior = NSWindowCollectionBehaviorCanJoinAllSpaces | NSWindowCollectionBehaviorStationary |
                               NSWindowCollectionBehaviorFullScreenAuxiliary;
    WKWebViewConfiguration* cfg = [[WKWebViewConfiguration alloc] init];
    WKUserContentController* ucc = [[WKUserContentController alloc] init];
    [ucc addScriptMessageHandler:self name:@"pet"];
    cfg.userContentController = ucc;
    WKWebView* view = [[WKWebView alloc] initWithFrame:NSMakeRect(0, 0, w, h) configuration:cfg];
    view.autoresizingMask = NSViewWidthSizable | NSViewHeightSizable;
    @try {
      [view setValue:@NO forKey:@"drawsBackground"];
    } @catch (NSException* e) {
    }
    panel.contentView = view;
    // The transparent panel shows the pet page without the opaque card look of win=1.
    std::string url = spec.url.substr(0, spec.url.find('?'));
    [view loadRequest:[NSURLRequest requestWithURL:[NSURL URLWithString:ns(url)]]];
    self.pet = panel;
    self.petView = view;
    [panel orderFrontRegardless];
    return YES;
  } @catch (NSException* e) {
    self.pet = nil;
    self.petView = nil;
    return NO;
  }
}

- (void)petHover {
  @try {
    if (!self.pet || !self.pet.visible) {
      self.hover = NO;  // the page is not told while the panel is away
      return;
    }
    NSPoint p = [NSEvent mouseLocation];
    NSRect f = self.pet.frame;
    CGFloat x0 = NSMidX(f) - 28, y0 = NSMinY(f) + 6;
    BOOL over = p.x >= x0 && p.x <= x0 + 56 && p.y >= y0 && p.y <= y0 + 58;
    if (over == self.hover) return;
    self.hover = over;
    NSString* js = [NSString stringWithFormat:@"window.__petHover&&window.__petHover(%d)", over ? 1 : 0];
    [self.petView evaluateJavaScript:js completionHandler:nil];
  } @catch (NSException* e) {
  }
}

- (void)userContentController:(WKUserContentController*)ucc didReceiveScriptMessage:(WKScriptMessage*)message {
  @try {
    if ([message.name isEqualToString:@"capslock"]) return;
    if (![message.body isKindOfClass:[NSDictionary class]]) return;
    NSDictionary* body = message.body;
    id t = body[@"t"];
    if (![t isKindOfClass:[NSString class]] || !self.pet) return;
    if ([t isEqualToString:@"down"]) {
      self.dragStart = self.pet.frame.origin;
      self.dragKept = YES;
    } else if ([t isEqualToString:@"drag"] && self.dragKept) {
      // The page's y grows downward, the screen's upward.
      double dx = number(body[@"dx"], 0), dy = number(body[@"dy"], 0);
      [self.pet setFrameOrigin:NSMakePoint(self.dragStart.x + dx, self.dragStart.y - dy)];
    } else if ([t isEqualToString:@"resize"]) {
      int h = std::clamp(whole(body[@"h"], 96), 70, 400);
      int w = std::clamp(whole(body[@"w"], 70), 50, 400);
      NSRect f = self.pet.frame;
      [self.pet setFrame:NSMakeRect(NSMaxX(f) - w, NSMinY(f), w, h) display:YES];
    }
  } @catch (NSException* e) {
  }
}

// The page's panels.
- (void)webView:(WKWebView*)webView
    runJavaScriptAlertPanelWithMessage:(NSString*)message
                      initiatedByFrame:(WKFrameInfo*)frame
                     completionHandler:(void (^)(void))completionHandler {
  NSAlert* a = [[NSAlert alloc] init];
  a.messageText = message;
  [a addButtonWithTitle:@"확인"];
  [a runModal];
  completionHandler();
}

- (void)webView:(WKWebView*)webView
    runJavaScriptConfirmPanelWithMessage:(NSString*)message
                        initiatedByFrame:(WKFrameInfo*)frame
                       completionHandler:(void (^)(BOOL))completionHandler {
  NSAlert* a = [[NSAlert alloc] init];
  a.messageText = message;
  [a addButtonWithTitle:@"확인"];
  [a addButtonWithTitle:@"취소"];
  completionHandler([a runModal] == NSAlertFirstButtonReturn);
}

- (void)webView:(WKWebView*)webView
    runJavaScriptTextInputPanelWithPrompt:(NSString*)prompt
                              defaultText:(NSString*)defaultText
                         initiatedByFrame:(WKFrameInfo*)frame
                        completionHandler:(void (^)(NSString*))completionHandler {
  NSAlert* a = [[NSAlert alloc] init];
  a.messageText = prompt;
  [a addButtonWithTitle:@"확인"];
  [a addButtonWithTitle:@"취소"];
  NSTextField* field = [[NSTextField alloc] initWithFrame:NSMakeRect(0, 0, 240, 24)];
  field.stringValue = defaultText ?: @"";
  a.accessoryView = field;
  completionHandler([a runModal] == NSAlertFirstButtonReturn ? field.stringValue : nil);
}

- (void)webView:(WKWebView*)webView
    runOpenPanelWithParameters:(WKOpenPanelParameters*)parameters
              initiatedByFrame:(WKFrameInfo*)frame
             completionHandler:(void (^)(NSArray<NSURL*>*))completionHandler {
  NSOpenPanel* panel = [NSOpenPanel openPanel];
  panel.canChooseFiles = YES;
  @try {
    panel.allowsMultipleSelection = parameters.allowsMultipleSelection;
  } @catch (NSException* e) {
  }
  completionHandler([panel runModal] == NSModalResponseOK ? panel.URLs : nil);
}

// A link with a target, or a window opened by script, goes to the default browser.
- (WKWebView*)webView:(WKWebView*)webView
    createWebViewWithConfiguration:(WKWebViewConfiguration*)configuration
               forNavigationAction:(WKNavigationAction*)navigationAction
                    windowFeatures:(WKWindowFeatures*)windowFeatures {
  NSURL* url = navigationAction.request.URL;
  if (url) [[NSWorkspace sharedWorkspace] openURL:url];
  return nil;
}

@end

namespace quillory::shell {

namespace {
// The application delegate lives as long as the process.
QDelegate* g_delegate = nil;
}  // namespace

MacWindows::MacWindows() : impl_(std::make_unique<MacState>()) {
  [NSApplication sharedApplication];
  g_delegate = [[QDelegate alloc] init];
  g_delegate.state = impl_.get();
  [NSApp setDelegate:g_delegate];
}

MacWindows::~MacWindows() = default;

bool MacWindows::make_main(const MainWindowSpec& spec, std::function<void()> on_close) {
  impl_->url = spec.url;
  impl_->on_close = std::move(on_close);
  @try {
    [g_delegate makeWindow];
  } @catch (NSException* e) {
    return false;
  }
  // The loop has not started yet: the window comes up once launching has finished.
  impl_->show_on_launch = true;
  return true;
}

void MacWindows::show_main() {
  clear_pet_dismiss();  // the window opening brings a dismissed pet back
  [g_delegate showWindow];
}

void MacWindows::hide_main() { [g_delegate.window orderOut:nil]; }

void MacWindows::destroy_main() { [g_delegate.window close]; }

std::optional<Screen> MacWindows::first_screen() {
  NSScreen* s = [NSScreen screens].firstObject;
  if (!s) return std::nullopt;
  return Screen{static_cast<int>(s.frame.size.width), static_cast<int>(s.frame.size.height)};
}

bool MacWindows::make_pet(const PetWindowSpec& spec) { return [g_delegate makePet:spec]; }

void MacWindows::show_pet() {
  if (g_delegate.pet && !g_delegate.pet.visible) [g_delegate.pet orderFrontRegardless];
}

void MacWindows::hide_pet() {
  if (g_delegate.pet && g_delegate.pet.visible) [g_delegate.pet orderOut:nil];
}

bool MacWindows::make_tray(const TraySpec& spec) {
  for (const TrayItem& item : spec.items) {
    if (item.is_default) impl_->open_item = item.run;
    else if (item.label == "종료") impl_->quit_item = item.run;
  }
  NSStatusItem* status = [[NSStatusBar systemStatusBar] statusItemWithLength:NSVariableStatusItemLength];
  if (!status) return false;
  NSImage* image = spec.icon_path.empty() ? nil : [[NSImage alloc] initWithContentsOfFile:ns(spec.icon_path)];
  if (image) {
    image.size = NSMakeSize(18, 18);
    status.button.image = image;
  } else {
    status.button.title = @"▦";
  }
  status.button.toolTip = ns(spec.title);
  NSMenu* menu = [[NSMenu alloc] init];
  NSArray* entries = @[
    @[ @"창 열기", NSStringFromSelector(@selector(showWin:)), @"" ],
    @[ @"🐾 펫 켜기/끄기", NSStringFromSelector(@selector(togglePet:)), @"" ],
    @[ @"브라우저에서 열기", NSStringFromSelector(@selector(openBrowser:)), @"" ],
  ];
  for (NSArray* e in entries) {
    NSMenuItem* item = [menu addItemWithTitle:e[0] action:NSSelectorFromString(e[1]) keyEquivalent:e[2]];
    item.target = g_delegate;
  }
  [menu addItem:[NSMenuItem separatorItem]];
  NSMenuItem* quit = [menu addItemWithTitle:@"종료" action:@selector(quitApp:) keyEquivalent:@"q"];
  quit.target = g_delegate;
  status.menu = menu;
  g_delegate.status = status;
  return true;
}

void MacWindows::remove_tray() {
  if (g_delegate.status) [[NSStatusBar systemStatusBar] removeStatusItem:g_delegate.status];
  g_delegate.status = nil;
}

void MacWindows::message_box(const std::string& text, const std::string& title) {
  [NSApp setActivationPolicy:NSApplicationActivationPolicyRegular];
  [NSApp activateIgnoringOtherApps:YES];
  NSAlert* a = [[NSAlert alloc] init];
  a.alertStyle = NSAlertStyleCritical;
  a.messageText = ns(title);
  a.informativeText = ns(text);
  [a addButtonWithTitle:@"확인"];
  [a runModal];
}

void MacWindows::run_ui_loop(std::function<void()> on_started) {
  impl_->on_started = std::move(on_started);
  [NSApp run];
}

void MacWindows::quit_ui_loop() {
  dispatch_async(dispatch_get_main_queue(), ^{
    [NSApp terminate:nil];
  });
}

void MacWindows::call_on_ui(std::function<void()> fn) {
  dispatch_async(dispatch_get_main_queue(), ^{
    try {
      fn();
    } catch (...) {
    }
  });
}

}  // namespace quillory::shell
