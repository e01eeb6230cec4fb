// The program's sources recognised by their address, and the finished
// sentences that go to OBS as stream captions.
#include "obs_link/caption_sentences.hpp"
#include "obs_link/program_sources.hpp"

#include <gtest/gtest.h>

namespace {
using obs_link::Page;

TEST(ProgramAddress, RecognisedByAddressWhateverPortAndToken) {
    struct Case {
        const char* url;
        bool voice;
        bool captions;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8774/obs#abcDEF_-", true, false},
        {"http://127.0.0.1:9000/obs", true, false},
        {"http://127.0.0.1:8774/obs?x=1#t", true, false},
        {"http://localhost:8774/obs#t", true, false},
        {"http://127.0.0.1:8774/captions?size=64#t", false, true},
        {"http://127.0.0.1:8774/captions#t", false, true},
        {"http://127.0.0.1:8774/obs/#t", false, false},
        {"http://127.0.0.1:8774/obs.js", false, false},
        {"http://127.0.0.1:8774/#t", false, false},
        {"https://127.0.0.1:8774/obs#t", false, false},
        {"http://example.com/obs#t", false, false},
        {"http://127.0.0.1.example.com/obs", false, false},
        {"http://127.0.0.1:abc/obs", false, false},
        {"https://obsproject.com/browser-source", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(obs_link::is_program_address(c.url, Page::voice), c.voice);
        EXPECT_EQ(obs_link::is_program_address(c.url, Page::captions), c.captions);
    }
}

TEST(ProgramAddress, PagesCarryTheToken) {
    const obs_link::PageAddresses pages{8774, "tok"};
    EXPECT_EQ(pages.voice(), "http://127.0.0.1:8774/obs#tok");
    EXPECT_EQ(pages.captions(), "http://127.0.0.1:8774/captions#tok");
    EXPECT_TRUE(obs_link::is_program_address(pages.voice(), Page::voice));
    EXPECT_TRUE(obs_link::is_program_address(pages.captions(), Page::captions));
}

TEST(CaptionSentences, FinishedSentencesOnceEachAsTheTranscriptGrows) {
    obs_link::CaptionSentences sentences;
    using List = std::vector<std::string>;
    EXPECT_EQ(sentences.feed("Hello every", false), List{});
    EXPECT_EQ(sentences.feed("Hello everyone. Wel", false), List{"Hello everyone."});
    EXPECT_EQ(sentences.feed("Hello everyone. Welcome! Is it 3.5 now? ", false), (List{"Welcome!", "Is it 3.5 now?"}));
    EXPECT_EQ(sentences.feed("Hello everyone. Welcome! Is it 3.5 now? ", false), List{});
    // The transcript cut at its front keeps only what is new.
    EXPECT_EQ(sentences.feed("Welcome! Is it 3.5 now? Thanks. ", false), List{"Thanks."});
    // The run's end takes the rest.
    EXPECT_EQ(sentences.feed("Welcome! Is it 3.5 now? Thanks. Bye", true), List{"Bye"});
    sentences.reset();
    EXPECT_EQ(sentences.feed("New run. ", false), List{"New run."});
}

}  // namespace
