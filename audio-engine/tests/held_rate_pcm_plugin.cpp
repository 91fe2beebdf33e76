// An ALSA device type that takes one sample rate only, as a sound card fixed to its clock
// does, and discards what it is given at once. Behind a file device (which passes the
// rate through) it lets a test hold an output to 44.1 kHz while another runs at 48 kHz;
// the file device above it keeps the program's pacing to the clock.
//
//   pcm_type.heldrate { lib "/path/to/this.so" }
//   pcm.held44 { type heldrate rate 44100 }
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace {

struct HeldRate {
  snd_pcm_ioplug_t io{};
  snd_pcm_uframes_t consumed = 0;
};

snd_pcm_sframes_t held_pointer(snd_pcm_ioplug_t* io) {
  auto* held = static_cast<HeldRate*>(io->private_data);
  return static_cast<snd_pcm_sframes_t>(held->consumed % io->buffer_size);
}

snd_pcm_sframes_t held_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t*, snd_pcm_uframes_t,
                                snd_pcm_uframes_t size) {
  auto* held = static_cast<HeldRate*>(io->private_data);
  // Never a whole buffer at once: the pointer is told modulo the buffer, and a full turn
  // would read as no progress.
  if (size >= io->buffer_size) size = io->buffer_size - 1;
  held->consumed += size;
  return static_cast<snd_pcm_sframes_t>(size);
}

int held_prepare(snd_pcm_ioplug_t* io) {
  static_cast<HeldRate*>(io->private_data)->consumed = 0;
  return 0;
}

int held_start(snd_pcm_ioplug_t*) { return 0; }
int held_stop(snd_pcm_ioplug_t*) { return 0; }

int held_close(snd_pcm_ioplug_t* io) {
  auto* held = static_cast<HeldRate*>(io->private_data);
  if (held->io.poll_fd >= 0) ::close(held->io.poll_fd);
  delete held;
  return 0;
}

const snd_pcm_ioplug_callback_t kCallbacks = [] {
  snd_pcm_ioplug_callback_t c{};
  c.start = held_start;
  c.stop = held_stop;
  c.pointer = held_pointer;
  c.transfer = held_transfer;
  c.prepare = held_prepare;
  c.close = held_close;
  return c;
}();

int constrain(snd_pcm_ioplug_t* io, unsigned rate) {
  static const unsigned access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
  static const unsigned formats[] = {SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_S16_LE};
  int err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, access);
  if (err == 0) err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 3, formats);
  if (err == 0) err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_RATE, 1, &rate);
  if (err == 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 8);
  if (err == 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 20);
  if (err == 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64);
  return err;
}

}  // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(heldrate) {
  (void)root;
  long rate = 0;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* id = nullptr;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (std::strcmp(id, "comment") == 0 || std::strcmp(id, "type") == 0 || std::strcmp(id, "hint") == 0) continue;
    if (std::strcmp(id, "rate") == 0 && snd_config_get_integer(n, &rate) == 0) continue;
    return -EINVAL;
  }
  if (rate <= 0 || stream != SND_PCM_STREAM_PLAYBACK) return -EINVAL;

  auto* held = new (std::nothrow) HeldRate;
  if (held == nullptr) return -ENOMEM;
  held->io.version = SND_PCM_IOPLUG_VERSION;
  held->io.name = "Test output held to one rate";
  held->io.callback = &kCallbacks;
  held->io.private_data = held;
  // Always ready to take more: an event counter is writable until it is near its maximum.
  held->io.poll_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  held->io.poll_events = POLLOUT;
  if (held->io.poll_fd < 0) {
    delete held;
    return -errno;
  }
  if (const int err = snd_pcm_ioplug_create(&held->io, name, stream, mode); err < 0) {
    ::close(held->io.poll_fd);
    delete held;
    return err;
  }
  if (const int err = constrain(&held->io, static_cast<unsigned>(rate)); err < 0) {
    snd_pcm_ioplug_delete(&held->io);
    return err;
  }
  *pcmp = held->io.pcm;
  return 0;
}
SND_PCM_PLUGIN_SYMBOL(heldrate);
}
