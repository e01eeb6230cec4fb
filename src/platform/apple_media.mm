// The platform room on macOS: the microphone permission (AVFoundation) and
// App Nap (Foundation), which only Objective-C reaches. Compiled with ARC.
// Never compiled or run so far: kept short on purpose.
#include "platform/platform.hpp"

#import <AVFoundation/AVFoundation.h>
#import <Foundation/Foundation.h>

namespace platform {

MicrophoneAccess microphone_access(std::chrono::seconds wait) {
    switch ([AVCaptureDevice authorizationStatusForMediaType:AVMediaTypeAudio]) {
        case AVAuthorizationStatusAuthorized:
            return MicrophoneAccess::granted;
        case AVAuthorizationStatusNotDetermined:
            break;
        default:  // denied by the user, or restricted by an administrator
            return MicrophoneAccess::denied;
    }
    // The first time: the system asks the user (with the usage text of the
    // bundle's Info.plist) and answers on a queue of its own. The block keeps
    // what it writes alive, even when the wait below has run out.
    dispatch_semaphore_t answered = dispatch_semaphore_create(0);
    __block BOOL allowed = NO;
    [AVCaptureDevice requestAccessForMediaType:AVMediaTypeAudio
                             completionHandler:^(BOOL granted) {
                               allowed = granted;
                               dispatch_semaphore_signal(answered);
                             }];
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    if (dispatch_semaphore_wait(answered, dispatch_time(DISPATCH_TIME_NOW, nanoseconds)) != 0)
        return MicrophoneAccess::unanswered;
    return allowed ? MicrophoneAccess::granted : MicrophoneAccess::denied;
}

BusyActivity::BusyActivity(const char* reason) {
    @autoreleasepool {
        // User initiated: no App Nap, no idle sleep; latency critical: the
        // audio threads keep their timing.
        id<NSObject> activity = [[NSProcessInfo processInfo]
            beginActivityWithOptions:NSActivityUserInitiated | NSActivityLatencyCritical
                              reason:[NSString stringWithUTF8String:reason]];
        token_ = (__bridge_retained void*)activity;
    }
}

BusyActivity::~BusyActivity() {
    if (token_ == nullptr) return;
    @autoreleasepool {
        id<NSObject> activity = (__bridge_transfer id<NSObject>)token_;
        [[NSProcessInfo processInfo] endActivity:activity];
    }
}

}  // namespace platform
