/*
 * Writes sound samples to WAV files or streams and reads them back as floats. On the writing side,
 * create() checks the layout, opens the destination and puts down a provisional header; samples
 * then gather in a buffer until it is full, and finish() pads, flushes, corrects the two size
 * fields and closes. On the reading side, open() walks the chunks to a header description, and
 * read() converts from a position kept in samples. That position is the object's own, since file
 * reads name their offset. Writer errors stick: the first one is stored and returned by later
 * calls.
 */
#include "src/soundfile/wav.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "core/format.hpp"
#include "core/regular_file.hpp"
#include "core/sample_rate.hpp"

namespace tarnweave::nrt {

namespace {

constexpr std::uint16_t kTagPcm = 1;
constexpr std::uint16_t kTagFloat = 3;
constexpr std::uint16_t kTagExtensible = 0xFFFE;

// The sub-format GUIDs share everything but their first two bytes (the plain
// format tag, little-endian): xxxxxxxx-0000-0010-8000-00AA00389B71.
constexpr std::uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Both sizes are sums of the parts make_header() emits: 12 bytes of RIFF preamble, 8 of fmt chunk
// head, a 16- or 40-byte fmt body, and 8 of data chunk head. That gives 44 and 68. finish() relies
// on the data size being the last four of these bytes, so a chunk added to the header must be
// counted here too.
constexpr std::size_t kPlainHeader = 44;
constexpr std::size_t kExtensibleHeader = 68;

std::string system_text(int err) {
    return std::strerror(err);
}

std::uint16_t le16(const std::uint8_t* p) noexcept {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
// Each byte is widened to 32 bits before the shift; a top byte of 0x80 or more would otherwise be
// shifted into the sign bit of an int.
std::uint32_t le32(const std::uint8_t* p) noexcept {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Only the low 16 bits are kept, so callers must pass values that fit. The channel count and block
// align do because create() limits the frame to 65535 bytes.
void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
// The array reference of length 5 makes the compiler reject a tag that is not exactly four
// characters; the terminating zero is left out of the output.
void put_tag(std::vector<std::uint8_t>& out, const char (&tag)[5]) {
    out.insert(out.end(), tag, tag + 4);
}

void store32(std::uint8_t* p, std::uint32_t v) noexcept {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t saturate32(std::uint64_t v) noexcept {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// The sample kind is not looked at: create() accepts floats at 32 bits only, so a format of at
// most 16 bits is integer PCM by the time a header is made.
bool plain_form(const WavSpec& spec) noexcept {
    return spec.channels <= 2 && spec.format.bits <= 16;
}

}  // namespace

std::uint64_t max_samples(const WavSpec& spec) noexcept {
    if (spec.channels == 0 || spec.format.bytes_per_sample() == 0) return 0;
    // RIFF size = header - 8 + data + pad must fit 32 bits; keep whole frames.
    const std::size_t header_size = plain_form(spec) ? kPlainHeader : kExtensibleHeader;
    // The extra 1 reserves room for a pad byte whether or not one is needed. For 16-bit stereo
    // this leaves 4294967295 - 36 - 1 = 4294967258 bytes, or 2147483629 samples, which the last
    // step rounds down to 2147483628 so that the final frame is whole.
    const std::uint64_t max_data = std::uint64_t{0xFFFFFFFF} - (header_size - 8) - 1;
    const std::uint64_t max = max_data / spec.format.bytes_per_sample();
    return max - max % spec.channels;
}

namespace {

// The header with the sizes of a data chunk of `samples` samples; finish()
// patches them where the file can be written at its start.
std::vector<std::uint8_t> make_header(const WavSpec& spec, std::uint64_t samples) {
    const std::uint32_t bps = spec.format.bytes_per_sample();
    const auto channels = static_cast<std::uint32_t>(spec.channels);  // checked by create()
    const std::uint32_t block_align = channels * bps;
    const bool plain = plain_form(spec);
    std::vector<std::uint8_t> h;
    h.reserve(kExtensibleHeader);
    put_tag(h, "RIFF");
    // An expected count beyond the limit is cut to it, so the narrowing to 32 bits below cannot
    // wrap.
    const std::uint64_t data = std::min(samples, max_samples(spec)) * bps;
    // The pad byte counts here but not in the data chunk's own size. Three mono 24-bit samples are
    // 9 data bytes and 1 pad byte, so this field is 60 + 10 = 70 while the data size stays 9.
    put32(h, static_cast<std::uint32_t>((plain ? kPlainHeader : kExtensibleHeader) - 8 + data + data % 2));
    put_tag(h, "WAVE");
    put_tag(h, "fmt ");
    put32(h, plain ? 16 : 40);
    put16(h, plain ? kTagPcm : kTagExtensible);
    put16(h, channels);
    put32(h, spec.sample_rate);
    // The byte rate can exceed 32 bits although each factor is in range: 96000 Hz times a
    // 65535-byte frame is 6291360000. It is then stored as the largest value instead of wrapping
    // to a small one.
    put32(h, saturate32(std::uint64_t{spec.sample_rate} * block_align));
    put16(h, block_align);
    put16(h, 8 * bps);
    if (!plain) {
        // The length of the extension that follows: 2 bytes of valid bits, 4 of channel mask and
        // 16 of sub-format GUID.
        put16(h, 22);
        put16(h, spec.format.bits);
        // One mask bit per channel from the lowest up, so six channels give 0x3F. WAV defines 18
        // speaker positions; channels past those get no bit, and the cap also keeps the shift
        // below the width of the integer.
        const unsigned mask_bits = std::min<unsigned>(channels, 18);
        put32(h, (1u << mask_bits) - 1);
        put16(h, spec.format.kind == SampleKind::Float ? kTagFloat : kTagPcm);
        h.insert(h.end(), std::begin(kGuidTail), std::end(kGuidTail));
    }
    put_tag(h, "data");
    put32(h, static_cast<std::uint32_t>(data));
    return h;
}

// Reads up to n bytes at offset, retrying short reads; returns the count
// (less than n only at the end of the file) or -1 with errno set.
long long pread_full(int fd, std::uint8_t* out, std::size_t n, std::uint64_t offset) {
    std::size_t got = 0;
    while (got < n) {
        // The end of what off_t can express is treated like the end of the file, because the cast
        // below would otherwise turn a large offset negative.
        if (offset + got > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) break;
        const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<long long>(got);
}

// Upper bound on the bytes read() holds at once, so its memory does not grow with the size a
// header declares or with the caller's span.
constexpr std::size_t kReadChunk = 65536;

// Why the open file `fd` is no place for a sound file written as a stream,
// or nothing. A pipe or a terminal is written as it is; a regular file of
// /proc or /sys is state of the system, and any other device (/dev/null,
// /dev/zero, a disk) or a socket is not where a sound file goes.
const char* stream_refusal(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return nullptr;  // the writes will say what is wrong
    // The result is a constant string that nobody frees, and the descriptor stays open in either
    // case: closing a refused one is the caller's job.
    if (S_ISREG(st.st_mode)) return regular_file_of_pseudo_fs(fd) ? kPseudoFile : nullptr;
    if (S_ISFIFO(st.st_mode)) return nullptr;
    if (S_ISCHR(st.st_mode) && ::isatty(fd)) return nullptr;
    return kNotWavDestination;
}

}  // namespace

std::string_view kind_name(SampleKind kind) noexcept {
    return kind == SampleKind::Int ? "Int" : "Float";
}

Result<WavFormat> wav_format(std::string_view name) {
    if (name == "int16") return WavFormat{16, SampleKind::Int};
    if (name == "int24") return WavFormat{24, SampleKind::Int};
    if (name == "float" || name == "float32") return WavFormat{32, SampleKind::Float};
    return error("unsupported sample format " + fmt::quoted(name));
}

std::int32_t float_to_int_sample(float value, unsigned bits) noexcept {
    // NaN must go first: clamp lets it through, since its comparisons are all false, and
    // converting it to an integer is undefined.
    if (std::isnan(value)) return 0;
    const float clamped = std::clamp(value, -1.0f, 1.0f);
    // For 16 bits the scale is 32767, so 0.5 becomes 16383.5 and rounds to 16384, while -1.0
    // becomes -32767: the lowest code, -32768, is not produced. At 32 bits the float conversion
    // rounds the scale up to 2147483648, which is why the result is compared with the int32 limits
    // before the cast.
    const float scale = static_cast<float>((std::uint64_t{1} << (bits - 1)) - 1);
    const float rounded = std::round(clamped * scale);  // half away from zero
    if (rounded >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    if (rounded <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(rounded);
}

// ---------------------------------------------------------------- writer

Result<WavWriter> WavWriter::create(const std::string& path, const WavSpec& spec, Target target,
                                     std::uint64_t expected_samples) {
    const WavFormat f = spec.format;
    // The layout is checked before the path is opened, so a refused one neither creates a file nor
    // alters an existing one. Passing this check also means the sample size is not zero, which the
    // division below needs.
    const bool supported = (f.kind == SampleKind::Int && (f.bits == 16 || f.bits == 24)) ||
                           (f.kind == SampleKind::Float && f.bits == 32);
    if (!supported) {
        return error(path + ": cannot write " + std::string(kind_name(f.kind)) + "/" +
                     std::to_string(f.bits) + "-bit samples");
    }
    if (spec.channels == 0) return error(path + ": no channels");
    // Block align is a 16-bit field. With 3-byte samples the most is 21845 channels, a frame of
    // exactly 65535 bytes.
    if (spec.channels > 0xFFFF / f.bytes_per_sample()) {
        return error(path + ": too many channels for one WAV frame: " + std::to_string(spec.channels));
    }
    // An existing file is cut back to the new header rather than opened with
    // O_TRUNC: ext4 takes a file truncated to nothing and written again for a
    // replaced configuration file and pushes all of it to the disk when it is
    // closed (auto_da_alloc), which holds up the end of every render over an
    // earlier one. Cut back to the header, the file is written back as a new
    // one would be. Files that cannot be resized (a pipe) are written as they are.
    int fd = -1;
    if (target == Target::regular_file) {
        auto opened = open_regular_file(path, O_WRONLY | O_CREAT, 0666);
        if (!opened) return error(path + ": " + opened.error());
        fd = *opened;
    } else {
        // O_NOCTTY: a terminal written to never becomes the process's
        // controlling terminal.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd < 0) return error(path + ": " + system_text(errno));
        if (const char* refused = stream_refusal(fd)) {
            ::close(fd);
            return error(path + ": " + refused);
        }
    }
    const std::vector<std::uint8_t> header = make_header(spec, expected_samples);
    // From here the writer owns the descriptor, so the error returns below need no close of their
    // own: its destructor does that.
    WavWriter w(path, fd, spec, header.size());
    // The header goes straight to the descriptor, not through the sample buffer, so it is in the
    // file before the cut below is made at its length. The write position is then right behind it,
    // where the first samples go.
    if (Status s = w.write_all(header.data(), header.size()); !s) return std::move(s).take_error();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return error(path + ": " + system_text(errno));
    // Drops what an earlier, longer file left behind the new header. Without it, old samples would
    // remain after the end of a shorter recording.
    if (S_ISREG(st.st_mode) && ::ftruncate(fd, static_cast<off_t>(header.size())) != 0)
        return error(path + ": " + system_text(errno));
    return w;
}

WavWriter::WavWriter(std::string path, int fd, const WavSpec& spec, std::size_t header_size)
    : path_(std::move(path)),
      fd_(fd),
      spec_(spec),
      header_size_(header_size),
      buf_(std::make_unique<std::uint8_t[]>(kBufferBytes)) {
    max_samples_ = max_samples(spec);
}

// The source is left marked as finished and without a descriptor, so its destructor neither
// patches nor closes the file that now belongs to this object. create() depends on this when it
// returns its local writer.
WavWriter::WavWriter(WavWriter&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      spec_(other.spec_),
      header_size_(other.header_size_),
      samples_(other.samples_),
      max_samples_(other.max_samples_),
      buf_(std::move(other.buf_)),
      buf_len_(std::exchange(other.buf_len_, 0)),
      finished_(std::exchange(other.finished_, true)),
      error_(std::move(other.error_)) {}

WavWriter& WavWriter::operator=(WavWriter&& other) noexcept {
    if (this != &other) {
        // The file held so far is completed before its path, buffer and descriptor are replaced.
        // Its outcome is lost, so a caller who needs it must call finish() before assigning.
        if (!finished_) (void)finish();
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        spec_ = other.spec_;
        header_size_ = other.header_size_;
        samples_ = other.samples_;
        max_samples_ = other.max_samples_;
        buf_ = std::move(other.buf_);
        buf_len_ = std::exchange(other.buf_len_, 0);
        finished_ = std::exchange(other.finished_, true);
        error_ = std::move(other.error_);
    }
    return *this;
}

WavWriter::~WavWriter() {
    if (!finished_) (void)finish();
    close_quietly();
}

// A later failure does not replace the stored text, and the stored text is what gets returned. A
// failed close after a full disk therefore still reports the full disk.
Status WavWriter::fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return error(error_);
}

// Must directly follow the failed system call, because another call in between may change errno.
Status WavWriter::fail_errno() {
    return fail(path_ + ": " + system_text(errno));
}

// A write may take only part of the bytes, as on a pipe or a nearly full disk, so the loop goes on
// from where it stopped. An interrupted call is repeated and is not an error.
Status WavWriter::write_all(const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::write(fd_, data, n);
        if (r < 0) {
            if (errno == EINTR) continue;
            return fail_errno();
        }
        data += r;
        n -= static_cast<std::size_t>(r);
    }
    return ok_status();
}

Status WavWriter::flush() {
    // The buffer is marked empty before the write, so bytes of a failed flush are given up and not
    // sent a second time by the flush in finish().
    const std::size_t n = std::exchange(buf_len_, 0);
    return write_all(buf_.get(), n);
}

Status WavWriter::write_sample(float sample) {
    return write(std::span<const float>(&sample, 1));
}

Status WavWriter::write(std::span<const float> samples) {
    if (!error_.empty()) return error(error_);
    if (finished_) return fail(path_ + ": the file is already finished");
    const std::size_t bps = spec_.format.bytes_per_sample();
    // The loop below serves integers on every host and floats on a big-endian one; only where
    // memory order matches the file's can floats be copied in blocks.
    if constexpr (std::endian::native == std::endian::little) {
        if (spec_.format.kind == SampleKind::Float) return write_floats(samples);
    }
    for (float x : samples) {
        // Checked for each sample, so a span that crosses the limit is accepted up to it and the
        // rest refused. The accepted part stays buffered and is still written by finish().
        if (samples_ >= max_samples_) return fail(path_ + ": WAV size limit of 4 GiB reached");
        // Samples are not split across flushes. With 3-byte samples the 262144-byte buffer takes
        // 87381 of them, 262143 bytes, and the flush comes before the next one.
        if (buf_len_ + bps > kBufferBytes) {
            if (Status s = flush(); !s) return s;
        }
        std::uint8_t* p = buf_.get() + buf_len_;
        std::uint32_t word = 0;
        if (spec_.format.kind == SampleKind::Float) {
            word = std::bit_cast<std::uint32_t>(x);  // written unchanged, NaN payloads included
        } else {
            word = static_cast<std::uint32_t>(float_to_int_sample(x, spec_.format.bits));
        }
        // Lowest byte first, and only as many as the format has. A 24-bit -2 is the word
        // 0xFFFFFFFE and goes out as FE FF FF; the dropped top byte merely repeats the sign.
        for (std::size_t i = 0; i < bps; ++i) p[i] = static_cast<std::uint8_t>(word >> (8 * i));
        buf_len_ += bps;
        ++samples_;
    }
    return ok_status();
}

// Float samples on a little-endian host are already the file's bytes, NaN
// payloads included: they go into the buffer a run at a time.
Status WavWriter::write_floats(std::span<const float> samples) {
    while (!samples.empty()) {
        if (samples_ >= max_samples_) return fail(path_ + ": WAV size limit of 4 GiB reached");
        if (buf_len_ + sizeof(float) > kBufferBytes) {
            if (Status s = flush(); !s) return s;
        }
        // At least 1 after the check above, so every pass makes progress. Into an empty buffer,
        // 100000 samples go as 65536, then a flush, then 34464.
        const std::size_t room = (kBufferBytes - buf_len_) / sizeof(float);
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>({samples.size(), room, max_samples_ - samples_}));
        std::memcpy(buf_.get() + buf_len_, samples.data(), n * sizeof(float));
        buf_len_ += n * sizeof(float);
        samples_ += n;
        samples = samples.subspan(n);
    }
    return ok_status();
}

Status WavWriter::finish() {
    if (finished_) return error_.empty() ? ok_status() : Status(error(error_));
    // Set before any step that can fail, so neither a second call nor the destructor repeats the
    // patching and the close.
    finished_ = true;
    if (fd_ < 0) return fail(path_ + ": the file is closed");
    // Even after an error the sizes are patched, so what reached the file
    // stays a readable WAV file.
    const std::uint64_t data = samples_ * spec_.format.bytes_per_sample();
    // Odd data only comes from 3-byte samples, which never fill the last two
    // bytes of the buffer, so the pad byte always fits.
    if (data % 2 == 1) buf_[buf_len_++] = 0;
    (void)flush();
    // A pipe or a terminal cannot be written at its start again: its header
    // keeps the sizes it was created with.
    if (::lseek(fd_, 0, SEEK_CUR) >= 0 || errno != ESPIPE) {
        std::uint8_t size[4];
        // The RIFF size covers everything after its own field, hence the header less 8 bytes, plus
        // data and pad. For 101 mono 24-bit samples that is 60 + 303 + 1 = 364, with 303 as the
        // data size.
        store32(size, static_cast<std::uint32_t>(header_size_ - 8 + data + data % 2));
        if (::pwrite(fd_, size, 4, 4) != 4) (void)fail_errno();
        store32(size, static_cast<std::uint32_t>(data));
        // The data size is the last field of the header, at offset 40 in the plain form and 64 in
        // the extensible one. A positioned write leaves the end of the samples untouched.
        if (::pwrite(fd_, size, 4, static_cast<off_t>(header_size_ - 4)) != 4) (void)fail_errno();
    }
    // The descriptor is forgotten before the close, so a failed close is not tried again on a
    // number the system may already have given to another file.
    const int fd = std::exchange(fd_, -1);
    // Some file systems report a failed write only at close, so this result counts as part of the
    // outcome.
    if (::close(fd) != 0) (void)fail_errno();
    return error_.empty() ? ok_status() : Status(error(error_));
}

void WavWriter::close_quietly() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// ---------------------------------------------------------------- reader

namespace {

struct Fmt {
    std::uint16_t tag = 0;
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t block_align = 0;
    std::uint16_t bits = 0;
    std::uint16_t valid_bits = 0;
};

// Fills everything of the header but the data chunk's place.
Status parse_fmt(const std::uint8_t* f, std::uint32_t size, WavHeader& h) {
    // `size` is the length the chunk declares, which can exceed the 40 bytes the caller's buffer
    // holds; it serves only for these minimum checks, and no field past byte 40 is read.
    if (size < 16) return error("fmt chunk too short");
    std::uint16_t tag = le16(f);
    const std::uint16_t channels = le16(f + 2);
    const std::uint32_t rate = le32(f + 4);
    const std::uint16_t block_align = le16(f + 12);
    std::uint16_t bits = le16(f + 14);
    if (tag == kTagExtensible) {
        if (size < 40 || le16(f + 16) < 22) return error("fmt chunk too short");
        // A zero here means the field was left unset, and the container's bit count read above
        // stays in force.
        if (const std::uint16_t valid = le16(f + 18); valid != 0) bits = valid;
        if (std::memcmp(f + 26, kGuidTail, sizeof kGuidTail) != 0) return error("unsupported sub-format");
        // The GUID's first two bytes are an ordinary format tag, so from here on both forms follow
        // the same checks. A nested extensible tag is refused by the next one.
        tag = le16(f + 24);
    }
    if (tag != kTagPcm && tag != kTagFloat) return error("unsupported format tag " + std::to_string(tag));
    if (channels == 0) return error("no channels");
    if (!sample_rate_in_range(rate)) {
        return error("sample rate " + std::to_string(rate) + " Hz outside " + std::to_string(kMinSampleRate) +
                     " to " + std::to_string(kMaxSampleRate) + " Hz");
    }
    if (block_align == 0 || block_align % channels != 0) {
        return error("invalid block align " + std::to_string(block_align) + " for " +
                     std::to_string(channels) + " channels");
    }
    // The container size comes from the block align and not from the bit count: 20 valid bits in a
    // 6-byte stereo frame have 3-byte containers. The checks above make this at least 1, which the
    // divisions in the reader rely on. Above 8 bytes a sample would not fit the 64-bit word read()
    // assembles it in.
    const std::uint16_t bps = static_cast<std::uint16_t>(block_align / channels);
    if (bps > 8) return error("unsupported sample size of " + std::to_string(bps) + " bytes");
    const SampleKind kind = tag == kTagFloat ? SampleKind::Float : SampleKind::Int;
    // Integers may sit left-justified in a wider container; floats fill theirs.
    if (bits == 0 || bits > 8 * bps || (kind == SampleKind::Float && bits != 8 * bps)) {
        return error("invalid bits per sample " + std::to_string(bits));
    }
    // The header is filled only once every check has passed, so a failed parse leaves it as it
    // was.
    h.channels = channels;
    h.sample_rate = rate;
    h.bits = bits;
    h.bytes_per_sample = bps;
    h.kind = kind;
    return ok_status();
}

Result<WavHeader> parse_header(int fd) {
    std::uint8_t riff[12];
    const long long n = pread_full(fd, riff, sizeof riff, 0);
    if (n < 0) return error(system_text(errno));
    // The RIFF size in bytes 4 to 7 is not examined; the chunk walk ends at the real end of the
    // file.
    if (n < 12 || std::memcmp(riff, "RIFF", 4) != 0) return error("not a RIFF file");
    if (std::memcmp(riff + 8, "WAVE", 4) != 0) return error("not a WAVE file");

    WavHeader h;
    bool have_fmt = false;
    bool have_data = false;
    std::uint64_t pos = 12;
    // Stops as soon as both chunks are known, so whatever follows them is not looked at. Later
    // duplicates met on the way are skipped and the first of each kind counts.
    while (!(have_fmt && have_data)) {
        std::uint8_t chunk[8];
        const long long got = pread_full(fd, chunk, sizeof chunk, pos);
        if (got < 0) return error(system_text(errno));
        if (got < 8) break;
        const std::uint32_t size = le32(chunk + 4);
        const std::uint64_t body = pos + 8;
        if (!have_fmt && std::memcmp(chunk, "fmt ", 4) == 0) {
            std::uint8_t f[40] = {};
            // A longer fmt chunk is legal; its surplus is stepped over by the advance at the end
            // of the loop, which uses the declared size.
            const std::size_t want = std::min<std::size_t>(size, sizeof f);
            const long long fgot = pread_full(fd, f, want, body);
            if (fgot < 0) return error(system_text(errno));
            if (static_cast<std::size_t>(fgot) < want) return error("fmt chunk too short");
            if (Status s = parse_fmt(f, size, h); !s) return std::move(s).take_error();
            have_fmt = true;
        } else if (!have_data && std::memcmp(chunk, "data", 4) == 0) {
            h.data_offset = body;
            // Taken as declared, even if the file is shorter; read() and available_samples() deal
            // with the difference.
            h.data_bytes = size;
            have_data = true;
        }
        // A 5-byte chunk at position 12 has its body at 20 and its successor at 26, not 25. The
        // sum is 64 bits wide, so a size near 4 GiB cannot wrap it back, and each pass moves at
        // least 8 bytes on, which ends the loop on any file.
        pos = body + size + (size & 1);  // chunks are padded to even sizes
    }
    if (!have_fmt) return error("no fmt chunk");
    if (!have_data) return error("no data chunk");
    return h;
}

}  // namespace

Result<WavReader> WavReader::open(const std::string& path) {
    // Paths come from clients: a FIFO or a device would hold the reading
    // thread (the buffer-job worker, the server thread for DiskIn).
    auto opened = open_regular_file(path, O_RDONLY);
    if (!opened) return std::move(opened).take_error();
    const int fd = *opened;
    Result<WavHeader> h = parse_header(fd);
    // No reader owns the descriptor yet, so a failed parse has to close it here.
    if (!h) {
        ::close(fd);
        return std::move(h).take_error();
    }
    return WavReader(fd, *h);
}

WavReader::WavReader(int fd, const WavHeader& header) : fd_(fd), header_(header) {}

WavReader::WavReader(WavReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), header_(other.header_), position_(other.position_) {}

WavReader& WavReader::operator=(WavReader&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        header_ = other.header_;
        position_ = other.position_;
    }
    return *this;
}

WavReader::~WavReader() {
    if (fd_ >= 0) ::close(fd_);
}

std::uint64_t WavReader::total_samples() const noexcept {
    // Rounds down: an incomplete sample at the end of the data is not counted.
    return header_.data_bytes / header_.bytes_per_sample;
}

std::uint64_t WavReader::available_samples() const noexcept {
    const std::uint64_t total = total_samples();
    const std::uint64_t left = total > position_ ? total - position_ : 0;
    struct stat st {};
    // If the file cannot be examined, the declared remainder is the best answer left.
    if (::fstat(fd_, &st) != 0 || st.st_size < 0) return left;
    // With 16-bit data at offset 44 and position 10, the next sample is at byte 64; a 100-byte
    // file then holds 18 more, however many the header claims.
    const std::uint64_t start = header_.data_offset + position_ * header_.bytes_per_sample;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t in_file = size > start ? (size - start) / header_.bytes_per_sample : 0;
    return std::min(left, in_file);
}

bool WavReader::readable() const noexcept {
    if (header_.kind == SampleKind::Float) return header_.bits == 32 && header_.bytes_per_sample == 4;
    return header_.bits >= 1 && header_.bits <= 32;
}

Status WavReader::seek(std::uint64_t frame) {
    if (frame > frames()) return error("seek past the end of the data");
    // Only the position changes, and the next read() takes its file offset from it. The frame
    // equal to frames() is allowed and makes that read return 0.
    position_ = frame * header_.channels;
    return ok_status();
}

Result<std::size_t> WavReader::read(std::span<float> out) {
    if (!readable()) {
        return error("unsupported format " + std::string(kind_name(header_.kind)) + "/" +
                     std::to_string(header_.bits) + "-bit");
    }
    const std::size_t bps = header_.bytes_per_sample;
    const unsigned container_bits = static_cast<unsigned>(8 * bps);
    const unsigned justify = container_bits - header_.bits;
    // Full scale is 2^(bits-1), so 16-bit -32768 gives exactly -1.0 and 32767 slightly less than
    // 1.0. The writer scales by 32767, so a written 1.0 comes back as about 0.99997.
    const float scale = std::ldexp(1.0f, -(static_cast<int>(header_.bits) - 1));
    const std::uint64_t total = total_samples();
    const std::uint64_t left = total > position_ ? total - position_ : 0;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left));

    // The chunk is trimmed to whole samples, 65535 bytes for 3-byte ones, so that none straddles
    // two reads. A small request gets a buffer of just its own size.
    std::vector<std::uint8_t> bytes(std::min(want * bps, kReadChunk - kReadChunk % bps));
    std::size_t done = 0;
    while (done < want) {
        const std::size_t count = std::min(want - done, bytes.size() / bps);
        const long long got =
            pread_full(fd_, bytes.data(), count * bps, header_.data_offset + position_ * bps);
        if (got < 0) return error(system_text(errno));
        // Bytes of a sample cut off by the end of the file are dropped by this division.
        const std::size_t samples = static_cast<std::size_t>(got) / bps;
        const std::uint8_t* p = bytes.data();
        for (std::size_t i = 0; i < samples; ++i, p += bps) {
            if (header_.kind == SampleKind::Float) {
                out[done + i] = std::bit_cast<float>(le32(p));
                continue;
            }
            std::uint64_t raw = 0;
            for (std::size_t b = 0; b < bps; ++b) raw |= std::uint64_t{p[b]} << (8 * b);
            std::int64_t v;
            if (bps == 1) {
                v = static_cast<std::int64_t>(raw) - 128;  // 8-bit WAV samples are unsigned
            } else {
                // Moves the container's sign bit to the top of the word and back, which extends
                // it. A 24-bit 0xFFFFFE shifted by 40 each way becomes -2.
                const unsigned up = 64 - container_bits;
                v = static_cast<std::int64_t>(raw << up) >> up;
            }
            // Drops the unused low bits of a left-justified sample: 20 bits in a 24-bit container
            // shift by 4, so 0x123450 becomes 0x12345. The result fits an int32 because readable()
            // admits at most 32 valid bits.
            v >>= justify;
            out[done + i] = static_cast<float>(static_cast<std::int32_t>(v)) * scale;
        }
        done += samples;
        position_ += samples;
        // pread_full() returns short only at the end of the file, so another pass would find
        // nothing and the loop would not end.
        if (samples < count) break;  // end of the file
    }
    return done;
}

}  // namespace tarnweave::nrt
