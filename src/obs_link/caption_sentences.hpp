// The finished English sentences of a run's transcript, one at a time, for
// OBS's stream captions (SendStreamCaption, CEA-608 on the stream). The
// transcript grows piece by piece and is cut at its front once long; a
// sentence is finished at ".", "!" or "?" followed by white space, and the
// rest when the run ends.
#pragma once

#include <string>
#include <vector>

namespace obs_link {

class CaptionSentences {
public:
    // The sentences finished since the last call; `ended` takes the rest too.
    std::vector<std::string> feed(const std::string& transcript, bool ended);
    void reset();

private:
    std::string seen_;     // the transcript as last fed
    std::string pending_;  // text not yet part of a finished sentence
};

}  // namespace obs_link
