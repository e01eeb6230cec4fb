// Inside the platform room: what posix.cpp asks of linux.cpp or apple.cpp.
#pragma once

namespace platform::family {

// The program that hands a URL to the default browser ("xdg-open", "open").
const char* browser_opener();

}  // namespace platform::family
