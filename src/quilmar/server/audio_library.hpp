// PortAudio made ready once for the whole process, with the ALSA and JACK
// probing chatter that its start-up prints kept off the terminal.
#pragma once

namespace quilmar {

class AudioLibrary {
public:
    AudioLibrary();  // throws std::runtime_error when PortAudio cannot start
    ~AudioLibrary();
    AudioLibrary(const AudioLibrary&) = delete;
    AudioLibrary& operator=(const AudioLibrary&) = delete;
};

}  // namespace quilmar
