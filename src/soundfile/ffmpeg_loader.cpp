#include "src/soundfile/ffmpeg_loader.hpp"

#include <string_view>

#include "core/dynlib.hpp"

namespace tarnweave::nrt::ffmpeg {

namespace {

#define TW_FFMPEG_TEXT(x) #x
#define TW_FFMPEG_SONAME(lib, major) "lib" lib ".so." TW_FFMPEG_TEXT(major)

constexpr std::string_view kWhat = "FFmpeg";

constexpr dynlib::Symbol kAvutil[] = {TW_FFMPEG_AVUTIL(TW_DYNLIB_SYMBOL)};
constexpr dynlib::Symbol kSwresample[] = {TW_FFMPEG_SWRESAMPLE(TW_DYNLIB_SYMBOL)};
constexpr dynlib::Symbol kAvcodec[] = {TW_FFMPEG_AVCODEC(TW_DYNLIB_SYMBOL)};
constexpr dynlib::Symbol kAvformat[] = {TW_FFMPEG_AVFORMAT(TW_DYNLIB_SYMBOL)};

}  // namespace

const Sonames& header_sonames() {
    static const Sonames names{TW_FFMPEG_SONAME("avutil", LIBAVUTIL_VERSION_MAJOR),
                               TW_FFMPEG_SONAME("swresample", LIBSWRESAMPLE_VERSION_MAJOR),
                               TW_FFMPEG_SONAME("avcodec", LIBAVCODEC_VERSION_MAJOR),
                               TW_FFMPEG_SONAME("avformat", LIBAVFORMAT_VERSION_MAJOR)};
    return names;
}

Result<Api> resolve(const Sonames& sonames) {
    // Each library with its own functions; a failure closes the libraries
    // opened before it as they go out of scope.
    Result<dynlib::Library> avutil = dynlib::Library::open(sonames[0], kAvutil, kWhat);
    if (!avutil) return std::move(avutil).take_error();
    Result<dynlib::Library> swresample = dynlib::Library::open(sonames[1], kSwresample, kWhat);
    if (!swresample) return std::move(swresample).take_error();
    Result<dynlib::Library> avcodec = dynlib::Library::open(sonames[2], kAvcodec, kWhat);
    if (!avcodec) return std::move(avcodec).take_error();
    Result<dynlib::Library> avformat = dynlib::Library::open(sonames[3], kAvformat, kWhat);
    if (!avformat) return std::move(avformat).take_error();

    Api api;
#define TW_FFMPEG_TAKE_AVUTIL(name) avutil->take(api.name);
#define TW_FFMPEG_TAKE_SWRESAMPLE(name) swresample->take(api.name);
#define TW_FFMPEG_TAKE_AVCODEC(name) avcodec->take(api.name);
#define TW_FFMPEG_TAKE_AVFORMAT(name) avformat->take(api.name);
    TW_FFMPEG_AVUTIL(TW_FFMPEG_TAKE_AVUTIL)
    TW_FFMPEG_SWRESAMPLE(TW_FFMPEG_TAKE_SWRESAMPLE)
    TW_FFMPEG_AVCODEC(TW_FFMPEG_TAKE_AVCODEC)
    TW_FFMPEG_AVFORMAT(TW_FFMPEG_TAKE_AVFORMAT)
#undef TW_FFMPEG_TAKE_AVUTIL
#undef TW_FFMPEG_TAKE_SWRESAMPLE
#undef TW_FFMPEG_TAKE_AVCODEC
#undef TW_FFMPEG_TAKE_AVFORMAT
    // The libraries stay loaded: the pointers point into them.
    for (dynlib::Library* lib : {&*avutil, &*swresample, &*avcodec, &*avformat}) lib->keep();
    return api;
}

Result<const Api*> api() {
    // Loaded once; a failure (a missing library, or address space short
    // while mapping one) is tried again by the next file.
    return dynlib::table_of(dynlib::first_outcome<&resolve, &header_sonames>());
}

}  // namespace tarnweave::nrt::ffmpeg
