// An ALSA device type whose every open answers "busy", as a sound card another program
// holds does; loaded by the output tests through their own ALSA configuration.
#include <alsa/asoundlib.h>

#include <cerrno>

extern "C" {

int _snd_pcm_busy_open(snd_pcm_t**, const char*, snd_config_t*, snd_config_t*, snd_pcm_stream_t, int) {
  return -EBUSY;
}
SND_DLSYM_BUILD_VERSION(_snd_pcm_busy_open, SND_PCM_DLSYM_VERSION);
}
