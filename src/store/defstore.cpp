#include "src/store/defstore.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include "core/regular_file.hpp"
#include "src/store/sha256.hpp"
#include "core/utf8.hpp"
#include "src/logging/logging.hpp"
#include "src/store/faust_files.hpp"

namespace tarnweave::server {

namespace fs = std::filesystem;

namespace {

Error os_error(int e) {
    return error(std::strerror(e));
}

// An environment variable that is set, not empty and valid UTF-8.
std::optional<std::string> usable_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    std::string s(v);
    if (!utf8::valid(s)) return std::nullopt;
    return s;
}

// Every call retried on EINTR: these helpers run on control threads where a
// signal must not turn into a spurious persistence failure.
int open_retry(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

Status write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return ok_status();
}

// A file of the data directory: regular files only (a FIFO would hold the
// server thread, a link to a device fill its memory), at most `max_bytes`.
Result<std::string> read_file(const fs::path& path, std::uint64_t max_bytes) {
    return read_regular_file(path.string(), max_bytes);
}

// A file that is not there at all (a dangling link counts as there).
bool missing(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

constexpr std::string_view kStoreTarget = "tarnweave::store";

// Twelve random ASCII letters and digits.
Result<std::string> random_letters() {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr std::size_t kRandom = 12;
    std::array<unsigned char, kRandom> noise{};
    std::size_t got = 0;
    while (got < noise.size()) {
        const ssize_t n = ::getrandom(noise.data() + got, noise.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        got += static_cast<std::size_t>(n);
    }
    std::string out;
    for (const unsigned char c : noise) out.push_back(kChars[c % (sizeof kChars - 1)]);
    return out;
}

// A fresh staging name beside `target`: its file name (the first 200 bytes),
// ".", 12 random letters and digits, ".tmp".
Result<fs::path> staging_name(const fs::path& target) {
    constexpr std::size_t kKeep = 200;
    std::string base = target.filename().string();
    if (base.size() > kKeep) base.resize(kKeep);
    auto letters = random_letters();
    if (!letters) return std::move(letters).take_error();
    std::string name = base + "." + *letters + ".tmp";
    const fs::path dir = target.parent_path();
    return dir.empty() ? fs::path(name) : dir / name;
}

// The directory a file of `path` is in, "." for a bare name.
fs::path dir_of(const fs::path& path) {
    const fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// Deletes the staging files a crash left in `dir` (regular files and links
// only), each with a log line, and flushes the directory when any went.
void clear_staging(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    bool any = false;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path& path = it->path();
        if (!defstore::is_staging_name(path.filename().native())) continue;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) continue;
        // A staging file that a live writer holds locked (another server on
        // this directory) is in use, not stale.
        int fd = -1;
        if (S_ISREG(st.st_mode)) {
            fd = open_retry(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
                ::close(fd);
                continue;
            }
        }
        const int gone = ::unlink(path.c_str());
        const int e = errno;
        if (fd >= 0) ::close(fd);
        errno = e;
        if (gone != 0) {
            TW_LOG_WARN(kStoreTarget,
                        "could not delete stale staging file " + path.string() + ": " + std::strerror(errno));
            continue;
        }
        TW_LOG_INFO(kStoreTarget, "deleted stale staging file " + path.string());
        any = true;
    }
    if (any) defstore::sync_dir_or_warn(dir);
}

// mkdir -p with mode 0777: parents first when missing; an existing directory
// is fine, an existing non-directory is the error mkdir reports.
Status create_dir_all(const fs::path& dir) {
    if (dir.empty()) return ok_status();
    if (::mkdir(dir.c_str(), 0777) == 0) return ok_status();
    int e = errno;
    if (e == ENOENT && dir.has_relative_path() && dir.parent_path() != dir) {
        if (auto st = create_dir_all(dir.parent_path()); !st) return st;
        if (::mkdir(dir.c_str(), 0777) == 0) return ok_status();
        e = errno;
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok_status();
    return os_error(e);
}

// ---------------------------------------------------------------------------
// JSON shapes

constexpr std::array<json::Field, 2> kBindingFields = {{{"channel", true}, {"binding", true}}};
constexpr json::Shape kBindingShape{"PersistedBinding", kBindingFields};

constexpr std::array<json::Field, 2> kBootFields = {{{"graph", true}, {"ports", false}}};
constexpr json::Shape kBootShape{"BootInstance", kBootFields};

Status read_port_value(json::Reader& r, BootPortValue& out) {
    auto v = r.read_value();
    if (!v) return std::move(v).take_error();
    if (v->is_number()) {
        out = v->as_f32();
    } else if (v->is_string()) {
        out = v->as_string();
    } else {
        return r.no_variant_matched("PortValue");
    }
    return ok_status();
}

Status read_ports(json::Reader& r, std::vector<std::pair<std::string, BootPortValue>>& ports) {
    auto null = r.take_null();
    if (!null) return std::move(null).take_error();
    if (*null) return ok_status();
    std::string key;
    return r.read_map(
        [&](json::Reader& kr) -> Status {
            auto k = kr.read_key();
            if (!k) return std::move(k).take_error();
            key = std::move(*k);
            return ok_status();
        },
        [&](json::Reader& vr) -> Status {
            BootPortValue value;
            if (auto st = read_port_value(vr, value); !st) return st;
            for (auto& [name, old] : ports) {
                if (name == key) {
                    old = std::move(value);
                    return ok_status();
                }
            }
            ports.emplace_back(std::move(key), std::move(value));
            return ok_status();
        });
}

}  // namespace

// ---------------------------------------------------------------------------
// Free functions

namespace defstore {

std::optional<fs::path> resolve_data_dir(const std::optional<fs::path>& explicit_dir) {
    if (explicit_dir) return *explicit_dir;
    if (auto v = usable_env("TARNWEAVE_DATA_DIR")) return fs::path(*v);
    if (auto v = usable_env("XDG_DATA_HOME")) return fs::path(*v) / "tarnweave";
    if (auto v = usable_env("HOME")) return fs::path(*v) / ".local/share/tarnweave";
    return std::nullopt;
}

namespace {

// file_stem of a name whose sanitized form is `stem`.
std::string stem_of_sanitized(std::string_view name, std::string stem) {
    if (stem.size() <= kMaxFileStem) return stem;
    // Without a digest the whole encoding stays: the file system refuses a
    // name that long, so the store fails and says so, and no shortened name
    // can stand for two definitions.
    Result<std::string> hex = digest::sha256_hex(name);
    if (!hex) return stem;
    std::size_t cut = kShortenedPrefix;
    // An escape is three bytes, "%XX": never keep part of one.
    if (cut >= 1 && stem[cut - 1] == '%') {
        cut -= 1;
    } else if (cut >= 2 && stem[cut - 2] == '%') {
        cut -= 2;
    }
    stem.resize(cut);
    stem += '~';
    stem += *hex;
    return stem;
}

// The older file name of a name sanitized to `sanitized`, when there is one.
std::optional<std::string> legacy_file_name(const std::string& sanitized) {
    constexpr std::size_t kNameMax = 255;
    if (sanitized.size() <= kMaxFileStem || sanitized.size() + 5 > kNameMax) return std::nullopt;
    return sanitized + ".json";
}

}  // namespace

std::string file_stem(std::string_view name) {
    return stem_of_sanitized(name, sanitize_name(name));
}

DefFileNames def_file_names(std::string_view name) {
    std::string sanitized = sanitize_name(name);
    DefFileNames out;
    out.legacy = legacy_file_name(sanitized);
    out.stem = stem_of_sanitized(name, std::move(sanitized));
    out.file = out.stem + ".json";
    return out;
}

fs::path def_path(const fs::path& dir, std::string_view name) {
    return dir / (file_stem(name) + ".json");
}

std::optional<fs::path> legacy_def_path(const fs::path& dir, std::string_view name) {
    if (auto old = legacy_file_name(sanitize_name(name))) return dir / *old;
    return std::nullopt;
}

Result<TempFile> create_temp(const fs::path& target) {
    // 62^12 names: a taken one is retried with fresh letters; the bound only
    // stops a directory that refuses every name for another reason.
    int e = EEXIST;
    for (int attempt = 0; attempt < 64 && e == EEXIST; ++attempt) {
        auto path = staging_name(target);
        if (!path) return std::move(path).take_error();
        const int fd = open_retry(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) return TempFile{std::move(*path), fd};
        e = errno;
    }
    return os_error(e);
}

bool is_staging_name(std::string_view file_name) noexcept {
    constexpr std::string_view kExt = ".tmp";
    constexpr std::size_t kLetters = 12;
    if (file_name.size() < 1 + 1 + kLetters + kExt.size()) return false;
    if (file_name.substr(file_name.size() - kExt.size()) != kExt) return false;
    const std::size_t at = file_name.size() - kExt.size() - kLetters;
    if (file_name[at - 1] != '.') return false;
    for (std::size_t i = at; i < at + kLetters; ++i) {
        const char c = file_name[i];
        const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!ok) return false;
    }
    return true;
}

Status sync_dir(const fs::path& dir) {
    const int fd = open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    const int rc = ::fsync(fd);
    const int e = errno;
    ::close(fd);
    if (rc != 0 && e != EINVAL) return os_error(e);
    return ok_status();
}

void sync_dir_or_warn(const fs::path& dir) {
    if (Status st = sync_dir(dir); !st)
        TW_LOG_WARN(kStoreTarget, "could not flush directory " + dir.string() + ": " + st.error() +
                                      "; its last change may not outlive a crash of the machine");
}

// ---- StagedFile

namespace {

// Fills the staging file of `target` through `fill(fd)` and flushes it; the
// staging file is removed on failure. The descriptor stays open, holding an
// exclusive lock on the file, so that a store opening meanwhile (another
// server on the same directory) sees it is in use and leaves it.
template <class Fill>
Result<TempFile> stage_with(const fs::path& target, Fill fill) {
    auto temp = create_temp(target);
    if (!temp) return std::move(temp).take_error();
    const int fd = temp->fd;
    // Where the file system has no such locks the file goes unmarked.
    (void)::flock(fd, LOCK_EX | LOCK_NB);
    // The bytes reach the disk before a rename makes them the target;
    // otherwise a crash could leave a renamed but empty file.
    Status st = fill(fd);
    if (st && ::fsync(fd) != 0) st = os_error(errno);
    if (!st) {
        ::unlink(temp->path.c_str());
        ::close(fd);
        return std::move(st).take_error();
    }
    return std::move(*temp);
}

}  // namespace

Result<StagedFile> StagedFile::write(const fs::path& target, std::string_view bytes) {
    auto made = stage_with(target, [&](int fd) { return write_all(fd, bytes); });
    if (!made) return std::move(made).take_error();
    return StagedFile(target, std::move(made->path), made->fd);
}

Result<StagedFile> StagedFile::copy(const fs::path& target, const fs::path& source) {
    auto made = stage_with(target, [&](int fd) -> Status {
        const int in = open_retry(source.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) return os_error(errno);
        std::array<char, 65536> chunk{};
        Status st = ok_status();
        for (;;) {
            const ssize_t n = ::read(in, chunk.data(), chunk.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                st = os_error(errno);
                break;
            }
            if (n == 0) break;
            st = write_all(fd, std::string_view(chunk.data(), static_cast<std::size_t>(n)));
            if (!st) break;
        }
        ::close(in);
        return st;
    });
    if (!made) return std::move(made).take_error();
    return StagedFile(target, std::move(made->path), made->fd);
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)),
      path_(std::exchange(other.path_, fs::path())),
      fd_(std::exchange(other.fd_, -1)) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
    if (this != &other) {
        discard();
        target_ = std::move(other.target_);
        path_ = std::exchange(other.path_, fs::path());
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

StagedFile::~StagedFile() {
    discard();
}

void StagedFile::discard() noexcept {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Status StagedFile::place() {
    if (path_.empty()) return error("nothing staged");
    if (::rename(path_.c_str(), target_.c_str()) != 0) return os_error(errno);
    path_.clear();
    // Closing drops the lock; the file is in place now.
    ::close(fd_);
    fd_ = -1;
    return ok_status();
}

Status atomic_write(const fs::path& target, std::string_view bytes) {
    auto staged = StagedFile::write(target, bytes);
    if (!staged) return std::move(staged).take_error();
    if (Status st = staged->place(); !st) return st;
    defstore::sync_dir_or_warn(dir_of(target));
    return ok_status();
}

// ---- Removal

Removal::~Removal() {
    // Newest first: every file goes back to the name it was taken from.
    for (auto it = taken_.rbegin(); it != taken_.rend(); ++it) {
        if (::rename(it->aside.c_str(), it->original.c_str()) != 0)
            TW_LOG_ERROR(kStoreTarget, "could not put back " + it->original.string() + " (kept as " +
                                           it->aside.string() + "): " + std::strerror(errno));
    }
}

Status Removal::take(const fs::path& path) {
    looked_at_ += kLookUpEntries;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // No file, or no directory for one to be in.
        if (errno == ENOENT || errno == ENOTDIR) return ok_status();
        return os_error(errno);
    }
    if (S_ISDIR(st.st_mode)) return ok_status();
    auto aside = staging_name(path);
    if (!aside) return std::move(aside).take_error();
    if (::rename(path.c_str(), aside->c_str()) != 0) {
        if (errno == ENOENT) return ok_status();
        return os_error(errno);
    }
    taken_.push_back(Taken{path, std::move(*aside)});
    return ok_status();
}

void Removal::clear_bitcode_on_finish(const fs::path& dir, std::string_view name) {
    clear_bitcode_on_finish(dir, name, file_stem(name));
}

void Removal::clear_bitcode_on_finish(const fs::path& dir, std::string_view, std::string stem) {
    auto it = std::find_if(bitcode_.begin(), bitcode_.end(),
                           [&](const auto& d) { return d.first.native() == dir.native(); });
    if (it == bitcode_.end()) it = bitcode_.insert(bitcode_.end(), {dir, {}});
    it->second.push_back(std::move(stem));
}

void Removal::finish() {
    std::vector<fs::path> dirs;
    const auto note = [&dirs](const fs::path& dir) {
        if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
    };
    for (const Taken& t : taken_) {
        if (::unlink(t.aside.c_str()) != 0)
            TW_LOG_WARN(kStoreTarget, "could not delete " + t.aside.string() + ": " + std::strerror(errno));
        note(dir_of(t.original));
    }
    taken_.clear();
    // One listing of each cache directory for all the names cleared there.
    for (const auto& [dir, stems] : bitcode_)
        if (faust_files::clear_bitcode_of(dir, stems, looked_at_, bitcode_listing_) > 0) note(dir);
    bitcode_.clear();
    for (const fs::path& dir : dirs) defstore::sync_dir_or_warn(dir);
}

std::vector<std::pair<fs::path, std::string>> read_json_files(const fs::path& dir, std::uint64_t max_bytes,
                                                              std::vector<SkippedFile>* skipped) {
    std::vector<std::pair<fs::path, std::string>> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path& path = it->path();
        if (path.extension() != ".json") continue;
        auto content = read_file(path, max_bytes);
        if (!content) {
            if (skipped != nullptr) skipped->push_back(SkippedFile{path, content.error()});
            continue;
        }
        out.emplace_back(path, std::move(*content));
    }
    return out;
}
fs::path ephemeral_dir() {
    const char* tmpdir = std::getenv("TMPDIR");
    const fs::path base = (tmpdir != nullptr && *tmpdir != '\0') ? fs::path(tmpdir) : fs::path("/tmp");
    return base / "tarnweave-tmpdefs";
}

Status make_private_dir(const fs::path& dir) {
    // "a/b/" names the same directory as "a/b"; the checks need the last
    // component itself.
    const fs::path d = dir.has_filename() ? dir : dir.parent_path();
    if (d.empty()) return error("empty directory path");
    const auto fail = [&](std::string_view why) { return error(d.string() + ": " + std::string(why)); };

    if (const fs::path parent = d.parent_path(); !parent.empty() && parent != d) {
        if (Status st = create_dir_all(parent); !st) return fail(st.error());
    }
    bool created = false;
    if (::mkdir(d.c_str(), 0700) == 0) {
        created = true;
    } else if (errno != EEXIST) {
        return fail(std::strerror(errno));
    }

    // O_NOFOLLOW: a symbolic link planted at this name is refused, never
    // followed; everything below is checked on the descriptor, so the name
    // cannot be swapped between the check and the use of what was checked.
    const int fd = open_retry(d.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        struct stat lst {};
        if (e == ELOOP || (::lstat(d.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))) {
            return fail("is a symbolic link");
        }
        if (e == ENOTDIR) return fail("not a directory");
        return fail(std::strerror(e));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return fail(std::strerror(e));
    }
    const uid_t me = ::geteuid();
    Status out = ok_status();
    if (!S_ISDIR(st.st_mode)) {
        out = fail("not a directory");
    } else if (st.st_uid != me) {
        out = fail("owned by uid " + std::to_string(st.st_uid) + ", not by uid " + std::to_string(me));
    } else if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        out = fail(std::string("open to other users (mode ") + mode + ")");
    } else if (created && (st.st_mode & 0700) != 0700) {
        // The umask may have taken the owner's own bits from the new directory.
        if (::fchmod(fd, 0700) != 0) out = fail(std::strerror(errno));
    }
    ::close(fd);
    return out;
}

Result<fs::path> private_ephemeral_dir() {
    fs::path dir = ephemeral_dir();
    dir += "-" + std::to_string(::geteuid());
    Status usual = make_private_dir(dir);
    if (usual) return dir;
    // The name is taken by something this user may not use (another user's
    // directory, one open to others, a link): it is left alone, and a fresh
    // directory of this user's own, beside it, takes its place for the rest
    // of the process's life.
    static std::mutex* lock = new std::mutex();
    static auto* fresh = new std::map<fs::path, fs::path>();
    std::lock_guard guard(*lock);
    if (auto it = fresh->find(dir); it != fresh->end()) {
        if (make_private_dir(it->second)) return it->second;
        fresh->erase(it);
    }
    std::string pattern = dir.string() + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        return error(usual.error() + "; no directory of this user's could be made beside it: " +
                     std::strerror(errno));
    const fs::path made(pattern);
    (void)::chmod(made.c_str(), 0700);  // whatever the umask took
    if (Status st = make_private_dir(made); !st) return std::move(st).take_error();
    fresh->emplace(dir, made);
    return made;
}

Result<std::vector<PersistedBinding>> read_bindings(std::string_view text) {
    std::vector<PersistedBinding> out;
    Status st = json::Reader::read_whole(text, [&](json::Reader& r) -> Status {
        return r.read_seq([&](json::Reader& er) -> Status {
            PersistedBinding b;
            Status es = er.read_struct(kBindingShape, [&](json::Reader& fr, std::size_t field) -> Status {
                if (field == 0) {
                    auto ch = fr.read_u8();
                    if (!ch) return std::move(ch).take_error();
                    b.channel = *ch;
                    return ok_status();
                }
                // Its keys and values are the MIDI reader's to check.
                auto v = fr.read_value();
                if (!v) return std::move(v).take_error();
                if (!v->is_object() && !v->is_array())
                    return fr.invalid_type(json::unexpected(*v), "struct MidiBinding");
                b.binding = std::move(*v);
                return ok_status();
            });
            if (!es) return es;
            out.push_back(std::move(b));
            return ok_status();
        });
    });
    if (!st) return std::move(st).take_error();
    return out;
}

std::string write_bindings(std::span<const PersistedBinding> bindings) {
    json::Writer w(json::Writer::Style::Pretty);
    w.begin_array();
    for (const PersistedBinding& b : bindings) {
        w.begin_object();
        w.key("channel").unsigned_integer(b.channel);
        w.key("binding").value(b.binding);
        w.end_object();
    }
    w.end_array();
    return w.take();
}

Result<std::vector<BootInstance>> read_boot(std::string_view text, std::vector<std::string>* skipped) {
    std::vector<BootInstance> out;
    std::size_t index = 0;
    Status st = json::Reader::read_whole(text, [&](json::Reader& r) -> Status {
        return r.read_seq([&](json::Reader& er) -> Status {
            // The entry is read on a copy of the reader: when it is not a
            // boot record, the original steps over it as one JSON value, so
            // one wrong entry costs only itself (and its error keeps the
            // place in the file).
            json::Reader attempt = er;
            BootInstance inst;
            Status es = attempt.read_struct(kBootShape, [&](json::Reader& fr, std::size_t field) -> Status {
                if (field == 0) {
                    auto g = fr.read_string();
                    if (!g) return std::move(g).take_error();
                    inst.graph = std::move(*g);
                    return ok_status();
                }
                return read_ports(fr, inst.ports);
            });
            const std::size_t n = index++;
            if (es) {
                er = std::move(attempt);
                out.push_back(std::move(inst));
                return ok_status();
            }
            if (Status skip = er.skip(); !skip) return skip;  // not even JSON: the list is void
            if (skipped != nullptr) skipped->push_back("entry " + std::to_string(n) + ": " + es.error());
            return ok_status();
        });
    });
    if (!st) return std::move(st).take_error();
    return out;
}

}  // namespace defstore

// ---------------------------------------------------------------------------
// DefStore

Result<DefStore> DefStore::open(const fs::path& root) {
    const fs::path defs = root / "defs";
    DefStore store;
    store.synthdefs_dir_ = defs / "synthdefs";
    store.faustdefs_dir_ = defs / "faustdefs";
    store.graphdefs_dir_ = defs / "graphdefs";
    for (const fs::path* dir : {&store.synthdefs_dir_, &store.faustdefs_dir_, &store.graphdefs_dir_})
        if (auto st = create_dir_all(*dir); !st) return std::move(st).take_error();
    clear_staging(root);
    for (const fs::path* dir : {&store.synthdefs_dir_, &store.faustdefs_dir_, &store.graphdefs_dir_})
        clear_staging(*dir);
    store.bindings_file_ = root / "midi.json";
    store.boot_file_ = root / "boot.json";
    return store;
}

fs::path DefStore::graphdef_path(std::string_view name) const {
    return defstore::def_path(graphdefs_dir_, name);
}

fs::path DefStore::synthdef_path(std::string_view name) const {
    return defstore::def_path(synthdefs_dir_, name);
}

fs::path DefStore::graphdef_path(const fs::path& dir, std::string_view name) {
    return defstore::def_path(dir, name);
}

namespace {

// unlink rather than filesystem::remove: a directory that carries a
// definition's file name is the user's, not ours to delete.
void unlink_legacy(const fs::path& dir, std::string_view name) {
    if (auto old = defstore::legacy_def_path(dir, name)) ::unlink(old->c_str());
}

std::string_view kind_text(DefKind kind) {
    switch (kind) {
        case DefKind::Synth:
            return "SynthDef";
        case DefKind::Faust:
            return "Faust def";
        case DefKind::Graph:
            break;
    }
    return "GraphDef";
}

// "could not remove SynthDef 'name': " and the reason a file could not be taken.
Status removal_error(DefKind kind, std::string_view name, const Status& why) {
    return error("could not remove " + std::string(kind_text(kind)) + " '" + std::string(name) + "': " + why.error());
}

}  // namespace

bool DefStore::keep_if_same(std::string_view name, DefKind kind, std::string_view bytes) const {
    const bool synth = kind == DefKind::Synth;
    const fs::path path = synth ? synthdef_path(name) : graphdef_path(name);
    // Only a file of the store's own: a link may change under it.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
    auto text = read_file(path, bytes.size() + 1);
    if (!text || *text != bytes) return false;
    unlink_legacy(synth ? synthdefs_dir_ : graphdefs_dir_, name);
    return true;
}

Status DefStore::save_synthdef(std::string_view name, std::string_view bytes) const {
    Status st = defstore::atomic_write(synthdef_path(name), bytes);
    if (st) unlink_legacy(synthdefs_dir_, name);
    return st;
}

Status DefStore::save_graphdef(std::string_view name, std::string_view bytes) const {
    Status st = defstore::atomic_write(graphdef_path(name), bytes);
    if (st) unlink_legacy(graphdefs_dir_, name);
    return st;
}

Result<defstore::StagedFile> DefStore::stage_def(std::string_view name, DefKind kind,
                                                 std::string_view bytes) const {
    return defstore::StagedFile::write(kind == DefKind::Synth ? synthdef_path(name) : graphdef_path(name),
                                       bytes);
}

Status DefStore::place_def(defstore::StagedFile& staged, std::string_view name, DefKind kind) const {
    if (Status st = staged.place(); !st) return st;
    const fs::path& dir = kind == DefKind::Synth ? synthdefs_dir_ : graphdefs_dir_;
    unlink_legacy(dir, name);
    defstore::sync_dir_or_warn(dir);
    return ok_status();
}

const fs::path& DefStore::kind_dir(DefKind kind) const noexcept {
    return kind == DefKind::Synth ? synthdefs_dir_ : (kind == DefKind::Graph ? graphdefs_dir_ : faustdefs_dir_);
}

Status DefStore::take_def(defstore::Removal& removal, std::string_view name, DefKind kind) const {
    const fs::path& dir = kind_dir(kind);
    // The older copy first: were the current file taken and the older one
    // refused, the older one would come back at the next start.
    std::vector<fs::path> files;
    if (auto old = defstore::legacy_def_path(dir, name)) files.push_back(std::move(*old));
    files.push_back(defstore::def_path(dir, name));
    const std::size_t before = removal.taken_count();
    for (const fs::path& file : files) {
        if (Status st = removal.take(file); !st)
            return removal_error(kind, name, st);
    }
    // Bitcode is read only through its record: without a record there is
    // nothing of the name's to clear, and the cache directory is not listed.
    if (kind == DefKind::Faust && removal.taken_count() > before) removal.clear_bitcode_on_finish(dir, name);
    return ok_status();
}

Status DefStore::take_defs(defstore::Removal& removal, std::span<const std::string> names,
                           defstore::TakeBudget take_budget, bool& over_budget) const {
    std::uint64_t budget = take_budget.entries;
    constexpr DefKind kKinds[] = {DefKind::Synth, DefKind::Graph, DefKind::Faust};
    over_budget = false;
    // The same file names in every directory: worked out once.
    std::vector<defstore::DefFileNames> files;
    files.reserve(names.size());
    std::uint64_t per_dir = 0;  // the look-ups of one directory, name by name
    for (const std::string& name : names) {
        files.push_back(defstore::def_file_names(name));
        per_dir += files.back().legacy ? 2 : 1;
    }
    // A few names are looked for one by one: listing directories that hold
    // thousands of definitions would cost more than the look-ups. Many are
    // found by listing each directory once, as long as the listing looks at
    // fewer entries than the names would (and leaves the budget for them),
    // else one by one; when the names alone would pass the budget, only a
    // listing within it can take them.
    constexpr std::size_t kListFrom = 64;
    // A listing reads the directory in chunks of about this many entries
    // however few it then looks at: a listing cut shorter costs as much.
    constexpr std::uint64_t kListingAtLeast = 1024;
    const std::uint64_t by_name = 3 * per_dir * defstore::kLookUpEntries;
    const std::uint64_t limit = by_name > budget ? budget : std::min(by_name, budget - by_name);
    std::array<std::optional<std::unordered_set<std::string>>, 3> listed;
    if ((names.size() >= kListFrom || by_name > budget) && limit >= kListingAtLeast) {
        std::uint64_t entries = 0;
        for (std::size_t k = 0; k < 3 && entries <= limit; ++k) {
            // One that cannot be listed is looked in name by name.
            std::error_code ec;
            fs::directory_iterator it(kind_dir(kKinds[k]), ec);
            if (ec) continue;
            std::unordered_set<std::string> there;
            for (const fs::directory_iterator end; it != end && ++entries <= limit; it.increment(ec)) {
                if (ec) break;
                there.insert(it->path().filename().native());
            }
            if (!ec && entries <= limit) listed[k] = std::move(there);
        }
        entries = std::min(entries, limit);
        removal.count_looked_at(entries);
        budget -= entries;
        if (entries == limit) listed = {};  // cut short (or just full): looked up by name
    }
    std::uint64_t lookups = 0;
    for (std::size_t k = 0; k < 3; ++k)
        if (!listed[k]) lookups += per_dir * defstore::kLookUpEntries;
    if (lookups > budget) {
        over_budget = true;
        return error("too many definition files to look up: " + std::to_string(lookups / defstore::kLookUpEntries));
    }
    // Each file found is taken at most once, however often its name comes.
    const std::size_t taken_before = removal.taken_count();
    for (std::size_t i = 0; i < names.size(); ++i) {
        for (std::size_t k = 0; k < 3; ++k) {
            const fs::path& dir = kind_dir(kKinds[k]);
            const std::size_t before = removal.taken_count();
            // The older copy first, as take_def takes them.
            for (const std::string* file : {files[i].legacy ? &*files[i].legacy : nullptr, &files[i].file}) {
                if (file == nullptr || (listed[k] && listed[k]->erase(*file) == 0)) continue;
                if (Status st = removal.take(dir / *file); !st)
                    return removal_error(kKinds[k], names[i], st);
                if (removal.taken_count() - taken_before > take_budget.files) {
                    over_budget = true;
                    return error("too many definition files to take: more than " +
                                 std::to_string(take_budget.files));
                }
            }
            if (kKinds[k] == DefKind::Faust && removal.taken_count() > before)
                removal.clear_bitcode_on_finish(dir, names[i], std::move(files[i].stem));
        }
    }
    return ok_status();
}

Status DefStore::take_other_kinds(defstore::Removal& removal, std::string_view name, DefKind kind) const {
    for (const DefKind other : {DefKind::Synth, DefKind::Faust, DefKind::Graph}) {
        if (other == kind) continue;
        if (Status st = take_def(removal, name, other); !st) return st;
    }
    return ok_status();
}

Status DefStore::remove_synthdef(std::string_view name) const {
    defstore::Removal removal;
    if (Status st = take_def(removal, name, DefKind::Synth); !st) return st;
    removal.finish();
    return ok_status();
}

Status DefStore::remove_graphdef(std::string_view name) const {
    defstore::Removal removal;
    if (Status st = take_def(removal, name, DefKind::Graph); !st) return st;
    removal.finish();
    return ok_status();
}

Status DefStore::remove_other_kinds(std::string_view name, DefKind kind) const {
    defstore::Removal removal;
    if (Status st = take_other_kinds(removal, name, kind); !st) return st;
    removal.finish();
    return ok_status();
}

std::vector<PersistedBinding> DefStore::load_bindings() const {
    auto list = read_bindings_file();
    if (!list) return {};
    return std::move(*list);
}

Result<std::vector<PersistedBinding>> DefStore::read_bindings_file() const {
    auto text = read_file(bindings_file_, read_limit_);
    if (!text) {
        if (missing(bindings_file_)) return std::vector<PersistedBinding>{};
        return std::move(text).take_error();
    }
    return defstore::read_bindings(*text);
}

Status DefStore::save_bindings(std::span<const PersistedBinding> bindings) const {
    // The writer cannot fail on a list of parsed values, so there is no
    // serializer error to report here.
    return defstore::atomic_write(bindings_file_, defstore::write_bindings(bindings));
}

std::vector<BootInstance> DefStore::load_boot() const {
    auto list = read_boot_list();
    if (!list) return {};
    return std::move(*list);
}

Result<std::vector<BootInstance>> DefStore::read_boot_list(std::vector<std::string>* skipped) const {
    auto text = read_file(boot_file_, read_limit_);
    if (!text) {
        if (missing(boot_file_)) return std::vector<BootInstance>{};
        return std::move(text).take_error();
    }
    return defstore::read_boot(*text, skipped);
}

}  // namespace tarnweave::server
