#include "dj-engine/source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace tunevane::dj {
namespace {

constexpr int kIoBufferSize = 64 * 1024;

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

SourceError io_error(std::string text) { return {SourceError::Kind::Io, std::move(text)}; }
SourceError unsupported(std::string text) { return {SourceError::Kind::Unsupported, std::move(text)}; }
SourceError decode_failed(std::string text) { return {SourceError::Kind::Decode, std::move(text)}; }
SourceError too_long() { return {SourceError::Kind::TooLong, {}}; }

bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += len;
  }
  return true;
}

// The probe's hint: the text after the last dot of the file name, when there is one
// that is not the name's first character and the extension is valid UTF-8.
std::string hint_name(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  if (name.empty() || name == "..") return {};
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return valid_utf8(name.substr(dot + 1)) ? name : std::string{};
}

struct File {
  int fd = -1;
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

int read_fd(void* opaque, uint8_t* buf, int size) {
  const int fd = *static_cast<int*>(opaque);
  const ssize_t n = ::read(fd, buf, static_cast<size_t>(size));
  if (n < 0) return AVERROR(errno);
  return n == 0 ? AVERROR_EOF : static_cast<int>(n);
}

int64_t seek_fd(void* opaque, int64_t offset, int whence) {
  const int fd = *static_cast<int*>(opaque);
  if (whence == AVSEEK_SIZE) {
    struct stat st{};
    return ::fstat(fd, &st) == 0 ? st.st_size : -1;
  }
  return ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
}

struct Decoding {
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  SwrContext* swr = nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<float> converted;
  std::size_t converted_frames = 0;
  const float* converted_plane = nullptr;
  bool saw_non_finite = false;
  int swr_capacity = 0;
  int swr_channels = 0;

  ~Decoding() {
    swr_free(&swr);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
    av_frame_free(&frame);
    av_packet_free(&packet);
  }
};

// Interleaved f32 of one decoded frame, with a converter made anew only for a larger or
// differently laid out frame. The buffer keeps its size; `converted_frames` says how much
// of it this frame filled.
std::optional<SourceError> convert(Decoding& d, int& channels) {
  channels = d.frame->ch_layout.nb_channels;
  if (channels <= 0) return decode_failed("frame without channels");
  if (!d.swr || d.frame->nb_samples > d.swr_capacity || channels != d.swr_channels) {
    swr_free(&d.swr);
    if (swr_alloc_set_opts2(&d.swr, &d.frame->ch_layout, AV_SAMPLE_FMT_FLT, d.frame->sample_rate, &d.frame->ch_layout,
                            static_cast<AVSampleFormat>(d.frame->format), d.frame->sample_rate, 0, nullptr) < 0 ||
        swr_init(d.swr) < 0) {
      return decode_failed("cannot convert the decoded samples");
    }
    d.swr_capacity = d.frame->nb_samples;
    d.swr_channels = channels;
    d.converted.resize(static_cast<std::size_t>(d.swr_capacity) * static_cast<std::size_t>(channels));
  }
  uint8_t* out[1] = {reinterpret_cast<uint8_t*>(d.converted.data())};
  const int got = swr_convert(d.swr, out, d.swr_capacity, const_cast<const uint8_t**>(d.frame->extended_data),
                              d.frame->nb_samples);
  if (got < 0) return decode_failed(av_text(got));
  d.converted_frames = static_cast<std::size_t>(got);
  return std::nullopt;
}

// Frames a file of `file_size` bytes could hold at most: exact for plain PCM; for
// compressed audio a ratio beyond speech codecs at their lowest rates (a file that
// compresses further, such as silence, only grows its buffer as it decodes).
std::uint64_t frames_the_file_can_hold(const AVCodecParameters& par, std::uint64_t file_size) {
  constexpr std::uint64_t kMaxFramesPerCompressedByte = 64;
  const int bits = av_get_bits_per_sample(par.codec_id);
  const int channels = par.ch_layout.nb_channels;
  if (bits > 0 && channels > 0) return file_size * 8 / (static_cast<std::uint64_t>(bits) * static_cast<std::uint64_t>(channels));
  return file_size * kMaxFramesPerCompressedByte;
}

// One test over a whole block, which the compiler can do many samples at a time: an
// exponent of all ones is an infinity or not a number.
bool all_finite(const float* samples, std::size_t n) {
  std::uint32_t bad = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &samples[i], sizeof bits);
    bad |= static_cast<std::uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
  }
  return bad == 0;
}

// The samples of one block, whether the decoder gave them planar (a pointer per channel)
// or interleaved (one pointer, a stride of the channel count).
struct BlockView {
  const float* const* planes;
  std::size_t stride;  // 1 for planar
  bool planar;
  float at(std::size_t frame, std::size_t ch) const {
    return planar ? planes[ch][frame] : planes[0][frame * stride + ch];
  }
};

// Appends one block to the track as stereo in one piece, written in place at the
// track's end.
void append_stereo(Decoding& d, const BlockView& in, int channels, std::size_t frames, std::vector<float>& out) {
  const std::size_t c = static_cast<std::size_t>(channels);
  const std::size_t at = out.size();
  out.resize(at + 2 * frames);
  float* s = out.data() + at;
  if (c == 2 && in.planar) {
    const float* l = in.planes[0];
    const float* r = in.planes[1];
    for (std::size_t f = 0; f < frames; ++f) {
      s[2 * f] = l[f];
      s[2 * f + 1] = r[f];
    }
  } else if (c == 2) {
    std::memcpy(s, in.planes[0], 2 * frames * sizeof(float));
  } else if (c == 1) {
    for (std::size_t f = 0; f < frames; ++f) s[2 * f] = s[2 * f + 1] = in.at(f, 0);
  } else {
    const float scale = 0.70710677f / static_cast<float>(c - 2);
    for (std::size_t f = 0; f < frames; ++f) {
      float extra = -0.0f;
      for (std::size_t k = 2; k < c; ++k) extra += in.at(f, k);
      extra *= scale;
      s[2 * f] = in.at(f, 0) + extra;
      s[2 * f + 1] = in.at(f, 1) + extra;
    }
  }
  // Checked after the fold: channels near the largest float overflow when summed.
  if (!all_finite(s, 2 * frames)) d.saw_non_finite = true;
}

// Where the decoded blocks go, folded to stereo.
class StereoSink {
 public:
  virtual ~StereoSink() = default;
  // The most samples the container says the track holds (bounded by the file's size).
  virtual void expect(std::size_t samples) = 0;
  // Appends the block; `limit` is the most samples a track may hold and the caller has
  // checked that the block fits. False stops the decode there.
  virtual bool append(Decoding& d, const BlockView& block, int channels, std::size_t frames, std::size_t limit,
                      std::uint32_t rate) = 0;
  virtual std::size_t samples() const = 0;
};

// The deck's own sample buffer, filled in place: one reservation when the length is
// known, geometric growth only when it is not, and never a capacity the budget refuses.
class TrackSink final : public StereoSink {
 public:
  TrackSink(std::vector<float>& out, std::size_t budget_bytes) : out_(out), budget_(budget_bytes) {}

  void expect(std::size_t samples) override { reserve(samples); }

  bool append(Decoding& d, const BlockView& block, int channels, std::size_t frames, std::size_t limit,
              std::uint32_t) override {
    make_room(2 * frames, limit);
    append_stereo(d, block, channels, frames, out_);
    return true;
  }

  std::size_t samples() const override { return out_.size(); }

 private:
  void reserve(std::size_t samples) {
    if (samples > budget_ / sizeof(float)) throw std::bad_alloc();
    out_.reserve(samples);
  }

  // Makes room for `more` samples without letting the vector pick its own growth; the
  // caller has checked that the result stays within `ceiling`.
  void make_room(std::size_t more, std::size_t ceiling) {
    const std::size_t need = out_.size() + more;
    if (need <= out_.capacity()) return;
    constexpr std::size_t kFirstSamples = std::size_t{1} << 16;
    reserve(std::max(need, std::min(std::max(2 * out_.capacity(), kFirstSamples), ceiling)));
  }

  std::vector<float>& out_;
  std::size_t budget_;
};

// Hands the decoded samples, a chunk at a time, to a TrackAnalyzer on a thread of its own,
// so that the analysis runs while the decoder works and no whole track is kept.
class AnalysisSink final : public StereoSink {
 public:
  AnalysisSink() = default;
  AnalysisSink(const AnalysisSink&) = delete;
  AnalysisSink& operator=(const AnalysisSink&) = delete;
  ~AnalysisSink() override { stop(); }

  void expect(std::size_t) override {}

  bool append(Decoding& d, const BlockView& block, int channels, std::size_t frames, std::size_t,
              std::uint32_t rate) override {
    if (!analyzer_) start(rate);
    append_stereo(d, block, channels, frames, chunk_);
    samples_ += 2 * frames;
    // A sample that is not finite is bridged from the next good one, which may come many
    // blocks later: such a track is analysed whole instead.
    if (d.saw_non_finite) {
      wants_whole_ = true;
      return false;
    }
    if (chunk_.size() >= kChunkSamples) pass_on();
    return true;
  }

  std::size_t samples() const override { return samples_; }
  bool wants_whole_track() const { return wants_whole_; }

  // The analysis of everything appended, once the worker has had it all; none when the
  // worker ran out of memory.
  std::optional<TrackAnalysisResult> finish() {
    if (!analyzer_) return std::nullopt;
    if (!chunk_.empty()) pass_on();
    if (!worker_.joinable()) return analyzer_->finish();
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
    worker_.join();
    if (failed_) return std::nullopt;
    return analyzer_->finish();
  }

 private:
  // About a third of a second: small enough to stay in the cache between the two threads.
  static constexpr std::size_t kChunkSamples = 2 * 16384;
  static constexpr std::size_t kChunksInFlight = 4;

  void start(std::uint32_t rate) {
    analyzer_.emplace(rate);
    chunk_.reserve(2 * kChunkSamples);
    try {
      worker_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "dj-analyse");
        run();
      });
    } catch (const std::system_error&) {
      // No thread to be had: the decoder's own thread analyses each chunk in turn.
    }
  }

  void pass_on() {
    if (!worker_.joinable()) {
      analyzer_->add(chunk_);
      chunk_.clear();
      return;
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ready_.size() < kChunksInFlight; });
    ready_.push_back(std::move(chunk_));
    chunk_ = std::vector<float>();
    if (!spare_.empty()) {
      chunk_ = std::move(spare_.back());
      spare_.pop_back();
    }
    lock.unlock();
    changed_.notify_all();
    chunk_.clear();
    chunk_.reserve(2 * kChunkSamples);
  }

  void run() {
    for (;;) {
      std::vector<float> chunk;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !ready_.empty() || closed_; });
        if (ready_.empty()) return;
        chunk = std::move(ready_.front());
        ready_.pop_front();
      }
      changed_.notify_all();
      try {
        if (!failed_) analyzer_->add(chunk);
      } catch (const std::bad_alloc&) {
        failed_ = true;
      }
      std::lock_guard lock(mutex_);
      spare_.push_back(std::move(chunk));
    }
  }

  // Ends the worker without its analysis (a decode that failed, or a finished one).
  void stop() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      ready_.clear();
    }
    changed_.notify_all();
    worker_.join();
  }

  std::optional<TrackAnalyzer> analyzer_;
  std::vector<float> chunk_;  // the decoder's, being filled
  std::size_t samples_ = 0;
  bool wants_whole_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<float>> ready_;  // for the worker, in order
  std::vector<std::vector<float>> spare_;
  bool closed_ = false;
  bool failed_ = false;  // the worker's own until it is joined
  std::thread worker_;
};

// The block as float samples the fold can read: float frames as the decoder gave them
// (no conversion pass), any other format through the converter.
std::optional<SourceError> float_block(Decoding& d, int& channels, BlockView& view, std::size_t& frames) {
  const auto format = static_cast<AVSampleFormat>(d.frame->format);
  if (format == AV_SAMPLE_FMT_FLTP || format == AV_SAMPLE_FMT_FLT) {
    channels = d.frame->ch_layout.nb_channels;
    if (channels <= 0) return decode_failed("frame without channels");
    const bool planar = format == AV_SAMPLE_FMT_FLTP;
    view = {reinterpret_cast<const float* const*>(d.frame->extended_data),
            planar ? 1 : static_cast<std::size_t>(channels), planar};
    frames = d.frame->nb_samples > 0 ? static_cast<std::size_t>(d.frame->nb_samples) : 0;
    return std::nullopt;
  }
  if (auto err = convert(d, channels)) return err;
  d.converted_plane = d.converted.data();
  view = {&d.converted_plane, static_cast<std::size_t>(channels), false};
  frames = d.converted_frames;
  return std::nullopt;
}

// A sample that is not a number or infinite would click (or poison the deck's filters):
// each run of them in a channel is bridged on a straight line from the last good sample
// before it to the first one after it (one bad sample becomes its neighbours' mean), or
// holds the good one on its only side.
void repair_non_finite(std::vector<float>& samples) {
  const std::size_t frames = samples.size() / 2;
  for (std::size_t ch = 0; ch < 2; ++ch) {
    float* s = samples.data() + ch;
    std::size_t f = 0;
    while (f < frames) {
      if (std::isfinite(s[2 * f])) {
        ++f;
        continue;
      }
      const std::size_t from = f;
      while (f < frames && !std::isfinite(s[2 * f])) ++f;
      const bool before = from > 0, after = f < frames;
      const float a = before ? s[2 * (from - 1)] : (after ? s[2 * f] : 0.0f);
      const float b = after ? s[2 * f] : a;
      // In double: between two samples of opposite sign near the largest float, b - a
      // overflows a float; every point of the line itself fits one.
      const double span = static_cast<double>(f - from + 1);
      for (std::size_t k = from; k < f; ++k)
        s[2 * k] = static_cast<float>(a + (double{b} - a) * static_cast<double>(k - from + 1) / span);
    }
  }
}

std::optional<SourceError> open_reader(Decoding& d, File& file, const std::string& path) {
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
  d.io = buffer ? avio_alloc_context(buffer, kIoBufferSize, 0, &file.fd, read_fd, nullptr, seek_fd) : nullptr;
  if (!d.io) {
    av_free(buffer);
    return decode_failed("out of memory");
  }
  d.format = avformat_alloc_context();
  if (!d.format) return decode_failed("out of memory");
  d.format->pb = d.io;
  d.format->flags |= AVFMT_FLAG_CUSTOM_IO;
  const std::string hint = hint_name(path);
  if (const int err = avformat_open_input(&d.format, hint.c_str(), nullptr, nullptr); err < 0) {
    return unsupported(av_text(err));
  }
  if (const int err = avformat_find_stream_info(d.format, nullptr); err < 0) return unsupported(av_text(err));
  return std::nullopt;
}

// Decodes the file's first audio stream into `sink`; its sample rate, or why not.
std::variant<std::uint32_t, SourceError> decode_into(Decoding& d, File& file, const std::string& path,
                                                     std::uint64_t file_size, StereoSink& sink) {
  if (auto err = open_reader(d, file, path)) return *err;
  AVStream* stream = nullptr;
  for (unsigned i = 0; i < d.format->nb_streams; ++i) {
    AVStream* s = d.format->streams[i];
    if (s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && s->codecpar->codec_id != AV_CODEC_ID_NONE) {
      stream = s;
      break;
    }
  }
  if (!stream) return unsupported("no decodable audio track");
  const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!decoder) return unsupported(av_text(AVERROR_DECODER_NOT_FOUND));
  d.codec = avcodec_alloc_context3(decoder);
  if (!d.codec) return decode_failed("out of memory");
  if (int err = avcodec_parameters_to_context(d.codec, stream->codecpar); err < 0) return unsupported(av_text(err));
  if (int err = avcodec_open2(d.codec, decoder, nullptr); err < 0) return unsupported(av_text(err));

  std::uint32_t rate = stream->codecpar->sample_rate > 0 ? static_cast<std::uint32_t>(stream->codecpar->sample_rate) : 0;
  if (rate != 0 && stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
    const int64_t frames = av_rescale_q(stream->duration, stream->time_base, AVRational{1, static_cast<int>(rate)});
    if (frames / rate > 1199) return too_long();
    // Decoders give a few frames more than the container states (priming, padding), so
    // the reservation leaves room for them rather than doubling at the very end. The
    // container's word is only a hint: the file's size bounds what it may cost.
    constexpr std::uint64_t kStatedLengthSlack = 16384;
    const std::uint64_t bound = std::min({static_cast<std::uint64_t>(frames) + kStatedLengthSlack,
                                          std::uint64_t{1200} * rate,
                                          frames_the_file_can_hold(*stream->codecpar, file_size)});
    sink.expect(2 * static_cast<std::size_t>(bound));
  }
  std::size_t limit = rate != 0 ? std::size_t{2400} * rate : 0;
  bool stopped = false;
  auto take_frame = [&]() -> std::optional<SourceError> {
    int channels = 0;
    BlockView block{};
    std::size_t frames = 0;
    if (auto err = float_block(d, channels, block, frames)) return err;
    if (rate == 0) rate = static_cast<std::uint32_t>(d.frame->sample_rate);
    if (limit == 0) limit = std::size_t{2400} * rate;
    // Refused before it is appended, so a track that runs over never costs a larger buffer.
    if (sink.samples() + 2 * frames > limit) return too_long();
    stopped = !sink.append(d, block, channels, frames, limit, rate);
    return std::nullopt;
  };
  auto drain = [&]() -> std::optional<SourceError> {
    while (!stopped) {
      const int err = avcodec_receive_frame(d.codec, d.frame);
      if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return std::nullopt;
      if (err == AVERROR_INVALIDDATA) continue;
      if (err < 0) return decode_failed(av_text(err));
      auto failed = take_frame();
      av_frame_unref(d.frame);
      if (failed) return failed;
    }
    return std::nullopt;
  };
  while (!stopped) {
    const int err = av_read_frame(d.format, d.packet);
    if (err == AVERROR_EOF) break;
    if (err < 0) return decode_failed(av_text(err));
    if (d.packet->stream_index != stream->index) {
      av_packet_unref(d.packet);
      continue;
    }
    const int sent = avcodec_send_packet(d.codec, d.packet);
    av_packet_unref(d.packet);
    if (sent < 0 && sent != AVERROR_INVALIDDATA && sent != AVERROR(EAGAIN)) return decode_failed(av_text(sent));
    if (auto failed = drain()) return *failed;
  }
  if (!stopped) {
    avcodec_send_packet(d.codec, nullptr);
    if (auto failed = drain()) return *failed;
  }
  if (rate == 0) return unsupported("stream did not report a sample rate");
  if (sink.samples() == 0) return decode_failed("no audio frames decoded");
  return rate;
}

// Opened without waiting, so a FIFO or a device cannot hold up the caller; only regular
// files are read.
std::optional<SourceError> open_regular(const std::string& path, File& file, std::uint64_t& size) {
  file.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (file.fd < 0) return io_error(std::strerror(errno));
  struct stat st{};
  if (::fstat(file.fd, &st) != 0) return io_error(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return io_error("not a regular file");
  size = static_cast<std::uint64_t>(st.st_size);
  return std::nullopt;
}

std::variant<std::shared_ptr<DecodedTrack>, SourceError> decode_whole(File& file, const std::string& path,
                                                                      std::uint64_t file_size, std::size_t budget_bytes) {
  Decoding d;
  if (!d.packet || !d.frame) return decode_failed("out of memory");
  auto track = std::make_shared<DecodedTrack>();
  track->path = path;
  TrackSink sink(track->samples, budget_bytes);
  auto rate = decode_into(d, file, path, file_size, sink);
  if (auto* err = std::get_if<SourceError>(&rate)) return std::move(*err);
  if (d.saw_non_finite) repair_non_finite(track->samples);
  track->sample_rate = std::get<std::uint32_t>(rate);
  return track;
}

// The analysis made beside the decode, or none when the track must be analysed whole.
std::optional<std::variant<TrackAnalysisResult, SourceError>> analyze_streamed(File& file, const std::string& path,
                                                                               std::uint64_t file_size) {
  Decoding d;
  if (!d.packet || !d.frame) return SourceError(decode_failed("out of memory"));
  AnalysisSink sink;
  auto rate = decode_into(d, file, path, file_size, sink);
  if (auto* err = std::get_if<SourceError>(&rate)) return std::move(*err);
  if (sink.wants_whole_track()) return std::nullopt;
  std::optional<TrackAnalysisResult> result = sink.finish();
  if (!result) return SourceError(decode_failed("out of memory"));
  return std::move(*result);
}

}  // namespace

std::string SourceError::text() const {
  switch (kind) {
    case Kind::Io: return "io: " + detail;
    case Kind::Unsupported: return "unsupported or unrecognized format: " + detail;
    case Kind::Decode: return "decode failed: " + detail;
    case Kind::TooLong: break;
  }
  return "track is longer than 20 minutes \u2014 too long to load onto a deck          (decks hold the whole track in memory)";
}

std::variant<std::shared_ptr<DecodedTrack>, SourceError> decode_track(const std::string& path, std::size_t budget_bytes) {
  File file;
  std::uint64_t size = 0;
  if (auto err = open_regular(path, file, size)) return *err;
  try {
    return decode_whole(file, path, size, budget_bytes);
  } catch (const std::bad_alloc&) {
    return decode_failed("out of memory");
  }
}

std::variant<TrackAnalysisResult, SourceError> analyze_file(const std::string& path) {
  File file;
  std::uint64_t size = 0;
  if (auto err = open_regular(path, file, size)) return *err;
  try {
    if (auto streamed = analyze_streamed(file, path, size)) return std::move(*streamed);
    // Samples that are not finite: decoded again into one buffer, bridged and analysed.
    if (::lseek(file.fd, 0, SEEK_SET) < 0) return io_error(std::strerror(errno));
    auto whole = decode_whole(file, path, size, kNoDecodeBudget);
    if (auto* err = std::get_if<SourceError>(&whole)) return std::move(*err);
    const DecodedTrack& track = *std::get<std::shared_ptr<DecodedTrack>>(whole);
    return analyze_track(track.samples, track.sample_rate);
  } catch (const std::bad_alloc&) {
    return decode_failed("out of memory");
  }
}

}  // namespace tunevane::dj
