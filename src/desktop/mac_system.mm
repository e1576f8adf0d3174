// The menu-bar item over AppKit and the translocation clean-up over
// Security, CoreFoundation and /usr/bin/xattr. Built only for macOS. This
// project's machines have no Apple SDK: the source checks compile the file
// for a macOS target against our own declarations of the calls it makes
// (tests/checks/macos.sh), but it is never linked or run here. So it is
// kept to the AppKit and CoreFoundation calls themselves, and everything it
// decides is in desktop.cc, written against the interface and tested there.
#if defined(__APPLE__)

#import <AppKit/AppKit.h>
#include <CoreFoundation/CoreFoundation.h>
#import <Foundation/Foundation.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <mach-o/dyld.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "desktop/systems.h"

extern char** environ;

using HandleFn = std::function<bool(const ondrix::IconEvent&)>;

// `_Delegate`: the page address is behind `handle`, the owner's part.
@interface _Delegate : NSObject <NSApplicationDelegate>
@property(nonatomic, assign) HandleFn* handle;
- (void)openUI:(id)sender;
- (void)quitApp:(id)sender;
@end

@implementation _Delegate
- (void)openUI:(id)sender {
  if (self.handle) (*self.handle)({ondrix::IconEvent::Kind::kCommand, ondrix::ID_OPEN});
}
- (void)quitApp:(id)sender {
  if (self.handle) (*self.handle)({ondrix::IconEvent::Kind::kCommand, ondrix::ID_QUIT});
}
- (BOOL)applicationShouldHandleReopen:(NSApplication*)app hasVisibleWindows:(BOOL)visible {
  if (self.handle) (*self.handle)({ondrix::IconEvent::Kind::kReopen});
  return YES;
}
@end

namespace ondrix {

namespace {

NSString* ns(const std::string& s) { return [NSString stringWithUTF8String:s.c_str()]; }

// `_MAC_KEEP`: what must never be released while the process lives.
NSMutableArray* keep() {
  static NSMutableArray* k = [[NSMutableArray alloc] init];
  return k;
}

class MacSystem : public DesktopSystem {
 public:
  void create_icon(const IconLook& look) override {
    // Nothing of this runs inside the event loop yet, so the objects made
    // for the moment (strings, the status item) need a pool of their own.
    @autoreleasepool {
      NSApplication* app = [NSApplication sharedApplication];
      [app setActivationPolicy:NSApplicationActivationPolicyAccessory];
      delegate_ = [[_Delegate alloc] init];
      delegate_.handle = &handle_;
      [app setDelegate:delegate_];
      NSStatusItem* item =
          [[NSStatusBar systemStatusBar] statusItemWithLength:NSVariableStatusItemLength];
      NSStatusBarButton* button = item.button;
      if (!button) throw std::runtime_error("NSStatusItem 没有按钮");
      NSImage* image = nil;
      // System symbols exist from macOS 11 on; older systems show the title.
      if (@available(macOS 11.0, *)) {
        image = [NSImage imageWithSystemSymbolName:ns(look.symbol)
                          accessibilityDescription:ns(look.accessibility)];
      }
      if (image) {
        [image setTemplate:YES];
        button.image = image;
      } else {
        button.title = ns(look.fallback_title);
      }
      button.toolTip = ns(look.tooltip);

      NSMenu* menu = [[NSMenu alloc] init];
      [menu setAutoenablesItems:NO];
      for (const auto& m : look.menu) {
        if (m.separator) {
          [menu addItem:[NSMenuItem separatorItem]];
          continue;
        }
        SEL action = m.id == ID_OPEN   ? @selector(openUI:)
                     : m.id == ID_QUIT ? @selector(quitApp:)
                                       : nil;
        NSMenuItem* mi = [[NSMenuItem alloc] initWithTitle:ns(m.text)
                                                    action:action
                                             keyEquivalent:ns(m.key)];
        if (action) [mi setTarget:delegate_];
        [mi setEnabled:m.enabled ? YES : NO];
        [menu addItem:mi];
      }
      [item setMenu:menu];
      [keep() addObjectsFromArray:@[ app, delegate_, item, menu ]];
    }
  }

  void readd_icon() override {}
  void remove_icon() override {}
  void show_balloon(const std::string&, const std::string&) override {}
  int popup_menu(const std::vector<MenuItem>&) override { return 0; }

  bool message_box(const std::string& caption, const std::string& text) override {
    return alert(caption, text, "好", "取消");
  }

  bool alert(const std::string& message, const std::string& informative, const std::string& first,
             const std::string& second) override {
    [NSApp activateIgnoringOtherApps:YES];
    NSAlert* a = [[NSAlert alloc] init];
    a.messageText = ns(message);
    a.informativeText = ns(informative);
    [a addButtonWithTitle:ns(first)];
    [a addButtonWithTitle:ns(second)];
    return [a runModal] == NSAlertFirstButtonReturn;
  }

  void run_loop(const std::function<bool(const IconEvent&)>& handle) override {
    handle_ = handle;
    [NSApp run];
  }

 private:
  HandleFn handle_;
  _Delegate* delegate_ = nil;
};

using OriginalPathFn = CFURLRef (*)(CFURLRef, CFErrorRef*);

class MacTranslocation : public TranslocationSystem {
 public:
  std::optional<std::string> original_path(const std::string& bundle) override {
    void* security = dlopen("/System/Library/Frameworks/Security.framework/Security", RTLD_LAZY);
    void* cf =
        dlopen("/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation", RTLD_LAZY);
    if (!security || !cf) return std::nullopt;
    auto fn =
        reinterpret_cast<OriginalPathFn>(dlsym(security, "SecTranslocateCreateOriginalPathForURL"));
    if (!fn) return std::nullopt;
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(
        kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bundle.data()),
        static_cast<CFIndex>(bundle.size()), true);
    if (!url) return std::nullopt;
    CFURLRef real = fn(url, nullptr);
    CFRelease(url);
    if (!real) return std::nullopt;
    UInt8 buf[4096];
    Boolean ok = CFURLGetFileSystemRepresentation(real, true, buf, sizeof buf);
    CFRelease(real);
    if (!ok) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(buf));
  }

  bool is_dir(const std::string& path) override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  void run_xattr(const std::vector<std::string>& args) override {
    std::vector<std::string> all = {"/usr/bin/xattr"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return;
    for (int i = 0; i < 200; ++i) {  // 20 seconds
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) return;
      usleep(100000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

}  // namespace

std::unique_ptr<DesktopSystem> make_mac_system() { return std::make_unique<MacSystem>(); }
std::unique_ptr<TranslocationSystem> make_mac_translocation() {
  return std::make_unique<MacTranslocation>();
}

std::optional<std::string> mac_executable_path() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  char real[PATH_MAX];
  if (!realpath(buf.c_str(), real)) return std::nullopt;
  return std::string(real);
}

}  // namespace ondrix

#endif  // __APPLE__
