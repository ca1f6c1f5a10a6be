#include "src/soundfile/sound_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <span>
#include <utility>

#include "core/regular_file.hpp"
#include "src/soundfile/ffmpeg_loader.hpp"
#include "src/soundfile/wav.hpp"

namespace tarnweave::nrt {

namespace {

Error fail(const std::string& path, const std::string& text) {
    return error(path + ": " + text);
}

// FFmpeg's functions. Called only once `SoundStream::open` has loaded them:
// every FFmpeg object here is made after that.
const ffmpeg::Api& av() {
    return *ffmpeg::api().value();
}

std::string av_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av().av_strerror(err, buf, sizeof buf);
    return buf;
}

constexpr int kAvioBuffer = 64 * 1024;
// Frames per piece of a WAV file.
constexpr std::size_t kWavPieceFrames = 4096;

void quiet_ffmpeg() {
    static std::once_flag once;
    std::call_once(once, [] { av().av_log_set_level(AV_LOG_QUIET); });
}

int read_fd(void* opaque, std::uint8_t* buf, int size) {
    const int fd = *static_cast<int*>(opaque);
    for (;;) {
        const ssize_t r = ::read(fd, buf, static_cast<std::size_t>(size));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return AVERROR(errno);
        if (r == 0) return AVERROR_EOF;
        return static_cast<int>(r);
    }
}

std::int64_t seek_fd(void* opaque, std::int64_t offset, int whence) {
    const int fd = *static_cast<int*>(opaque);
    if (whence & AVSEEK_SIZE) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return AVERROR(errno);
        return st.st_size;
    }
    const off_t r = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
    return r < 0 ? AVERROR(errno) : r;
}

// Demuxers that would open further files (playlists, sequences, references)
// are kept to the one file the caller named.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

struct FdGuard {
    int fd = -1;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
};
struct AvioFree {
    void operator()(AVIOContext* c) const {
        av().av_freep(&c->buffer);  // avio may have replaced the buffer it was given
        av().avio_context_free(&c);
    }
};
struct FormatClose {
    void operator()(AVFormatContext* c) const { av().avformat_close_input(&c); }
};
struct CodecFree {
    void operator()(AVCodecContext* c) const { av().avcodec_free_context(&c); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av().av_packet_free(&p); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av().av_frame_free(&f); }
};
struct SwrFree {
    void operator()(SwrContext* s) const { av().swr_free(&s); }
};

struct Layout {
    AVChannelLayout v{};
    Layout() = default;
    Layout(const Layout&) = delete;
    Layout& operator=(const Layout&) = delete;
    ~Layout() { av().av_channel_layout_uninit(&v); }
};

// Sets out to the given layout, or to the default layout of its channel
// count when the order is unknown (the converter needs named channels).
void named_layout(const AVChannelLayout& in, Layout& out) {
    av().av_channel_layout_uninit(&out.v);
    if (in.order == AV_CHANNEL_ORDER_UNSPEC || av().av_channel_layout_copy(&out.v, &in) < 0) {
        av().av_channel_layout_default(&out.v, in.nb_channels);
    }
}

// Turns decoded frames of any sample format into interleaved f32 with a fixed
// channel count. Rebuilt when the frames' format or layout changes; frames
// with another channel count than the stream's are remixed to it.
class Converter {
  public:
    explicit Converter(int channels) : channels_(channels) {}

    Status append(const AVFrame& frame, std::vector<float>& out) {
        if (frame.nb_samples <= 0) return ok_status();
        const int rate =
            frame.sample_rate > 0 ? frame.sample_rate : 48000;  // equal in and out: no resampling
        const auto format = static_cast<AVSampleFormat>(frame.format);
        if (!swr_ || format != format_ || rate != rate_ ||
            av().av_channel_layout_compare(&frame.ch_layout, &in_.v) != 0) {
            if (Status s = rebuild(frame, format, rate); !s) return s;
        }
        const std::size_t old = out.size();
        const std::size_t n = static_cast<std::size_t>(frame.nb_samples);
        out.resize(old + n * static_cast<std::size_t>(channels_));
        auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + old);
        const int got =
            av().swr_convert(swr_.get(), &dst, frame.nb_samples,
                             const_cast<const std::uint8_t**>(frame.extended_data), frame.nb_samples);
        if (got < 0) {
            out.resize(old);
            return error(av_text(got));
        }
        out.resize(old + static_cast<std::size_t>(got) * static_cast<std::size_t>(channels_));
        return ok_status();
    }

  private:
    Status rebuild(const AVFrame& frame, AVSampleFormat format, int rate) {
        swr_.reset();
        av().av_channel_layout_uninit(&in_.v);
        if (av().av_channel_layout_copy(&in_.v, &frame.ch_layout) < 0) return error(av_text(AVERROR(ENOMEM)));
        Layout in_named;
        named_layout(frame.ch_layout, in_named);
        Layout out_named;
        if (frame.ch_layout.nb_channels == channels_) {
            named_layout(frame.ch_layout, out_named);
        } else {
            av().av_channel_layout_default(&out_named.v, channels_);
        }
        SwrContext* raw = nullptr;
        int r = av().swr_alloc_set_opts2(&raw, &out_named.v, AV_SAMPLE_FMT_FLT, rate, &in_named.v, format,
                                         rate, 0, nullptr);
        std::unique_ptr<SwrContext, SwrFree> swr(raw);
        if (r >= 0) r = av().swr_init(swr.get());
        if (r < 0) return error(av_text(r));
        swr_ = std::move(swr);
        format_ = format;
        rate_ = rate;
        return ok_status();
    }

    int channels_;
    std::unique_ptr<SwrContext, SwrFree> swr_;
    AVSampleFormat format_ = AV_SAMPLE_FMT_NONE;
    int rate_ = 0;
    Layout in_;
};

// The best audio stream by FFmpeg's ranking; a stream whose parameters are
// still unknown is not ranked there, so the first audio stream stands in.
int pick_audio_stream(AVFormatContext* fmt) {
    const int best = av().av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (best >= 0) return best;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

bool wav_extension(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".wav" || ext == ".wave";
}

// One open file: the WAV reader, or the FFmpeg chain. Members are destroyed
// bottom-up: the decoder and the format context before the I/O context
// before the descriptor they read from.
struct SoundStream::Impl {
    std::string path;
    bool ended = false;  // end of stream or an error: nothing more to read

    // WAV files.
    std::unique_ptr<WavReader> wav;

    // Everything else.
    FdGuard file;
    std::unique_ptr<AVIOContext, AvioFree> io;
    std::unique_ptr<AVFormatContext, FormatClose> fmt;
    std::unique_ptr<AVCodecContext, CodecFree> dec;
    std::unique_ptr<AVPacket, PacketFree> pkt;
    std::unique_ptr<AVFrame, FrameFree> frame;
    std::unique_ptr<Converter> convert;
    int index = -1;
    int channels = 0;
    int rate = 0;
    bool flushed = false;  // the decoder has given up the frames it held at the end

    Result<bool> read_wav(std::vector<float>& out);
    Result<bool> read_decoded(std::vector<float>& out);
    Status drain(std::vector<float>& out);
    Error stop(const std::string& text) {
        ended = true;
        return fail(path, text);
    }
};

Result<bool> SoundStream::Impl::read_wav(std::vector<float>& out) {
    const std::size_t step = kWavPieceFrames * wav->header().channels;
    const std::size_t old = out.size();
    out.resize(old + step);
    Result<std::size_t> got = wav->read(std::span<float>(out.data() + old, step));
    if (!got) {
        out.resize(old);
        return stop(got.error());
    }
    // Whole frames only: a file cut inside a frame loses that frame.
    const std::size_t whole = *got - *got % wav->header().channels;
    out.resize(old + whole);
    if (whole == 0) {
        ended = true;
        return false;
    }
    return true;
}

// Takes every frame the decoder has ready.
Status SoundStream::Impl::drain(std::vector<float>& out) {
    for (;;) {
        const int got = av().avcodec_receive_frame(dec.get(), frame.get());
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return ok_status();
        if (got == AVERROR_INVALIDDATA) continue;  // corrupt data: that block is lost
        if (got < 0) return error(av_text(got));
        if (!convert) {
            channels = frame->ch_layout.nb_channels;
            if (rate <= 0) rate = frame->sample_rate;
            if (channels > 0) convert = std::make_unique<Converter>(channels);
        }
        if (rate <= 0) rate = frame->sample_rate;
        Status s = convert ? convert->append(*frame, out) : ok_status();
        av().av_frame_unref(frame.get());
        if (!s) return s;
    }
}

Result<bool> SoundStream::Impl::read_decoded(std::vector<float>& out) {
    if (flushed) {
        ended = true;
        return false;
    }
    int r = av().av_read_frame(fmt.get(), pkt.get());
    if (r == AVERROR_EOF) {
        // Frames the decoder still holds (codec delay).
        r = av().avcodec_send_packet(dec.get(), nullptr);
        if (r < 0 && r != AVERROR_EOF) return stop(av_text(r));
        if (Status s = drain(out); !s) return stop(s.error());
        flushed = true;
        return true;
    }
    if (r < 0) return stop(av_text(r));
    if (pkt->stream_index != index) {
        av().av_packet_unref(pkt.get());
        return true;
    }
    r = av().avcodec_send_packet(dec.get(), pkt.get());
    av().av_packet_unref(pkt.get());
    // A corrupt packet is skipped; EAGAIN cannot happen after a full drain.
    if (r < 0 && r != AVERROR_INVALIDDATA && r != AVERROR(EAGAIN)) return stop(av_text(r));
    if (Status s = drain(out); !s) return stop(s.error());
    return true;
}

Result<SoundStream> SoundStream::open(const std::string& path) {
    auto impl = std::make_unique<Impl>();
    impl->path = path;

    if (wav_extension(path)) {
        Result<WavReader> opened = WavReader::open(path);
        if (!opened) return fail(path, opened.error());
        const WavHeader& h = opened->header();
        if (!opened->readable()) {
            return fail(path, "unsupported format " + std::string(kind_name(h.kind)) + "/" +
                                  std::to_string(h.bits) + "-bit");
        }
        if (Status s = opened->seek(0); !s) return fail(path, s.error());
        impl->channels = h.channels;
        impl->rate = static_cast<int>(std::min<std::uint32_t>(h.sample_rate, 0x7fffffff));
        impl->wav = std::make_unique<WavReader>(std::move(*opened));
        return SoundStream(std::move(impl));
    }

    Impl& s = *impl;
    // Only regular files: a FIFO or a device would hold the opening thread,
    // and a device that never ends would decode for ever.
    auto opened = open_regular_file(path, O_RDONLY);
    if (!opened) return fail(path, opened.error());
    s.file.fd = *opened;
    // FFmpeg is loaded by the first file that needs it.
    if (Result<const ffmpeg::Api*> loaded = ffmpeg::api(); !loaded) return fail(path, loaded.error());
    quiet_ffmpeg();

    auto* io_buf = static_cast<std::uint8_t*>(av().av_malloc(kAvioBuffer));
    if (!io_buf) return fail(path, av_text(AVERROR(ENOMEM)));
    AVIOContext* io_raw =
        av().avio_alloc_context(io_buf, kAvioBuffer, 0, &s.file.fd, read_fd, nullptr, seek_fd);
    if (!io_raw) {
        av().av_free(io_buf);
        return fail(path, av_text(AVERROR(ENOMEM)));
    }
    s.io.reset(io_raw);

    AVFormatContext* fmt_raw = av().avformat_alloc_context();
    if (!fmt_raw) return fail(path, av_text(AVERROR(ENOMEM)));
    fmt_raw->pb = s.io.get();
    fmt_raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    fmt_raw->io_open = refuse_nested_open;
    // The path names the stream, so its extension serves the probe as a hint.
    int r = av().avformat_open_input(&fmt_raw, path.c_str(), nullptr, nullptr);  // frees fmt_raw on failure
    if (r < 0) return fail(path, av_text(r));
    s.fmt.reset(fmt_raw);
    // Fills stream parameters that some containers state only in the packets;
    // a failure here leaves them to the decoded frames.
    (void)av().avformat_find_stream_info(s.fmt.get(), nullptr);

    s.index = pick_audio_stream(s.fmt.get());
    if (s.index < 0) return fail(path, "no audio track");
    AVStream* stream = s.fmt->streams[s.index];
    const AVCodecParameters* par = stream->codecpar;
    if (av().avcodec_get_type(par->codec_id) != AVMEDIA_TYPE_AUDIO)
        return fail(path, "default track is not audio");

    const AVCodec* codec = av().avcodec_find_decoder(par->codec_id);
    if (!codec) return fail(path, std::string("no decoder for ") + av().avcodec_get_name(par->codec_id));
    s.dec.reset(av().avcodec_alloc_context3(codec));
    if (!s.dec) return fail(path, av_text(AVERROR(ENOMEM)));
    if ((r = av().avcodec_parameters_to_context(s.dec.get(), par)) < 0) return fail(path, av_text(r));
    s.dec->pkt_timebase = stream->time_base;
    if ((r = av().avcodec_open2(s.dec.get(), codec, nullptr)) < 0) return fail(path, av_text(r));

    s.channels = par->ch_layout.nb_channels;
    s.rate = par->sample_rate;
    if (s.channels > 0) s.convert = std::make_unique<Converter>(s.channels);

    s.pkt.reset(av().av_packet_alloc());
    s.frame.reset(av().av_frame_alloc());
    if (!s.pkt || !s.frame) return fail(path, av_text(AVERROR(ENOMEM)));
    return SoundStream(std::move(impl));
}

SoundStream::SoundStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SoundStream::SoundStream(SoundStream&&) noexcept = default;
SoundStream& SoundStream::operator=(SoundStream&&) noexcept = default;
SoundStream::~SoundStream() = default;

std::size_t SoundStream::channels() const noexcept {
    return static_cast<std::size_t>(std::max(impl_->channels, 0));
}

int SoundStream::sample_rate() const noexcept {
    return std::max(impl_->rate, 0);
}

Result<bool> SoundStream::read(std::vector<float>& out) {
    if (impl_->ended) return false;
    return impl_->wav ? impl_->read_wav(out) : impl_->read_decoded(out);
}

}  // namespace tarnweave::nrt
