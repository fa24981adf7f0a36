// The window's speaker: the PC's tone played as a square wave on the sound
// device. A silent speaker gives its device back, so a quiet battle keeps no
// sound thread awake; the next tone takes the device again.
#pragma once

#include <SDL.h>

namespace pc::sdl {

inline constexpr Uint32 SPEAKER_REST_MS = 3000; // silence after which the device is given back

void speaker_open();           // takes the sound device, when there is one
void speaker_close();          // gives it back for good
void speaker_rest(Uint32 now); // gives the device back after a long silence
void tone(unsigned hz);        // sounds hz until tone_off
void tone_off();               // silence, once the shortest tone has sounded
bool sound_device();           // a sound device was found
bool speaker_awake();          // its device is open now

} // namespace pc::sdl
