// FFmpeg's functions, looked up in its shared libraries the first time a
// compressed file is opened. Linked at build time, FFmpeg and the hundred
// libraries its codecs pull in (X11, TLS, ...) cost every run of the program
// tens of milliseconds at start, whether it decodes a file or not; loaded
// here, only a run that decodes pays.
//
// The types, macros and constants still come from the FFmpeg headers, and
// the libraries loaded are those of the headers' major versions
// ("libavformat.so.59" for LIBAVFORMAT_VERSION_MAJOR 59), whose ABI the
// headers describe. Each function pointer has the type of the header's own
// declaration, so every call is checked by the compiler as before.
#pragma once

#include <array>
#include <string>

#include "core/dynlib.hpp"
#include "core/result.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

namespace tarnweave::nrt::ffmpeg {

// The functions used, by library (the order of `Sonames`).
#define TW_FFMPEG_AVUTIL(X)      \
    X(av_strerror)               \
    X(av_log_set_level)          \
    X(av_malloc)                 \
    X(av_free)                   \
    X(av_freep)                  \
    X(av_frame_alloc)            \
    X(av_frame_free)             \
    X(av_frame_unref)            \
    X(av_channel_layout_copy)    \
    X(av_channel_layout_compare) \
    X(av_channel_layout_default) \
    X(av_channel_layout_uninit)
#define TW_FFMPEG_SWRESAMPLE(X) \
    X(swr_alloc_set_opts2)      \
    X(swr_init)                 \
    X(swr_convert)              \
    X(swr_free)
#define TW_FFMPEG_AVCODEC(X)         \
    X(avcodec_find_decoder)          \
    X(avcodec_get_name)              \
    X(avcodec_get_type)              \
    X(avcodec_alloc_context3)        \
    X(avcodec_parameters_to_context) \
    X(avcodec_open2)                 \
    X(avcodec_send_packet)           \
    X(avcodec_receive_frame)         \
    X(avcodec_free_context)          \
    X(av_packet_alloc)               \
    X(av_packet_unref)               \
    X(av_packet_free)
#define TW_FFMPEG_AVFORMAT(X)    \
    X(avio_alloc_context)        \
    X(avio_context_free)         \
    X(avformat_alloc_context)    \
    X(avformat_open_input)       \
    X(avformat_find_stream_info) \
    X(avformat_close_input)      \
    X(av_find_best_stream)       \
    X(av_read_frame)

// One pointer per function, named and typed as the header declares it.
struct Api {
    TW_FFMPEG_AVUTIL(TW_DYNLIB_MEMBER)
    TW_FFMPEG_SWRESAMPLE(TW_DYNLIB_MEMBER)
    TW_FFMPEG_AVCODEC(TW_DYNLIB_MEMBER)
    TW_FFMPEG_AVFORMAT(TW_DYNLIB_MEMBER)
};

// avutil, swresample, avcodec, avformat: the order they are loaded in.
using Sonames = std::array<std::string, 4>;

// The sonames of the headers' major versions.
[[nodiscard]] const Sonames& header_sonames();

// The table, loaded from `header_sonames()` by the first call that succeeds
// (from any thread; the others wait for it) and kept for the life of the
// process. A failure is tried again by the next call (dynlib::first_outcome).
// When a library or a function is
// missing: "FFmpeg is not available: " and the loader's text, which names
// the library.
[[nodiscard]] Result<const Api*> api();

// Loads the libraries (RTLD_NOW | RTLD_LOCAL) and resolves every function,
// without the cache of `api()`. Libraries stay loaded after success (the
// pointers point into them); after a failure, those it loaded are closed.
[[nodiscard]] Result<Api> resolve(const Sonames& sonames);

}  // namespace tarnweave::nrt::ffmpeg
