// WAV files as the buffer and disk commands open them: the header read from
// a file holding the input, then every sample the file really holds, from
// the start and again from the middle.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "fuzz/harness.hpp"
#include "src/soundfile/wav.hpp"

using namespace tarnweave;

namespace {

// Reads to the end from where the reader stands; the count must be what
// the reader said the file holds.
void read_rest(nrt::WavReader& reader) {
    const std::uint64_t expected = reader.available_samples();
    std::vector<float> out(4096);
    std::uint64_t total = 0;
    for (;;) {
        auto got = reader.read(out);
        fuzz::require(got.ok(), "a readable layout reads");
        if (*got == 0) break;
        total += *got;
        fuzz::require(total <= expected, "no more samples than the file holds");
    }
    fuzz::require(total == expected, "every sample the file holds is read");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One in-memory file for the whole run, rewritten for each input.
    static const int fd = ::memfd_create("wav", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    fuzz::require(fd >= 0, "an in-memory file");
    fuzz::require(::ftruncate(fd, 0) == 0, "the file empties");
    fuzz::require(size == 0 || ::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size), "the input is written");

    auto reader = nrt::WavReader::open(path);
    if (!reader) return 0;
    (void)reader->total_samples();
    if (!reader->readable()) {
        std::vector<float> out(16);
        fuzz::require(!reader->read(out).ok(), "an unreadable layout is refused");
        return 0;
    }
    read_rest(*reader);
    fuzz::require(reader->seek(reader->frames() / 2).ok(), "a frame within the data can be sought");
    read_rest(*reader);
    return 0;
}
