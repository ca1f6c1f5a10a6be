#include "src/server/ffmpeg_loader.hpp"

#include <dlfcn.h>

#include <cstddef>

#include "core/dynlib.hpp"

namespace tarnweave::nrt::ffmpeg {

namespace {

#define TW_FFMPEG_TEXT(x) #x
#define TW_FFMPEG_SONAME(lib, major) "lib" lib ".so." TW_FFMPEG_TEXT(major)

constexpr std::string_view kUnavailable = "FFmpeg is not available: ";

// The handles a resolve has opened so far; closed unless the resolve
// succeeds and keeps them.
struct Handles {
    std::array<void*, 4> h{};
    bool keep = false;
    ~Handles() {
        if (keep) return;
        for (void* p : h) {
            if (p) ::dlclose(p);
        }
    }
};

}  // namespace

const Sonames& header_sonames() {
    static const Sonames names{TW_FFMPEG_SONAME("avutil", LIBAVUTIL_VERSION_MAJOR),
                               TW_FFMPEG_SONAME("swresample", LIBSWRESAMPLE_VERSION_MAJOR),
                               TW_FFMPEG_SONAME("avcodec", LIBAVCODEC_VERSION_MAJOR),
                               TW_FFMPEG_SONAME("avformat", LIBAVFORMAT_VERSION_MAJOR)};
    return names;
}

Result<Api> resolve(const Sonames& sonames) {
    Handles libs;
    for (std::size_t i = 0; i < sonames.size(); ++i) {
        libs.h[i] = ::dlopen(sonames[i].c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!libs.h[i]) return error(std::string(kUnavailable) + dynlib::error_text());
    }
    Api api;
    std::string err;
    // Each library's functions from its own handle.
#define TW_FFMPEG_LOOK_UP(name) \
    if (!dynlib::look_up(lib, #name, api.name, err)) return error(std::string(kUnavailable) + err);
    {
        void* lib = libs.h[0];
        TW_FFMPEG_AVUTIL(TW_FFMPEG_LOOK_UP)
    }
    {
        void* lib = libs.h[1];
        TW_FFMPEG_SWRESAMPLE(TW_FFMPEG_LOOK_UP)
    }
    {
        void* lib = libs.h[2];
        TW_FFMPEG_AVCODEC(TW_FFMPEG_LOOK_UP)
    }
    {
        void* lib = libs.h[3];
        TW_FFMPEG_AVFORMAT(TW_FFMPEG_LOOK_UP)
    }
#undef TW_FFMPEG_LOOK_UP
    libs.keep = true;
    return api;
}

Result<const Api*> api() {
    // Initialised once, thread-safely; a failure is kept too, so a missing
    // library costs one attempt per process, not one per file.
    static const Result<Api> loaded = resolve(header_sonames());
    if (!loaded) return error(loaded.error());
    return &loaded.value();
}

}  // namespace tarnweave::nrt::ffmpeg
