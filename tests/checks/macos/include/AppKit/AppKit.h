// The AppKit declarations that src/desktop/mac_system.mm uses, and no more
// (see Foundation/Foundation.h beside it). Availability is declared as
// Apple declares it where the code depends on it: a call outside its macOS
// versions warns, and the check fails on warnings.
#pragma once

#import <Foundation/Foundation.h>

typedef double CGFloat;  // CoreGraphics, 64-bit systems
typedef NSInteger NSModalResponse;

typedef enum : NSInteger {
  NSApplicationActivationPolicyRegular = 0,
  NSApplicationActivationPolicyAccessory = 1,
  NSApplicationActivationPolicyProhibited = 2,
} NSApplicationActivationPolicy;

enum : NSModalResponse {
  NSAlertFirstButtonReturn = 1000,
  NSAlertSecondButtonReturn = 1001,
  NSAlertThirdButtonReturn = 1002,
};

extern "C" const CGFloat NSVariableStatusItemLength;

@class NSApplication;

@protocol NSApplicationDelegate <NSObject>
@optional
- (BOOL)applicationShouldHandleReopen:(NSApplication*)sender hasVisibleWindows:(BOOL)flag;
@end

@interface NSResponder : NSObject
@end

@interface NSApplication : NSResponder
+ (__kindof NSApplication*)sharedApplication;
- (BOOL)setActivationPolicy:(NSApplicationActivationPolicy)activationPolicy;
@property(assign) id<NSApplicationDelegate> delegate;
- (void)run;
- (void)activateIgnoringOtherApps:(BOOL)flag
    __attribute__((availability(macos, introduced = 10.0, deprecated = 14.0)));
@end

extern "C" __kindof NSApplication* NSApp;

@interface NSImage : NSObject
+ (instancetype)imageWithSystemSymbolName:(NSString*)name
                 accessibilityDescription:(NSString*)description
    __attribute__((availability(macos, introduced = 11.0)));
// The property `template`, by its accessors ("template" is a C++ keyword).
- (BOOL)isTemplate;
- (void)setTemplate:(BOOL)isTemplate;
@end

@interface NSView : NSResponder
@property(copy) NSString* toolTip;
@end

@interface NSControl : NSView
@end

@interface NSButton : NSControl
@property(copy) NSString* title;
@property(retain) NSImage* image;
@end

@interface NSStatusBarButton : NSButton
@end

@interface NSMenuItem : NSObject
+ (NSMenuItem*)separatorItem;
- (instancetype)initWithTitle:(NSString*)string
                       action:(SEL)selector
                keyEquivalent:(NSString*)charCode;
@property(assign) id target;
@property(getter=isEnabled) BOOL enabled;
@end

@interface NSMenu : NSObject
@property BOOL autoenablesItems;
- (void)addItem:(NSMenuItem*)newItem;
@end

@interface NSStatusItem : NSObject
@property(readonly, retain) NSStatusBarButton* button
    __attribute__((availability(macos, introduced=10.10)));
@property(retain) NSMenu* menu;
@end

@interface NSStatusBar : NSObject
+ (NSStatusBar*)systemStatusBar;
- (NSStatusItem*)statusItemWithLength:(CGFloat)length;
@end

@interface NSAlert : NSObject
@property(copy) NSString* messageText;
@property(copy) NSString* informativeText;
- (NSButton*)addButtonWithTitle:(NSString*)title;
- (NSModalResponse)runModal;
@end
