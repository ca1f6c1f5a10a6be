#include "src/faust/imports.hpp"

#include <sys/stat.h>

#include <compare>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "core/regular_file.hpp"
#include "src/faust/lib.hpp"

namespace tarnweave::faust::imports {

namespace fs = std::filesystem;

namespace {

bool is_letter(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool is_word(char c) noexcept {
    return is_letter(c) || (c >= '0' && c <= '9');
}

bool is_blank(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Past white space and comments from `i`.
std::size_t skip_blank(std::string_view t, std::size_t i) noexcept {
    for (;;) {
        if (i < t.size() && is_blank(t[i])) {
            ++i;
        } else if (t.substr(i).starts_with("//")) {
            const std::size_t end = t.find('\n', i);
            i = end == std::string_view::npos ? t.size() : end + 1;
        } else if (t.substr(i).starts_with("/*")) {
            const std::size_t end = t.find("*/", i + 2);
            i = end == std::string_view::npos ? t.size() : end + 2;
        } else {
            return i;
        }
    }
}

constexpr std::string_view kKeywords[] = {"import", "component", "library"};

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

// Every directory libfaust may search a relative name in (see the header),
// the current directory first.
std::vector<fs::path> search_dirs() {
    std::vector<fs::path> dirs;
    std::error_code ec;
    if (fs::path cwd = fs::current_path(ec); !ec) dirs.push_back(cwd);
    if (auto dir = stdlib_dir()) dirs.emplace_back(*dir);
    if (auto lib_path = env("FAUST_LIB_PATH")) {
        dirs.emplace_back(*lib_path);
        for (std::size_t b = 0; b <= lib_path->size();) {
            const std::size_t e = std::min(lib_path->find(':', b), lib_path->size());
            if (e > b) dirs.emplace_back(lib_path->substr(b, e - b));
            b = e + 1;
        }
    }
    // libfaust finds its own installation through the program `faust` on
    // the search path.
    if (auto path = env("PATH")) {
        for (std::size_t b = 0; b <= path->size();) {
            const std::size_t e = std::min(path->find(':', b), path->size());
            if (e > b) dirs.push_back(fs::path(path->substr(b, e - b)).parent_path() / "share" / "faust");
            b = e + 1;
        }
    }
    dirs.emplace_back("/usr/local/share/faust");
    dirs.emplace_back("/usr/share/faust");
    // Each existing directory once.
    std::vector<fs::path> unique;
    std::set<fs::path> seen;
    for (fs::path& d : dirs) {
        std::error_code ec;
        if (!fs::is_directory(d, ec) || ec) continue;
        fs::path key = fs::weakly_canonical(d, ec);
        if (!ec && seen.insert(key).second) unique.push_back(std::move(key));
    }
    return unique;
}

// A file by identity: device, inode, size and modification time. A file
// changed since it was read is another file.
struct FileId {
    dev_t dev;
    ino_t ino;
    off_t size;
    std::int64_t mtime_ns;
    auto operator<=>(const FileId&) const = default;
};

// What a name resolves to (symbolic links followed): nothing, a regular
// file, or something else (a directory, a FIFO, a device, a socket).
struct Entry {
    enum class Kind : std::uint8_t { Missing, Regular, Other } kind = Kind::Missing;
    FileId id{};
};

Entry entry_at(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    if (!S_ISREG(st.st_mode)) return Entry{Entry::Kind::Other, {}};
    return Entry{Entry::Kind::Regular,
                 FileId{st.st_dev, st.st_ino, st.st_size,
                        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec}};
}

// The names each local file read so far passes on, kept for the life of
// the process, up to kMemoFiles files: past that it starts again empty. A
// compile helper does one job, so this spares one program's later checks
// (each source fragment of a box graph is checked on its own) reading the
// library files again; it never carries over to another program's job.
constexpr std::size_t kMemoFiles = 4096;
std::mutex g_memo_lock;
std::map<FileId, std::vector<std::string>>& memo() {
    static std::map<FileId, std::vector<std::string>> names;
    return names;
}

// The names the file `id` at `path` passes on, read once.
Result<std::vector<std::string>> names_of(const fs::path& path, const FileId& id) {
    {
        std::lock_guard lock(g_memo_lock);
        if (auto it = memo().find(id); it != memo().end()) return it->second;
    }
    if (static_cast<std::uintmax_t>(id.size) > kMaxFileBytes)
        return error("the imported file " + path.string() + " is larger than " +
                     std::to_string(kMaxFileBytes >> 20) + " MiB");
    std::ifstream in(path, std::ios::binary);
    std::string text(static_cast<std::size_t>(id.size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    std::vector<std::string> names = named_files(text);
    std::lock_guard lock(g_memo_lock);
    if (memo().size() >= kMemoFiles) memo().clear();
    memo().emplace(id, names);
    return names;
}

}  // namespace

std::vector<std::string> named_files(std::string_view t) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < t.size(); ++i) {
        // A keyword starts where no letter or "_" precedes it (a digit may:
        // libfaust reads "1import" as a number and the keyword).
        if (!is_letter(t[i]) || (i > 0 && is_letter(t[i - 1]))) continue;
        for (std::string_view kw : kKeywords) {
            if (!t.substr(i).starts_with(kw)) continue;
            std::size_t j = i + kw.size();
            if (j < t.size() && is_word(t[j])) continue;
            j = skip_blank(t, j);
            if (j >= t.size() || t[j] != '(') continue;
            j = skip_blank(t, j + 1);
            if (j >= t.size() || t[j] != '"') continue;
            // libfaust's strings have no escapes: the name ends at the next quote.
            const std::size_t end = std::min(t.find('"', j + 1), t.size());
            names.emplace_back(t.substr(j + 1, end - j - 1));
        }
    }
    return names;
}

Status check(std::string_view source) {
    struct Names {
        std::vector<std::string> names;
        fs::path dir;    // the file's directory (the current one for the program)
        std::string of;  // "" for the program, else the file's path
    };
    const std::vector<fs::path> dirs = search_dirs();
    std::vector<Names> todo;
    todo.push_back(Names{named_files(source), dirs.empty() ? fs::path(".") : dirs.front(), {}});
    std::set<FileId> read;
    while (!todo.empty()) {
        Names t = std::move(todo.back());
        todo.pop_back();
        for (const std::string& name : t.names) {
            if (name.find("://") != std::string::npos)
                return error("a program may not import from the network: \"" + name + "\"" +
                             (t.of.empty() ? std::string() : " (named in " + t.of + ")"));
            std::vector<fs::path> candidates;
            const fs::path named(name);
            if (named.is_absolute()) {
                candidates.push_back(named);
            } else {
                candidates.push_back(t.dir / named);
                for (const fs::path& d : dirs) candidates.push_back(d / named);
            }
            for (const fs::path& c : candidates) {
                const Entry found = entry_at(c);
                // libfaust would open it and wait on it (a FIFO, a device)
                // or read whatever it gives: only regular files are read.
                if (found.kind == Entry::Kind::Other)
                    return error("the imported file " + c.lexically_normal().string() +
                                 " is not a regular file" +
                                 (t.of.empty() ? std::string() : " (named in " + t.of + ")"));
                if (found.kind == Entry::Kind::Missing || !read.insert(found.id).second) continue;
                // libfaust would read the state of a process or of the
                // machine, and quote it back in its errors.
                if (regular_file_of_pseudo_fs(c.string()))
                    return error("a program may not import a file of a kernel pseudo file system: \"" + name +
                                 "\"" + (t.of.empty() ? std::string() : " (named in " + t.of + ")"));
                auto names = names_of(c, found.id);
                if (!names) return std::move(names).take_error();
                const fs::path file = c.lexically_normal();
                todo.push_back(Names{std::move(*names), file.parent_path(), file.string()});
            }
        }
    }
    return ok_status();
}

}  // namespace tarnweave::faust::imports
