// The Foundation declarations that src/desktop/mac_system.mm uses, and no
// more, so that the file compiles on a machine without Apple's SDK (see
// tests/checks/macos.sh). Written from Apple's documented interfaces with
// the same names, types and argument order; nullability and generics that
// the code does not depend on are left out. Nothing here is ever linked.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#if defined(__arm64__) || defined(__aarch64__)
typedef bool BOOL;
#else
typedef signed char BOOL;
#endif
#define YES __objc_yes
#define NO __objc_no
#define nil nullptr

typedef long NSInteger;
typedef unsigned long NSUInteger;

@protocol NSObject
- (BOOL)respondsToSelector:(SEL)aSelector;
@end

__attribute__((objc_root_class))
@interface NSObject<NSObject> {
  Class isa;
}
+ (instancetype)alloc;
- (instancetype)init;
@end

@interface NSString : NSObject
+ (instancetype)stringWithUTF8String:(const char*)nullTerminatedCString;
@end

@interface NSArray<ObjectType> : NSObject
// What an array literal @[ ... ] turns into.
+ (instancetype)arrayWithObjects:(const ObjectType[])objects count:(NSUInteger)cnt;
@end

@interface NSMutableArray<ObjectType> : NSArray <ObjectType>
- (void)addObjectsFromArray:(NSArray<ObjectType>*)otherArray;
@end
