// The server's side of helper.hpp: finding the helper, starting children
// and keeping spares, handing a job to one and judging how it ended.
#include "src/faust/helper.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>

#include "src/faust/libfaust.hpp"
#include "src/store/defstore.hpp"

extern char** environ;

namespace tarnweave::faust::helper {

namespace {

constexpr std::size_t kMaxAnswer = std::size_t{1} << 20;   // an error text is far shorter
constexpr std::size_t kErrorTail = 4096;                    // of the child's standard error

void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_text(std::string& out, std::string_view s) {
    put_u64(out, s.size());
    out.append(s);
}

struct Cursor {
    std::string_view rest;

    std::optional<std::uint8_t> byte() {
        if (rest.empty()) return std::nullopt;
        auto b = static_cast<std::uint8_t>(rest.front());
        rest.remove_prefix(1);
        return b;
    }
    std::optional<std::string> text() {
        if (rest.size() < 8) return std::nullopt;
        std::uint64_t n = 0;
        for (int i = 0; i < 8; ++i) n |= std::uint64_t{static_cast<unsigned char>(rest[i])} << (8 * i);
        rest.remove_prefix(8);
        if (n > rest.size()) return std::nullopt;
        std::string s(rest.substr(0, n));
        rest.remove_prefix(n);
        return s;
    }
};

std::string errno_text(int e) {
    return std::strerror(e);
}

// The file the running code was loaded from: the executable, or the shared
// library (the embedding library) that holds this function. The loader
// knows the main program by the name it was started with, which may carry
// no path and is then resolved by nobody but whoever reads it (against the
// working directory, which someone else may fill): the kernel names the
// executable instead. A library is known by the path it was loaded from,
// trusted only when absolute. None when neither is known.
std::optional<std::filesystem::path> this_object() {
    std::error_code ec;
    Dl_info info{};
    link_map* holder = nullptr;
    if (::dladdr1(reinterpret_cast<void*>(&this_object), &info, reinterpret_cast<void**>(&holder),
                  RTLD_DL_LINKMAP) == 0)
        return std::nullopt;
    link_map* program = nullptr;
    if (void* self = ::dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD); self != nullptr) {
        if (::dlinfo(self, RTLD_DI_LINKMAP, &program) != 0) program = nullptr;
        ::dlclose(self);
    }
    if (holder != nullptr && holder == program) {
        std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec || !exe.is_absolute()) return std::nullopt;
        return exe;
    }
    if (info.dli_fname == nullptr || info.dli_fname[0] != '/') return std::nullopt;
    std::filesystem::path p = std::filesystem::canonical(info.dli_fname, ec);
    if (ec) return std::nullopt;
    return p;
}

// Whether `p` lies inside the directory `root` (both made absolute and free
// of "." and ".." first).
bool within(const std::filesystem::path& p, const std::filesystem::path& root) {
    std::error_code ec;
    const std::filesystem::path a = std::filesystem::weakly_canonical(p, ec);
    if (ec) return false;
    const std::filesystem::path r = std::filesystem::weakly_canonical(root, ec);
    if (ec || r.empty()) return false;
    auto ai = a.begin();
    for (auto ri = r.begin(); ri != r.end(); ++ri, ++ai) {
        if (ri->empty()) continue;  // a trailing separator
        if (ai == a.end() || *ai != *ri) return false;
    }
    return true;
}

// The children's working directory: the Faust library directory of the
// installation, never the server's own working directory, whose files every
// program could otherwise pull in by their bare names (libfaust looks in the
// working directory first: a "stdfaust.lib" there would stand in for the
// standard library). The directory handed to libfaust with "-I" when there
// is one, else the "share/faust" of the prefix libfaust is installed in,
// else the root directory.
const std::string& working_dir() {
    static const std::string dir = [] {
        namespace fs = std::filesystem;
        std::error_code ec;
        if (auto d = stdlib_dir(); d && fs::is_directory(*d, ec)) return *d;
        if (load_libfaust()) {
            Dl_info info{};
            if (::dladdr(reinterpret_cast<void*>(lib().getCLibFaustVersion), &info) != 0 &&
                info.dli_fname != nullptr && info.dli_fname[0] == '/') {
                // <prefix>/lib, or <prefix>/lib/<multiarch triplet>.
                fs::path at = fs::canonical(info.dli_fname, ec).parent_path();
                for (int up = 0; !ec && up < 3 && at.has_relative_path(); ++up, at = at.parent_path()) {
                    const fs::path share = at.parent_path() / "share" / "faust";
                    if (fs::is_regular_file(share / "stdfaust.lib", ec)) return share.string();
                }
            }
        }
        return std::string("/");
    }();
    return dir;
}

bool is_program(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// Blocks SIGPIPE for the calling thread while it writes to the child, and
// takes back one that a write to a dead child raised, so that neither the
// server nor a host embedding it ever sees it.
class QuietPipe {
  public:
    QuietPipe() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        blocked_ = pthread_sigmask(SIG_BLOCK, &set_, &old_) == 0;
    }
    ~QuietPipe() {
        if (!blocked_) return;
        if (!was_pending_) {
            const timespec zero{0, 0};
            while (sigtimedwait(&set_, nullptr, &zero) > 0) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    QuietPipe(const QuietPipe&) = delete;
    QuietPipe& operator=(const QuietPipe&) = delete;

  private:
    sigset_t set_{};
    sigset_t old_{};
    bool blocked_ = false;
    bool was_pending_ = false;
};

struct Pipe {
    int fd[2] = {-1, -1};
    ~Pipe() { close_both(); }
    void close_end(int i) {
        if (fd[i] >= 0) ::close(fd[i]);
        fd[i] = -1;
    }
    void close_both() {
        close_end(0);
        close_end(1);
    }
};

struct SpawnActions {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    bool has_actions = false, has_attr = false;
    ~SpawnActions() {
        if (has_actions) posix_spawn_file_actions_destroy(&actions);
        if (has_attr) posix_spawnattr_destroy(&attr);
    }
};

std::string signal_name(int sig) {
    const char* d = ::strsignal(sig);
    return "signal " + std::to_string(sig) + (d != nullptr ? std::string(", ") + d : std::string());
}

std::string seconds_text(int s) {
    return std::to_string(s) + " s";
}

std::string mib_text(std::uint64_t bytes) {
    return std::to_string(bytes >> 20) + " MiB";
}

// What the parent tells the client for a child that did not pass.
std::string verdict(int status, bool timed_out, const std::string& answer, const std::string& err_tail) {
    if (timed_out)
        return "the Faust compiler gave no result within " + seconds_text(kWallSeconds) +
               ": the program was stopped";
    if (!answer.empty() && answer.front() == kOutOfMemory)
        return "compiling or trying the program took more memory than the Faust compiler's limit (" +
               mib_text(kAddressSpace) + ")";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !answer.empty()) {
        if (answer.front() == kRefused) return answer.substr(1);
    }
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        if (sig == SIGXCPU || sig == SIGKILL)
            return "compiling or trying the program took more than the Faust compiler's " +
                   seconds_text(kCpuSeconds) + " of processor time: the program was stopped";
        if (err_tail.find("out of memory") != std::string::npos || err_tail.find("bad_alloc") != std::string::npos)
            return "compiling or trying the program took more memory than the Faust compiler's limit (" +
                   mib_text(kAddressSpace) + ")";
        return "the program crashed the Faust compiler (" + signal_name(sig) + ")";
    }
    if (WIFEXITED(status))
        return "the Faust compiler ended without a result (exit status " +
               std::to_string(WEXITSTATUS(status)) + ")";
    return "the Faust compiler ended without a result";
}

}  // namespace

std::string encode(const Job& job) {
    std::string out;
    out.push_back(static_cast<char>(job.mode));
    out.push_back(static_cast<char>(job.kind));
    put_text(out, job.name);
    put_text(out, job.payload);
    put_text(out, job.bitcode);
    put_text(out, job.machine);
    return out;
}

Result<Job> decode(std::string_view bytes) {
    Cursor c{bytes};
    Job job;
    auto mode = c.byte();
    auto kind = c.byte();
    if (!mode || (*mode != 1 && *mode != 2) || !kind || *kind > 2) return error("malformed job");
    job.mode = static_cast<Job::Mode>(*mode);
    job.kind = static_cast<FaustKind>(*kind);
    auto name = c.text();
    auto payload = c.text();
    auto bitcode = c.text();
    auto machine = c.text();
    if (!name || !payload || !bitcode || !machine || !c.rest.empty()) return error("malformed job");
    job.name = std::move(*name);
    job.payload = std::move(*payload);
    job.bitcode = std::move(*bitcode);
    job.machine = std::move(*machine);
    return job;
}

std::optional<std::filesystem::path> locate(const std::filesystem::path& object, std::string_view libexec_rel,
                                            std::string_view build_path, std::string_view build_root) {
    const std::filesystem::path dir = object.parent_path();
    if (!object.is_absolute() || dir.empty()) return std::nullopt;
    if (auto p = dir / kProgramName; is_program(p)) return p;
    if (!libexec_rel.empty()) {
        if (auto p = (dir / libexec_rel / kProgramName).lexically_normal(); is_program(p)) return p;
    }
    // Only a build's own programs look in its build tree: an installed one
    // never runs what may since have been built, or planted, there.
    if (!build_path.empty() && !build_root.empty() && within(object, build_root) && is_program(build_path))
        return std::filesystem::path(build_path);
    return std::nullopt;
}

Result<std::filesystem::path> program() {
    static const std::optional<std::filesystem::path> found = []() -> std::optional<std::filesystem::path> {
        const std::optional<std::filesystem::path> object = this_object();
        if (!object) return std::nullopt;
#if defined(TW_FAUST_HELPER_BUILD_PATH) && defined(TW_FAUST_HELPER_BUILD_ROOT)
        const std::string_view build = TW_FAUST_HELPER_BUILD_PATH;
        const std::string_view root = TW_FAUST_HELPER_BUILD_ROOT;
#else
        const std::string_view build;
        const std::string_view root;
#endif
#ifdef TW_FAUST_HELPER_LIBEXEC_REL
        const std::string_view rel = TW_FAUST_HELPER_LIBEXEC_REL;
#else
        const std::string_view rel = "../libexec/tarnweave";
#endif
        return locate(*object, rel, build, root);
    }();
    if (!found)
        return error("the Faust compile helper " + std::string(kProgramName) +
                     " is missing (looked beside the program or library and in its libexec/tarnweave)");
    return *found;
}

Result<std::filesystem::path> scratch_file(std::string_view suffix) {
    auto dir = server::defstore::private_ephemeral_dir();
    if (!dir) return error("no place for the Faust compiler's output: " + dir.error());
    std::string pattern = (*dir / "faustc-XXXXXX").string();
    pattern.append(suffix);
    const int fd = ::mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) return error("no place for the Faust compiler's output: " + errno_text(errno));
    ::close(fd);
    return std::filesystem::path(pattern);
}

Result<FaustFactory> read_machine_code(const std::filesystem::path& path) {
    if (auto loaded = load_libfaust(); !loaded) return error(loaded.error());
    return read_factory(
        [&](const char* target, char* err) {
            return lib().readCDSPFactoryFromMachineFile(path.c_str(), target, err);
        },
        "the compiled program could not be loaded");
}

namespace {

// A started helper and the parent's ends of its three pipes (non-blocking,
// closed on exec). Destroying one that was not waited for kills and reaps
// it.
class Child {
  public:
    static Result<std::unique_ptr<Child>> start(const std::filesystem::path& prog);
    ~Child() { discard(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Whether it has not ended; one that has is reaped.
    bool waiting() {
        if (pid_ < 0) return false;
        int status = 0;
        const pid_t w = ::waitpid(pid_, &status, WNOHANG);
        if (w == 0) return true;
        if (w == pid_ || (w < 0 && errno == ECHILD)) pid_ = -1;
        return false;
    }
    // Writes `input`, closes its standard input and collects its answer and
    // the tail of its standard error until it ends, for at most the
    // wall-clock limit from now, or until `stop` is requested.
    Status finish(const std::string& input, const Stop* stop);
    pid_t pid() const noexcept { return pid_; }

  private:
    Child() = default;
    void discard() {
        in_.close_both();
        out_.close_both();
        err_.close_both();
        if (pid_ < 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

    pid_t pid_ = -1;
    Pipe in_, out_, err_;
};

Result<std::unique_ptr<Child>> Child::start(const std::filesystem::path& prog) {
    std::unique_ptr<Child> c(new Child());
    Pipe& in = c->in_;
    Pipe& out = c->out_;
    Pipe& err = c->err_;
    if (::pipe2(in.fd, O_CLOEXEC) != 0 || ::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0)
        return error("cannot start the Faust compiler: " + errno_text(errno));

    SpawnActions sa;
    sa.has_actions = posix_spawn_file_actions_init(&sa.actions) == 0;
    sa.has_attr = posix_spawnattr_init(&sa.attr) == 0;
    if (!sa.has_actions || !sa.has_attr) return error("cannot start the Faust compiler: out of memory");
    // Its three pipes, nothing else of ours: dup2 clears close-on-exec on
    // the copies, and every other descriptor (a waiting sibling's pipes
    // among them) is closed.
    posix_spawn_file_actions_adddup2(&sa.actions, in.fd[0], 0);
    posix_spawn_file_actions_adddup2(&sa.actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&sa.actions, err.fd[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
    posix_spawn_file_actions_addchdir_np(&sa.actions, working_dir().c_str());
    // A clean signal state: nothing blocked, every signal at its default.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&sa.attr, &none);
    posix_spawnattr_setsigdefault(&sa.attr, &all);
    posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string path = prog.string();
    char* argv[] = {path.data(), nullptr};
    pid_t pid = -1;
    if (int e = ::posix_spawn(&pid, path.c_str(), &sa.actions, &sa.attr, argv, environ); e != 0)
        return error("cannot start the Faust compiler " + path + ": " + errno_text(e));
    c->pid_ = pid;
    in.close_end(0);
    out.close_end(1);
    err.close_end(1);
    for (int fd : {in.fd[1], out.fd[0], err.fd[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return c;
}

Status Child::finish(const std::string& input, const Stop* stop) {
    Pipe& in = in_;
    Pipe& out = out_;
    Pipe& err = err_;
    const pid_t pid = pid_;
    QuietPipe quiet;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(kWallSeconds);
    std::string answer, tail;
    std::size_t written = 0;
    bool timed_out = false;
    bool stopped = false;
    char chunk[65536];
    const int stop_fd = stop != nullptr ? stop->fd() : -1;
    while (out.fd[0] >= 0 || err.fd[0] >= 0) {
        if (stop != nullptr && stop->requested()) {
            stopped = true;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        pollfd fds[4];
        nfds_t n = 0;
        int which[4];
        auto watch = [&](int fd, short events, int id) {
            if (fd < 0) return;
            fds[n] = {fd, events, 0};
            which[n++] = id;
        };
        watch(in.fd[1], POLLOUT, 0);
        watch(out.fd[0], POLLIN, 1);
        watch(err.fd[0], POLLIN, 2);
        watch(stop_fd, POLLIN, 3);
        const long long most = stop != nullptr && stop_fd < 0 ? 100 : 1000;
        const int r = ::poll(fds, n, static_cast<int>(std::min<long long>(left, most)));
        if (r < 0 && errno != EINTR) break;
        for (nfds_t i = 0; r > 0 && i < n; ++i) {
            if (fds[i].revents == 0 || which[i] == 3) continue;  // the stop is looked at above
            if (which[i] == 0) {
                const ssize_t w = ::write(in.fd[1], input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in.close_end(1);
                continue;
            }
            Pipe& p = which[i] == 1 ? out : err;
            const ssize_t got = ::read(p.fd[0], chunk, sizeof chunk);
            if (got > 0) {
                if (which[i] == 1) {
                    answer.append(chunk, std::min<std::size_t>(static_cast<std::size_t>(got),
                                                               kMaxAnswer - std::min(kMaxAnswer, answer.size())));
                } else {
                    tail.append(chunk, static_cast<std::size_t>(got));
                    if (tail.size() > kErrorTail) tail.erase(0, tail.size() - kErrorTail);
                }
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                p.close_end(0);
            }
        }
    }
    in.close_end(1);
    int status = 0;
    if (!timed_out && !stopped) {
        // Both its outputs are closed: it has ended or is about to.
        for (;;) {
            const pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w == pid) break;
            if (w < 0 && errno != EINTR) {
                status = 0;  // reaped elsewhere: judge by the answer alone
                break;
            }
            if (Clock::now() >= deadline) {
                timed_out = true;
                break;
            }
            if (stop != nullptr && stop->requested()) {
                stopped = true;
                break;
            }
            ::usleep(2000);
        }
    }
    if (stopped) {
        // Killed and reaped here; its scratch files are its caller's to
        // remove, now that it is gone.
        discard();
        return error(std::string(kStoppedText));
    }
    if (timed_out) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
    if (!timed_out && WIFEXITED(status) && WEXITSTATUS(status) == 0 && answer.size() == 1 &&
        answer.front() == kPassed)
        return ok_status();
    return error(verdict(status, timed_out, answer, tail));
}

// The children kept waiting, oldest first, and how many KeepWarm want them.
// Never destroyed: a KeepWarm with static storage may outlive it otherwise.
struct Spare {
    std::mutex mutex;
    std::size_t holders = 0;
    std::size_t starting = 0;  // being started by replenish(), not yet in `children`
    std::deque<std::unique_ptr<Child>> children;
};

Spare& spare() {
    static Spare* s = new Spare();
    return *s;
}

// The oldest waiting child, out of the list (none when it is empty); the
// caller holds the lock.
std::unique_ptr<Child> pop_oldest(Spare& s) {
    if (s.children.empty()) return nullptr;
    std::unique_ptr<Child> c = std::move(s.children.front());
    s.children.pop_front();
    return c;
}

// The oldest waiting child that has not ended (the likeliest to be ready);
// ended ones are dropped on the way.
std::unique_ptr<Child> take_spare() {
    for (;;) {
        std::unique_ptr<Child> c;
        {
            std::lock_guard lock(spare().mutex);
            c = pop_oldest(spare());
        }
        if (!c || c->waiting()) return c;
    }
}

// One start claimed in `s`, given back when it leaves its scope unless
// `held` was cleared: a throw while starting the child or keeping it must
// not leave a claim behind, which would hold a place no child ever takes.
struct StartClaim {
    Spare& s;
    bool held = true;
    explicit StartClaim(Spare& spare) noexcept : s(spare) {}
    StartClaim(const StartClaim&) = delete;
    StartClaim& operator=(const StartClaim&) = delete;
    ~StartClaim() {
        if (!held) return;
        std::lock_guard lock(s.mutex);
        --s.starting;
    }
};

// Starts waiting children until kSpares wait or are being started, while
// any are wanted. Each start is claimed under the lock, so that jobs that
// replenish at the same time start no more than kSpares between them. A
// failure to start one is left to the next job, which starts its own.
void replenish(const std::filesystem::path& prog) {
    Spare& s = spare();
    for (;;) {
        {
            std::lock_guard lock(s.mutex);
            if (s.holders == 0 || s.children.size() + s.starting >= kSpares) return;
            ++s.starting;
        }
        StartClaim claim{s};
        auto started = Child::start(prog);
        std::unique_ptr<Child> c = started ? std::move(*started) : nullptr;
        bool kept = false;
        {
            std::lock_guard lock(s.mutex);
            if (c && s.holders > 0) {
                s.children.push_back(std::move(c));
                kept = true;
            }
            --s.starting;
            claim.held = false;
        }
        // None started, or no longer wanted (the last KeepWarm went
        // meanwhile): `c` is killed and reaped here, outside the lock.
        if (!kept) return;
    }
}

}  // namespace

KeepWarm::KeepWarm() {
    std::lock_guard lock(spare().mutex);
    ++spare().holders;
}

KeepWarm::~KeepWarm() {
    {
        std::lock_guard lock(spare().mutex);
        if (--spare().holders > 0) return;
    }
    // The last holder went: the waiting children are killed and reaped one at
    // a time outside the lock, until none is left or a new holder wants them.
    // Taken one by one rather than swapped into a local queue, whose
    // construction allocates: a destructor must not throw when memory runs out.
    for (;;) {
        std::unique_ptr<Child> gone;
        {
            std::lock_guard lock(spare().mutex);
            if (spare().holders > 0) return;
            gone = pop_oldest(spare());
        }
        if (!gone) return;
    }
}

std::vector<int> waiting_children() {
    std::lock_guard lock(spare().mutex);
    std::vector<int> pids;
    for (const auto& c : spare().children) pids.push_back(static_cast<int>(c->pid()));
    return pids;
}

Stop::Stop() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Stop::~Stop() {
    if (fd_ >= 0) ::close(fd_);
}

void Stop::request() noexcept {
    requested_.store(true, std::memory_order_release);
    if (fd_ >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(fd_, &one, sizeof one);
    }
}

bool Stop::requested() const noexcept {
    return requested_.load(std::memory_order_acquire);
}

Status run(const Job& job, const Stop* stop) {
    if (stop != nullptr && stop->requested()) return error(std::string(kStoppedText));
    auto prog = program();
    if (!prog) return std::move(prog).take_error();
    std::unique_ptr<Child> child = take_spare();
    if (!child) {
        auto started = Child::start(*prog);
        if (!started) return std::move(started).take_error();
        child = std::move(*started);
    }
    // The next jobs' children load libfaust while this one works.
    replenish(*prog);
    // The child works in a directory of its own: its files are named from
    // the root.
    Job absolute = job;
    for (std::string* path : {&absolute.bitcode, &absolute.machine}) {
        std::error_code ec;
        if (path->empty()) continue;
        std::filesystem::path whole = std::filesystem::absolute(*path, ec);
        if (ec) return error("no place for the Faust compiler's output: " + ec.message());
        *path = whole.string();
    }
    return child->finish(encode(absolute), stop);
}

}  // namespace tarnweave::faust::helper
