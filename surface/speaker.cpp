// The window's speaker (SDL2 audio). The sound library wakes its thread for
// every buffer while a device is open, even paused and silent, so a speaker
// that has been silent for SPEAKER_REST_MS closes its device and opens it again at
// the next tone: a battle of quiet tronks costs no wakeups, and the first
// tone after a rest comes a device's opening late.
#include "speaker.h"

#include <fcntl.h>
#include <unistd.h>

namespace pc::sdl {
namespace {

SDL_AudioDeviceID audio = 0; // open sound device, 0: none open
bool found = false;          // a device opened at the start: the speaker is heard
int audio_rate = 44100;      // samples per second of the device
unsigned tone_hz = 0;        // square wave sounding now, 0: silent
double phase = 0;            // position in the wave's period, 0..1
int hold = 0;                // samples the tone still sounds at least
bool off_pending = false;    // nosound came during the hold
Uint32 quiet_since = 0;      // SDL ticks of the last tone_off, 0: a tone sounds

constexpr int HOLD_MS = 25;        // shortest audible tone
constexpr Sint16 AMPLITUDE = 3000; // a gentle square wave

void SDLCALL fill_audio(void*, Uint8* stream, int len) {
    auto* out = reinterpret_cast<Sint16*>(stream);
    int n = len / static_cast<int>(sizeof(Sint16));
    for (int i = 0; i < n; ++i) {
        if (hold > 0) {
            --hold;
        } else if (off_pending) {
            tone_hz = 0;
            off_pending = false;
        }
        if (tone_hz == 0) {
            out[i] = 0;
            continue;
        }
        out[i] = phase < 0.5 ? AMPLITUDE : static_cast<Sint16>(-AMPLITUDE);
        phase += static_cast<double>(tone_hz) / audio_rate;
        if (phase >= 1.0) phase -= static_cast<int>(phase);
    }
}

// Standard error is lent to nothing for its lifetime: the sound library
// writes its complaints about a machine without a sound card there, which
// say no more than the status bar's NO SOUND DEVICE.
struct quiet_stderr {
    int saved = ::dup(2);
    quiet_stderr() {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved >= 0 && null >= 0) ::dup2(null, 2);
        if (null >= 0) ::close(null);
    }
    ~quiet_stderr() {
        if (saved < 0) return;
        ::dup2(saved, 2);
        ::close(saved);
    }
    quiet_stderr(const quiet_stderr&) = delete;
    quiet_stderr& operator=(const quiet_stderr&) = delete;
};

// Opens the device, playing; false when there is none.
bool open_device() {
    quiet_stderr quiet;
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
    SDL_AudioSpec want{}, have{};
    want.freq = 44100;
    want.format = AUDIO_S16SYS;
    want.channels = 1;
    want.samples = 512;
    want.callback = fill_audio;
    audio = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (audio == 0) return false;
    audio_rate = have.freq;
    SDL_PauseAudioDevice(audio, 0);
    return true;
}

void close_device() {
    if (audio) SDL_CloseAudioDevice(audio);
    audio = 0;
    tone_hz = 0;
    hold = 0;
    off_pending = false;
}

} // namespace

void speaker_open() {
    found = open_device();
    quiet_since = SDL_GetTicks() | 1;
}

void speaker_close() {
    close_device();
    found = false;
}

void speaker_rest(Uint32 now) {
    // Long after tone_off the shortest tone has surely ended: the wave is silent.
    if (audio && quiet_since != 0 && now - quiet_since >= SPEAKER_REST_MS) close_device();
}

void tone(unsigned hz) {
    if (found && !audio) found = open_device(); // a device lost meanwhile is no longer heard
    if (!found) return;
    SDL_LockAudioDevice(audio);
    if (tone_hz != hz) phase = 0;
    tone_hz = hz;
    hold = audio_rate * HOLD_MS / 1000;
    off_pending = false;
    SDL_UnlockAudioDevice(audio);
    quiet_since = 0;
}

void tone_off() {
    if (!audio) return;
    SDL_LockAudioDevice(audio);
    if (hold > 0)
        off_pending = true;
    else
        tone_hz = 0;
    SDL_UnlockAudioDevice(audio);
    if (quiet_since == 0) quiet_since = SDL_GetTicks() | 1;
}

bool speaker_awake() {
    return audio != 0;
}

bool sound_device() {
    return found;
}

} // namespace pc::sdl
