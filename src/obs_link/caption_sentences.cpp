#include "obs_link/caption_sentences.hpp"

namespace obs_link {
namespace {

bool blank(char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

std::string trimmed(const std::string& text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

}  // namespace

void CaptionSentences::reset() {
    seen_.clear();
    pending_.clear();
}

std::vector<std::string> CaptionSentences::feed(const std::string& transcript, bool ended) {
    // What is new: the text after what was seen; after a cut at the front,
    // after the longest tail of what was seen that the new text starts with.
    std::string added;
    if (transcript.compare(0, seen_.size(), seen_) == 0) {
        added = transcript.substr(seen_.size());
    } else if (transcript.size() < seen_.size() && seen_.compare(seen_.size() - transcript.size(), transcript.size(), transcript) == 0) {
        added.clear();  // cut at the front and nothing added
    } else {
        std::size_t overlap = 0;
        for (std::size_t n = std::min(seen_.size(), transcript.size()); n > 0; --n) {
            if (seen_.compare(seen_.size() - n, n, transcript, 0, n) == 0) {
                overlap = n;
                break;
            }
        }
        added = transcript.substr(overlap);
    }
    seen_ = transcript;
    pending_ += added;

    std::vector<std::string> sentences;
    std::size_t start = 0;
    for (std::size_t i = 0; i + 1 < pending_.size(); ++i) {
        const char c = pending_[i];
        if ((c == '.' || c == '!' || c == '?') && blank(pending_[i + 1])) {
            std::string sentence = trimmed(pending_.substr(start, i + 1 - start));
            if (!sentence.empty()) sentences.push_back(std::move(sentence));
            start = i + 1;
        }
    }
    pending_.erase(0, start);
    if (ended) {
        std::string rest = trimmed(pending_);
        if (!rest.empty()) sentences.push_back(std::move(rest));
        pending_.clear();
    }
    return sentences;
}

}  // namespace obs_link
