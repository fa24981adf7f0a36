// The window's speaker gives its sound device back after a silence and takes
// it again for the next tone, on the sound library's dummy device.
#include <gtest/gtest.h>

#include "speaker.h"

using namespace pc::sdl;

namespace {

struct Speaker : ::testing::Test {
    void SetUp() override {
        speaker_open();
        if (!sound_device()) GTEST_SKIP() << "no sound device";
    }
    void TearDown() override { speaker_close(); }
};

} // namespace

TEST_F(Speaker, RestsOnlyAfterALongSilence) {
    tone(440);
    speaker_rest(SDL_GetTicks() + 10 * SPEAKER_REST_MS);
    EXPECT_TRUE(speaker_awake()) << "a sounding tone keeps its device";
    tone_off();
    const Uint32 quiet = SDL_GetTicks();
    speaker_rest(quiet + SPEAKER_REST_MS / 2);
    EXPECT_TRUE(speaker_awake());
    speaker_rest(quiet + SPEAKER_REST_MS + 1);
    EXPECT_FALSE(speaker_awake());
    EXPECT_TRUE(sound_device()) << "a resting speaker is still heard";
}

TEST_F(Speaker, TheNextToneWakesIt) {
    speaker_rest(SDL_GetTicks() + SPEAKER_REST_MS + 1);
    ASSERT_FALSE(speaker_awake()) << "a speaker that never sounded rests too";
    tone_off();
    EXPECT_FALSE(speaker_awake()) << "silence needs no device";
    tone(880);
    EXPECT_TRUE(speaker_awake());
}
