#include "src/faust/compiler.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <chrono>
#include <string_view>
#include <thread>

#include "core/denormals.hpp"
#include "core/json.hpp"
#include "src/faust/foreign.hpp"
#include "src/faust/graph_json.hpp"
#include "src/faust/helper.hpp"
#include "src/faust/imports.hpp"
#include "src/faust/libfaust.hpp"
#include "src/faust/test_hooks.hpp"

namespace tarnweave::faust {

namespace {
constexpr std::string_view kOutOfMemoryText = "out of memory for the request";
}  // namespace

namespace {

bool is_blank(unsigned char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Unicode white space beyond ASCII that may lead a payload: U+0085, U+00A0
// (two bytes) and the three-byte spaces U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000. Returns its length in bytes, or 0.
std::size_t unicode_space(std::string_view s) noexcept {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (s.size() >= 3) {
        if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
        if (b(0) == 0xE2 && b(1) == 0x80 &&
            ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
            return 3;
        if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
        if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
    }
    return 0;
}

// A NUL-terminated copy, or none when the text holds a NUL byte.
std::optional<std::string> c_text(std::string_view s) {
    if (s.find('\0') != std::string_view::npos) return std::nullopt;
    return std::string(s);
}

}  // namespace

CompilePayload CompilePayload::classify(std::string text) {
    std::string_view rest = text;
    while (!rest.empty()) {
        if (is_blank(static_cast<unsigned char>(rest.front()))) {
            rest.remove_prefix(1);
        } else if (std::size_t n = unicode_space(rest); n != 0) {
            rest.remove_prefix(n);
        } else {
            break;
        }
    }
    FaustKind kind = FaustKind::Source;
    if (!rest.empty() && rest.front() == '{') {
        kind = FaustKind::Json;
        if (auto doc = json::parse(text); doc && doc->is_object()) {
            for (const json::Member& m : doc->as_object())
                if (m.key == "signals") kind = FaustKind::Signal;
        }
    }
    return CompilePayload{kind, std::move(text)};
}

namespace compiler {

namespace {

// The program's foreign constants and variables, read from its evaluated
// block diagram; none when libfaust cannot make the diagram (the compile
// then reports why).
std::optional<Status> check_source_diagram(const std::string& name, const std::string& source,
                                           FaustArgs& args) {
    LibContext context;
    int inputs = 0;
    int outputs = 0;
    char err[kErrorBufferSize] = {};
    Box box =
        lib().CDSPToBoxes(name.c_str(), source.c_str(), args.argc(), args.data(), &inputs, &outputs, err);
    if (box == nullptr) return std::nullopt;
    return foreign::check_box(box);
}

}  // namespace

Result<FaustFactory> compile_source(std::string_view name, std::string_view source, int opt_level) {
    if (auto loaded = load_libfaust(); !loaded) return error(loaded.error());
    auto cname = c_text(name);
    if (!cname) return error("NUL byte in name");
    auto csource = c_text(source);
    if (!csource) return error("NUL byte in source");
    // Before libfaust reads it: libfaust fetches an imported URL itself. Under
    // the compile lock, as libfaust's own file searches, which change the
    // process's working directory while they run.
    {
        std::lock_guard lock(compile_lock());
        if (Status local = imports::check(*csource); !local.ok()) return std::move(local).take_error();
    }
    const std::string target = host_target();
    FaustArgs args = FaustArgs::defaults();
    std::optional<Status> declared = check_source_diagram(*cname, *csource, args);
    if (declared && !declared->ok()) return std::move(*declared).take_error();
    char err[kErrorBufferSize] = {};
    llvm_dsp_factory* f = nullptr;
    {
        std::lock_guard lock(compile_lock());
        f = lib().createCDSPFactoryFromString(cname->c_str(), csource->c_str(), args.argc(), args.data(),
                                              target.c_str(), err, opt_level);
    }
    Result<FaustFactory> factory = factory_or_error(f, err, sizeof err);
    // A program compiled from a diagram libfaust would not show is refused:
    // its foreign declarations went unchecked.
    if (factory && !declared)
        return error("the program's block diagram could not be read to check its foreign declarations");
    return factory;
}

// A factory from a JSON graph: `create` builds the graph from the parsed
// document inside one library context and makes the factory from it.
template <class Create>
Result<FaustFactory> compile_graph(std::string_view name, std::string_view json_text, int opt_level,
                                   Create create) {
    if (auto loaded = load_libfaust(); !loaded) return error(loaded.error());
    auto doc = json::parse(json_text);
    if (!doc) return error("invalid JSON: " + doc.error());
    auto cname = c_text(name);
    if (!cname) return error("NUL byte in name");
    const std::string target = host_target();
    FaustArgs args = FaustArgs::defaults();
    char err[kErrorBufferSize] = {};
    CStrings strings;
    llvm_dsp_factory* f = nullptr;
    {
        LibContext context;
        if (Status built = create(*doc, strings, cname->c_str(), args, target.c_str(), err, opt_level, f);
            !built.ok())
            return std::move(built).take_error();
    }
    return factory_or_error(f, err, sizeof err);
}

Result<FaustFactory> compile_json(std::string_view name, std::string_view json_text, int opt_level) {
    return compile_graph(name, json_text, opt_level,
                         [](const json::Value& doc, CStrings& strings, const char* cname, FaustArgs& args,
                            const char* target, char* err, int opt, llvm_dsp_factory*& f) -> Status {
                             auto box = boxes::build_process(doc, strings);
                             if (!box) return std::move(box).take_error();
                             f = lib().createCDSPFactoryFromBoxes(cname, static_cast<Box>(*box), args.argc(),
                                                                  args.data(), target, err, opt);
                             return ok_status();
                         });
}

Result<FaustFactory> compile_signal(std::string_view name, std::string_view json_text, int opt_level) {
    return compile_graph(name, json_text, opt_level,
                         [](const json::Value& doc, CStrings& strings, const char* cname, FaustArgs& args,
                            const char* target, char* err, int opt, llvm_dsp_factory*& f) -> Status {
                             auto outputs = signals::build_signals(doc, strings);
                             if (!outputs) return std::move(outputs).take_error();
                             std::vector<Signal> list;
                             list.reserve(outputs->size() + 1);
                             for (void* s : *outputs) list.push_back(static_cast<Signal>(s));
                             list.push_back(nullptr);
                             f = lib().createCDSPFactoryFromSignals(cname, list.data(), args.argc(),
                                                                    args.data(), target, err, opt);
                             return ok_status();
                         });
}

namespace {

// libfaust's createSourceFromSignals, which has no C entry point: declared
// as its C++ header declares it, looked up by its mangled name.
using SourceFromSignals = std::string (*)(const std::string& name, std::vector<CTree*> signals,
                                          const std::string& lang, int argc, const char* argv[],
                                          std::string& error);

SourceFromSignals source_from_signals() {
    void* handle = ::dlopen(libfaust_soname().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (handle == nullptr) return nullptr;
    // The handle stays open, as the table's does.
    return reinterpret_cast<SourceFromSignals>(::dlsym(
        handle,
        "_Z23createSourceFromSignalsRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESt6vectorIP5CTreeSaIS9_"
        "EES6_iPPKcRS4_"));
}

}  // namespace

Result<std::string> unoptimised_ir(const CompilePayload& payload, std::string_view name) {
    if (payload.kind == FaustKind::Source) {
        Result<FaustFactory> plain = compile_source(name, payload.text, 0);
        if (!plain) return std::move(plain).take_error();
        std::lock_guard lock(compile_lock());
        char* text = lib().writeCDSPFactoryToIR(static_cast<llvm_dsp_factory*>(plain->get()));
        if (text == nullptr) return error("the compiled program could not be read back to bound its arrays");
        std::string ir = text;
        lib().freeCMemory(text);
        return ir;
    }
    if (auto loaded = load_libfaust(); !loaded) return error(loaded.error());
    auto doc = json::parse(payload.text);
    if (!doc) return error("invalid JSON: " + doc.error());
    auto cname = c_text(name);
    if (!cname) return error("NUL byte in name");
    FaustArgs args = FaustArgs::defaults();
    CStrings strings;
    std::string ir;
    std::string err;
    {
        LibContext context;
        if (payload.kind == FaustKind::Json) {
            auto box = boxes::build_process(*doc, strings);
            if (!box) return std::move(box).take_error();
            char message[kErrorBufferSize] = {};
            char* text = lib().CcreateSourceFromBoxes(cname->c_str(), static_cast<Box>(*box), "llvm", args.argc(),
                                                      args.data(), message);
            if (text != nullptr) {
                ir = text;
                lib().freeCMemory(text);
            }
            err = error_text(message, sizeof message);
        } else {
            auto outputs = signals::build_signals(*doc, strings);
            if (!outputs) return std::move(outputs).take_error();
            SourceFromSignals make = source_from_signals();
            if (make == nullptr) return error("libfaust cannot write a signal graph's module");
            std::vector<CTree*> list;
            for (void* sig : *outputs) list.push_back(static_cast<CTree*>(sig));
            ir = make(*cname, std::move(list), "llvm", args.argc(), args.data(), err);
        }
    }
    if (ir.empty()) return error(err.empty() ? std::string("the program's module could not be written") : err);
    return ir;
}

Result<FaustFactory> compile_factory(const CompilePayload& payload, std::string_view name, int opt_level) {
    NormalPrecision precise;
    switch (payload.kind) {
        case FaustKind::Json:
            return compile_json(name, payload.text, opt_level);
        case FaustKind::Signal:
            return compile_signal(name, payload.text, opt_level);
        case FaustKind::Source:
            break;
    }
    return compile_source(name, payload.text, opt_level);
}

namespace {

// The helper's output files for one job, deleted again when done.
struct Scratch {
    std::filesystem::path bitcode;
    std::filesystem::path machine;

    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() {
        std::error_code ec;
        for (const std::filesystem::path* p : {&bitcode, &machine})
            if (!p->empty()) std::filesystem::remove(*p, ec);
    }

    // Both files made, or why not.
    Status make(bool with_bitcode) {
        if (with_bitcode) {
            auto b = helper::scratch_file(".bc");
            if (!b) return std::move(b).take_error();
            bitcode = std::move(*b);
        }
        auto m = helper::scratch_file(".o");
        if (!m) return std::move(m).take_error();
        machine = std::move(*m);
        return ok_status();
    }
};

// The bytes one instance of the program in the machine code file `path`
// takes. libfaust sizes an instance by the "size" of the interface
// description compiled into the code; the largest "size" the file holds is
// taken (a label may spell one too, never hide the real one), at most the
// budget the helper has measured the instance within. A file that cannot be
// read, or holds none, counts the whole budget.
std::size_t instance_bytes_declared(const std::filesystem::path& path) {
    constexpr std::uint64_t kBudget = helper::kInstanceBudget;
    std::ifstream in(path, std::ios::binary);
    if (!in) return kBudget;
    const std::string code((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    constexpr std::string_view kKey = "\"size\": ";
    std::optional<std::uint64_t> largest;
    for (std::size_t at = code.find(kKey); at != std::string::npos; at = code.find(kKey, at + 1)) {
        std::uint64_t v = 0;
        std::size_t k = at + kKey.size();
        const std::size_t first = k;
        for (; k < code.size() && code[k] >= '0' && code[k] <= '9' && v <= kBudget; ++k)
            v = v * 10 + static_cast<std::uint64_t>(code[k] - '0');
        if (k == first) continue;
        largest = std::max(largest.value_or(0), v);
    }
    return static_cast<std::size_t>(std::min(largest.value_or(kBudget), kBudget));
}

// Runs `job` in the helper (until `stop`, when given, is requested) and
// loads the machine code that passed.
Result<FaustDef> run_and_load(helper::Job job, const helper::Stop* stop) {
    if (Status passed = helper::run(job, stop); !passed) return std::move(passed).take_error();
    NormalPrecision precise;
    Result<FaustFactory> factory = helper::read_machine_code(job.machine);
    if (!factory) return std::move(factory).take_error();
    Result<FaustDef> def = FaustDef::probe(std::move(*factory));
    if (def) {
        def->name = job.name;  // shown by the node queries
        def->instance_bytes = instance_bytes_declared(job.machine);
    }
    return def;
}

// Compiles in the helper; with a cache directory, the helper's bitcode of a
// program that passed is staged there, into `staged` when given, else placed.
Result<FaustDef> compile_into(const CompilePayload& payload, std::string_view name,
                              const std::filesystem::path* cache_dir, const helper::Stop* stop,
                              std::optional<cache::Staged>* staged) {
    Scratch scratch;
    if (Status made = scratch.make(true); !made) return std::move(made).take_error();
    Result<FaustDef> def = run_and_load(helper::Job{helper::Job::Mode::Compile, payload.kind, std::string(name),
                                                    payload.text, scratch.bitcode.string(),
                                                    scratch.machine.string()},
                                      stop);
    if (def && cache_dir != nullptr) {
        // A definition that cannot be stored is not kept: "/done" means it
        // comes back after a restart.
        const auto refused = [&](const std::string& why) {
            return error("could not persist Faust def '" + std::string(name) + "': " + why);
        };
        Result<cache::Staged> files =
            cache::stage(scratch.bitcode, name, payload.kind, payload.text, *cache_dir);
        if (!files) return refused(files.error());
        if (staged != nullptr) {
            *staged = std::move(*files);
        } else if (Status st = cache::place(*files); !st) {
            return refused(st.error());
        }
    }
    return def;
}

}  // namespace

Result<FaustDef> compile(const CompilePayload& payload, std::string_view name) {
    return compile_into(payload, name, nullptr, nullptr, nullptr);
}

Result<FaustDef> run_request(const CompileRequest& request, const helper::Stop* stop,
                             std::optional<cache::Staged>* staged) {
    if (request.cache && request.cache->restore) {
        // The stored bitcode is read and tried by the helper like a fresh
        // compile's.
        std::error_code ec;
        if (auto path = cache::restore_path(*request.cache->restore, request.cache->dir);
            path && std::filesystem::is_regular_file(*path, ec)) {
            Scratch scratch;
            if (scratch.make(false)) {
                // The payload goes along: the helper bounds the program's
                // array indices from it (bounds.hpp).
                if (auto def = run_and_load(
                        helper::Job{helper::Job::Mode::Check, request.payload.kind, request.name,
                                    request.payload.text, path->string(), scratch.machine.string()},
                        stop))
                    return def;
            }
        }
        // Any restore failure falls through to a compile, which rewrites the entry.
    }
    if (stop != nullptr && stop->requested()) return error(std::string(helper::kStoppedText));
    return compile_into(request.payload, request.name, request.cache ? &request.cache->dir : nullptr, stop,
                        staged);
}

}  // namespace compiler

namespace {

std::atomic<bool> g_results_held{false};
std::atomic<std::size_t> g_results_waiting{0};

}  // namespace

void hold_results_for_tests(bool held) noexcept {
    g_results_held.store(held);
}

std::size_t results_waiting_for_tests() noexcept {
    return g_results_waiting.load();
}

CompilerThread::Channel::~Channel() {
    g_results_waiting -= results.size();
}

void CompilerThread::Channel::push_result(CompileResult result) {
    results.push_back(std::move(result));
    ++g_results_waiting;
}

Result<std::unique_ptr<CompilerThread>> CompilerThread::spawn() {
    std::unique_ptr<CompilerThread> t(new CompilerThread());
    t->channel_ = std::make_shared<Channel>();
    try {
        t->thread_ = std::thread([ch = t->channel_] {
            pthread_setname_np(pthread_self(), "faust-compiler");
            run(*ch);
        });
    } catch (const std::system_error&) {
        return error("failed to spawn the faust compiler thread");
    }
    return t;
}

CompilerThread::~CompilerThread() {
    stop();
}

void CompilerThread::stop() {
    {
        std::lock_guard lock(channel_->mutex);
        channel_->closed = true;
    }
    channel_->stop.request();
    channel_->ready.notify_one();
    if (thread_.joinable()) thread_.join();
    // No compile comes any more: the helpers waiting for one go now.
    warm_.reset();
}

void CompilerThread::run(Channel& ch) {
    for (;;) {
        CompileRequest request;
        {
            std::unique_lock lock(ch.mutex);
            ch.ready.wait(lock, [&] { return ch.closed || !ch.requests.empty(); });
            if (ch.closed) {
                // Stopping: what waits is answered, not compiled.
                while (!ch.requests.empty()) {
                    CompileRequest& r = ch.requests.front();
                    ch.push_result(CompileResult{std::move(r.name), error(std::string(helper::kStoppedText)),
                                                 std::move(r.reply), std::nullopt});
                    ch.requests.pop_front();
                }
                ch.waiting_clients = 0;
                break;
            }
            request = std::move(ch.requests.front());
            ch.requests.pop_front();
            if (request.reply.has_value()) --ch.waiting_clients;
        }
        // Memory running out fails this request alone. Its answer must reach
        // the server (its client and syncs wait for it): one that cannot be
        // queued yet is tried again until memory comes back or the thread stops.
        std::optional<cache::Staged> staged;
        std::optional<Result<FaustDef>> result;
        try {
            result.emplace(compiler::run_request(request, &ch.stop, &staged));
        } catch (const std::bad_alloc&) {
            staged.reset();
        }
        for (;;) {
            try {
                if (!result) result.emplace(error(std::string(kOutOfMemoryText)));
                std::lock_guard lock(ch.mutex);
                ch.push_result(CompileResult{std::move(request.name), std::move(*result), std::move(request.reply),
                                             std::move(staged)});
                break;
            } catch (const std::bad_alloc&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }
    std::lock_guard lock(ch.mutex);
    ch.stopped = true;
}

std::optional<CompileRequest> CompilerThread::submit(CompileRequest request) {
    {
        std::lock_guard lock(channel_->mutex);
        if (channel_->stopped || channel_->closed) return request;
        if (request.reply.has_value()) ++channel_->waiting_clients;
        channel_->requests.push_back(std::move(request));
    }
    channel_->ready.notify_one();
    return std::nullopt;
}

bool CompilerThread::full() const {
    std::lock_guard lock(channel_->mutex);
    return channel_->waiting_clients >= kMaxWaiting;
}

std::optional<CompileResult> CompilerThread::try_collect() {
    std::lock_guard lock(channel_->mutex);
    if (channel_->results.empty() || g_results_held.load()) return std::nullopt;
    CompileResult r = std::move(channel_->results.front());
    channel_->results.pop_front();
    --g_results_waiting;
    return r;
}

}  // namespace tarnweave::faust
