#include "quilmar/server/audio_library.hpp"

#include <portaudio.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace quilmar {
namespace {

// Points standard error at /dev/null for as long as it lives.
class QuietStderr {
public:
    QuietStderr() {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
        if (null >= 0) ::close(null);
    }
    ~QuietStderr() {
        std::fflush(stderr);
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
        }
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    int saved_ = -1;
};

}  // namespace

AudioLibrary::AudioLibrary() {
    PaError result;
    {
        QuietStderr quiet;
        result = Pa_Initialize();
    }
    if (result != paNoError) {
        throw std::runtime_error(std::string("音频库无法启动：") + Pa_GetErrorText(result));
    }
}

AudioLibrary::~AudioLibrary() {
    Pa_Terminate();
}

}  // namespace quilmar
