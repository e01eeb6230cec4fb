// How much longer than in a plain build the tests wait for the programs:
// the sanitizer builds and Wine run them several times slower. The build
// tree sets ORVESSA_TIME_SCALE in every test's environment (tests/CMakeLists.txt);
// limits on waits that follow a program's progress are stretched by it.
#pragma once

#include <chrono>
#include <cstdlib>

namespace test_support {

inline double time_scale() {
    const char* text = std::getenv("ORVESSA_TIME_SCALE");
    const double scale = text ? std::atof(text) : 1.0;
    return scale >= 1.0 ? scale : 1.0;
}

// `limit` stretched for this build.
inline std::chrono::milliseconds scaled(std::chrono::milliseconds limit) {
    return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(limit.count()) * time_scale()));
}

}  // namespace test_support
