#include "quilmar/server/audio_library.hpp"

#include "platform/platform.hpp"

#include <portaudio.h>

#include <stdexcept>
#include <string>

namespace quilmar {

AudioLibrary::AudioLibrary() {
    PaError result;
    {
        platform::QuietStandardError quiet;  // PortAudio's host probes chatter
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
