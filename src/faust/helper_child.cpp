// The compile helper's side of helper.hpp: what tarnweave-faustc does in its
// own process (prepare, serve) and the measure of one instance it uses.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "core/denormals.hpp"
#include "src/faust/bounds.hpp"
#include "src/faust/cache.hpp"
#include "src/faust/compiler.hpp"
#include "src/faust/faust_synth.hpp"
#include "src/faust/foreign.hpp"
#include "src/faust/helper.hpp"
#include "src/faust/libfaust.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TW_HELPER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TW_HELPER_ASAN 1
#endif
#ifdef TW_HELPER_ASAN
// The sanitizer's allocator keeps its own count; GCC ships no header that
// declares it, so it is declared here (both compilers' runtimes define it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tarnweave::faust::helper {

namespace {

constexpr std::size_t kTrialBlocks = 4;

std::string mib_text(std::uint64_t bytes) {
    return std::to_string(bytes >> 20) + " MiB";
}

std::uint64_t heap_in_use() {
#ifdef TW_HELPER_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    // Exact for a process with one malloc arena (the helper sets that up):
    // bytes in use in the arena plus every chunk mapped on its own.
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

// The process's address space in bytes (0 when unknown). Loading machine
// code maps its sections, its tables among them, outside the heap.
std::uint64_t mapped_bytes() {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[128] = {};
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return 0;
    std::uint64_t pages = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p)
        pages = pages * 10 + static_cast<std::uint64_t>(*p - '0');
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

std::optional<std::uint64_t> instance_bytes(const FaustFactory& factory) {
    auto* f = static_cast<llvm_dsp_factory*>(factory.get());
    if (f == nullptr) return std::nullopt;
    const std::uint64_t before = heap_in_use();
    llvm_dsp* instance = lib().createCDSPInstance(f);
    const std::uint64_t after = heap_in_use();
    if (instance == nullptr) return std::nullopt;
    lib().deleteCDSPInstance(instance);
    return after > before ? after - before : 0;
}

Status prepare() {
    if (auto loaded = load_libfaust(); !loaded) return error(loaded.error());
    // A program's first compilation in a process also sets up libfaust's and
    // LLVM's own state (targets, passes, tables): done here on a constant
    // program, no client's, so that the job finds it done. Its factory is
    // deleted again; whether it compiles changes nothing for the job.
    NormalPrecision precise;
    (void)compiler::compile_factory(CompilePayload{FaustKind::Source, "process = 0;"}, "warm");
    return ok_status();
}

Status serve(const Job& job, const std::function<void()>& guarded) {
    if (auto loaded = load_libfaust(); !loaded) return error(loaded.error());
    NormalPrecision precise;
    {
        // Bitcode from the cache is the payload's program, stored when it
        // passed; it is used only where the bounds guard leaves the program
        // as it is, and its divisions are guarded again: it may have been
        // written before either guard was.
        const CompilePayload payload{job.kind, job.payload};
        Result<FaustFactory> made = bounds::bounded_factory(payload, job.name, [&]() -> Result<FaustFactory> {
            return job.mode == Job::Mode::Compile ? compiler::compile_factory(payload, job.name)
                                                  : cache::read_bitcode(job.bitcode);
        }, guarded);
        if (!made) return std::move(made).take_error();
        // Nothing the program calls runs before this check: instances run
        // its code, and the server only ever runs this code.
        if (Status checked = foreign::check_factory(*made); !checked.ok()) return checked;
        auto* f = static_cast<llvm_dsp_factory*>(made->get());
        const std::string target = host_target();
        bool written = true;
        {
            std::lock_guard lock(compile_lock());
            if (job.mode == Job::Mode::Compile)
                written = lib().writeCDSPFactoryToBitcodeFile(f, job.bitcode.c_str());
            written = written && lib().writeCDSPFactoryToMachineFile(f, job.machine.c_str(), target.c_str());
        }
        if (!written) return error("the compiled program could not be written for loading");
    }
    // From here on exactly what the server does with the machine code.
    const std::uint64_t mapped_before = mapped_bytes();
    Result<FaustFactory> factory = read_machine_code(job.machine);
    if (!factory) return std::move(factory).take_error();
    const std::uint64_t mapped_after = mapped_bytes();
    const std::uint64_t class_bytes = mapped_after > mapped_before ? mapped_after - mapped_before : 0;
    const std::string budget =
        "the " + std::to_string(kInstanceBudget) + " bytes (" + mib_text(kInstanceBudget) + ") an instance may take";
    // libfaust makes no instance when its size does not fit the 32-bit
    // signed size it computes, or when not even the address-space limit
    // leaves room for it: both are far beyond the budget.
    std::optional<std::uint64_t> bytes = instance_bytes(*factory);
    if (!bytes) return error("one instance of this program takes more than " + budget);
    if (*bytes > kInstanceBudget)
        return error("one instance of this program takes " + std::to_string(*bytes) + " bytes, more than " +
                     budget);
    // The definition's own memory (its code and the tables computed once
    // for all its instances) is held by the server as long as the
    // definition: it counts as if the first instance held it.
    if (class_bytes + *bytes > kInstanceBudget)
        return error("this program's code and tables take " + std::to_string(class_bytes) +
                     " bytes and one instance " + std::to_string(*bytes) + " bytes, more than " + budget);
    Result<FaustDef> def = FaustDef::probe(std::move(*factory));
    if (!def) return std::move(def).take_error();
    trial_compute(*def, kTrialBlocks);
    return ok_status();
}

}  // namespace tarnweave::faust::helper
