#include "src/store/defstore.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>

#include "core/regular_file.hpp"
#include "src/store/sha256.hpp"
#include "core/utf8.hpp"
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

// Makes the last rename in `dir` durable. Some file systems cannot sync a
// directory (EINVAL); there the rename is as durable as it will get.
Status sync_dir(const fs::path& dir) {
    const int fd = open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    const int rc = ::fsync(fd);
    const int e = errno;
    ::close(fd);
    if (rc != 0 && e != EINVAL) return os_error(e);
    return ok_status();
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

std::string file_stem(std::string_view name) {
    std::string stem = sanitize_name(name);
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

fs::path def_path(const fs::path& dir, std::string_view name) {
    return dir / (file_stem(name) + ".json");
}

std::optional<fs::path> legacy_def_path(const fs::path& dir, std::string_view name) {
    constexpr std::size_t kNameMax = 255;
    std::string old = sanitize_name(name);
    if (old.size() <= kMaxFileStem || old.size() + 5 > kNameMax) return std::nullopt;
    return dir / (old + ".json");
}

Result<TempFile> create_temp(const fs::path& target) {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr std::size_t kKeep = 200;
    constexpr std::size_t kRandom = 12;
    std::string base = target.filename().string();
    if (base.size() > kKeep) base.resize(kKeep);
    const fs::path dir = target.parent_path();
    // 62^12 names: a taken one is retried with fresh letters; the bound only
    // stops a directory that refuses every name for another reason.
    int e = EEXIST;
    for (int attempt = 0; attempt < 64 && e == EEXIST; ++attempt) {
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
        std::string name = base + ".";
        for (const unsigned char c : noise) name.push_back(kChars[c % (sizeof kChars - 1)]);
        name += ".tmp";
        fs::path path = dir.empty() ? fs::path(name) : dir / name;
        const int fd = open_retry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) return TempFile{std::move(path), fd};
        e = errno;
    }
    return os_error(e);
}

Status atomic_write(const fs::path& target, std::string_view bytes) {
    auto temp = create_temp(target);
    if (!temp) return std::move(temp).take_error();
    const fs::path& tmp = temp->path;
    const int fd = temp->fd;

    // The bytes reach the disk before the rename makes them the target;
    // otherwise a crash could leave a renamed but empty file.
    Status st = write_all(fd, bytes);
    if (st && ::fsync(fd) != 0) st = os_error(errno);
    if (::close(fd) != 0 && st && errno != EINTR) st = os_error(errno);
    if (st && ::rename(tmp.c_str(), target.c_str()) != 0) st = os_error(errno);
    if (!st) {
        ::unlink(tmp.c_str());
        return st;
    }
    const fs::path parent = target.parent_path();
    return sync_dir(parent.empty() ? fs::path(".") : parent);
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

}  // namespace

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

void DefStore::remove_synthdef(std::string_view name) const {
    ::unlink(synthdef_path(name).c_str());
    unlink_legacy(synthdefs_dir_, name);
}

void DefStore::remove_graphdef(std::string_view name) const {
    ::unlink(graphdef_path(name).c_str());
    unlink_legacy(graphdefs_dir_, name);
}

void DefStore::remove_other_kinds(std::string_view name, DefKind kind) const {
    switch (kind) {
        case DefKind::Synth:
            remove_graphdef(name);
            faust_files::remove(faustdefs_dir_, name);
            break;
        case DefKind::Faust:
            remove_synthdef(name);
            remove_graphdef(name);
            break;
        case DefKind::Graph:
            remove_synthdef(name);
            faust_files::remove(faustdefs_dir_, name);
            break;
    }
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
