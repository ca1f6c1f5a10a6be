/*
 * Redirects libfaust's calloc and free by rewriting the relocation slots of the loaded library.
 * route_now finds the library among the loaded objects, repoint swaps the slots, and the addresses
 * they held become the fallbacks g_calloc and g_free. From then on a calloc consults the calling
 * thread's InstanceMemoryScope and may be answered with a late-resident block, owned jointly by
 * that scope and the g_blocks table. A free looks its address up in the table and drops the
 * table's reference, or goes on to the fallback.
 */
#include "src/faust/instance_memory.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "src/faust/libfaust.hpp"

namespace tarnweave::faust {

namespace {

using CallocFn = void* (*)(std::size_t, std::size_t);
using FreeFn = void (*)(void*);

// What libfaust's references named before they came here.
std::atomic<CallocFn> g_calloc{nullptr};
std::atomic<FreeFn> g_free{nullptr};
std::atomic<bool> g_routed{false};

thread_local InstanceMemoryScope* t_scope = nullptr;

// The blocks handed out, by address. Only frees of page-aligned addresses
// look here, and only while there are any.
std::mutex g_blocks_mutex;
// A plain pointer that is never deleted: no static destructor runs for the map, so a free that
// arrives late in process exit still finds it.
std::unordered_map<void*, std::shared_ptr<rt::LateResident>>* g_blocks = nullptr;  // under the mutex
std::atomic<std::size_t> g_held{0};

void* forward_calloc(std::size_t n, std::size_t size) noexcept {
    return g_calloc.load(std::memory_order_relaxed)(n, size);
}

}  // namespace

void* serve_calloc(std::size_t n, std::size_t size) noexcept {
    InstanceMemoryScope* scope = t_scope;
    std::size_t bytes = 0;
    // Only the innermost scope is asked, and it serves one block: once block_ is set, later
    // callocs are forwarded. An overflowing product is forwarded with n and size untouched. With
    // least_ at 1048576, 1024 x 1024 is served and 1023 x 1024 is forwarded.
    if (scope == nullptr || scope->block_ || __builtin_mul_overflow(n, size, &bytes) || bytes < scope->least_)
        return forward_calloc(n, size);
    std::shared_ptr<rt::LateResident> block = rt::LateResident::map(bytes);
    if (!block) return forward_calloc(n, size);
    try {
        std::lock_guard lock(g_blocks_mutex);
        if (g_blocks == nullptr) g_blocks = new std::unordered_map<void*, std::shared_ptr<rt::LateResident>>();
        g_blocks->emplace(block->data(), block);
    } catch (...) {
        // The table has no record of the block, so serve_free could not recognise it: the local
        // reference drops it and ordinary memory is given instead. g_held has not been raised yet.
        return forward_calloc(n, size);
    }
    // Raised after the insertion and before the address is returned, so whoever frees this address
    // sees a count above zero and looks in the table.
    g_held.fetch_add(1, std::memory_order_release);
    scope->block_ = block;
    return block->data();
}

namespace {

// An address such as 0x7f0000012010 leaves 0x010 under the mask and reaches the saved free without
// taking the lock. Null, and aligned addresses the table does not hold, end there too.
void serve_free(void* p) noexcept {
    // Blocks start on a page of their own; a page is 4 KiB at least.
    if (p != nullptr && (reinterpret_cast<std::uintptr_t>(p) & 4095) == 0 &&
        g_held.load(std::memory_order_acquire) > 0) {
        // Declared outside the locked region, so that if this is the last reference the unmapping
        // happens after the mutex is released.
        std::shared_ptr<rt::LateResident> block;
        {
            std::lock_guard lock(g_blocks_mutex);
            if (auto it = g_blocks->find(p); it != g_blocks->end()) {
                block = std::move(it->second);
                g_blocks->erase(it);
                g_held.fetch_sub(1, std::memory_order_release);
            }
        }
        // Unmapped with the last reference: here, or by the background
        // thread after its slice.
        if (block) return;
    }
    g_free.load(std::memory_order_relaxed)(p);
}

// The library's load address, its dynamic section and its read-only-after-
// relocation range.
struct Loaded {
    ElfW(Addr) base = 0;
    const ElfW(Dyn)* dynamic = nullptr;
    ElfW(Addr) relro_begin = 0;
    ElfW(Addr) relro_end = 0;
    // Starts at the highest address so that std::min takes the first segment's. With `highest` it
    // spans the loaded segments, which tells repoint whether a slot still points into the library.
    ElfW(Addr) lowest = ~ElfW(Addr){0};
    ElfW(Addr) highest = 0;
    std::string wanted;
    bool found = false;
};

// Callback of dl_iterate_phdr: 0 goes on to the next object, 1 stops. Only the last path component
// is compared, so "/usr/lib/libx.so.2" matches a wanted "libx.so.2".
int find_library(dl_phdr_info* info, std::size_t, void* data) {
    auto* l = static_cast<Loaded*>(data);
    const char* name = info->dlpi_name;
    if (name == nullptr) return 0;
    const char* slash = std::strrchr(name, '/');
    if (l->wanted != (slash != nullptr ? slash + 1 : name)) return 0;
    l->base = info->dlpi_addr;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_DYNAMIC) l->dynamic = reinterpret_cast<const ElfW(Dyn)*>(l->base + ph.p_vaddr);
        if (ph.p_type == PT_GNU_RELRO) {
            l->relro_begin = l->base + ph.p_vaddr;
            l->relro_end = l->relro_begin + ph.p_memsz;
        }
        if (ph.p_type == PT_LOAD) {
            l->lowest = std::min(l->lowest, l->base + ph.p_vaddr);
            l->highest = std::max(l->highest, l->base + ph.p_vaddr + ph.p_memsz);
        }
    }
    l->found = l->dynamic != nullptr;
    return 1;
}

#if defined(__x86_64__)
constexpr std::uint32_t kJumpSlot = R_X86_64_JUMP_SLOT;
constexpr std::uint32_t kGlobDat = R_X86_64_GLOB_DAT;
#elif defined(__aarch64__)
constexpr std::uint32_t kJumpSlot = R_AARCH64_JUMP_SLOT;
constexpr std::uint32_t kGlobDat = R_AARCH64_GLOB_DAT;
#endif

// Points every slot of `l` bound to `name` at `to`; the address the first
// held (the resolver's, were it still unbound: then the name's own).
void* repoint(const Loaded& l, const char* name, void* to) noexcept {
#if defined(__x86_64__) || defined(__aarch64__)
    // The loader adjusts these addresses in place where the section is
    // writable; an unadjusted one is an offset from the base.
    auto address = [&l](ElfW(Addr) a) { return a < l.base ? a + l.base : a; };
    const ElfW(Sym)* symbols = nullptr;
    const char* strings = nullptr;
    std::size_t strings_size = 0;
    const ElfW(Rela)* tables[2] = {nullptr, nullptr};
    std::size_t sizes[2] = {0, 0};
    for (const ElfW(Dyn)* d = l.dynamic; d->d_tag != DT_NULL; ++d) {
        switch (d->d_tag) {
        case DT_SYMTAB: symbols = reinterpret_cast<const ElfW(Sym)*>(address(d->d_un.d_ptr)); break;
        case DT_STRTAB: strings = reinterpret_cast<const char*>(address(d->d_un.d_ptr)); break;
        case DT_STRSZ: strings_size = d->d_un.d_val; break;
        case DT_JMPREL: tables[0] = reinterpret_cast<const ElfW(Rela)*>(address(d->d_un.d_ptr)); break;
        case DT_PLTRELSZ: sizes[0] = d->d_un.d_val; break;
        case DT_RELA: tables[1] = reinterpret_cast<const ElfW(Rela)*>(address(d->d_un.d_ptr)); break;
        case DT_RELASZ: sizes[1] = d->d_un.d_val; break;
        default: break;
        }
    }
    if (symbols == nullptr || strings == nullptr) return nullptr;
    const auto page = static_cast<ElfW(Addr)>(::sysconf(_SC_PAGESIZE));
    void* first = nullptr;
    for (int t = 0; t < 2; ++t) {
        if (tables[t] == nullptr) continue;
        for (std::size_t i = 0; i < sizes[t] / sizeof(ElfW(Rela)); ++i) {
            const ElfW(Rela)& r = tables[t][i];
            const auto type = static_cast<std::uint32_t>(ELF64_R_TYPE(r.r_info));
            // Jump slots serve calls through the procedure linkage table, GLOB_DAT entries uses
            // through the global offset table. One name can have both, so the loop does not stop
            // at the first match.
            if (type != kJumpSlot && type != kGlobDat) continue;
            const ElfW(Word) at = symbols[ELF64_R_SYM(r.r_info)].st_name;
            if (at >= strings_size || std::strcmp(strings + at, name) != 0) continue;
            auto* slot = reinterpret_cast<void**>(l.base + r.r_offset);
            // A slot in the RELRO range is read-only once the loader is done, and a store there
            // would fault. With 4096-byte pages, slot 0x5018 lies on page 0x5000.
            const ElfW(Addr) slot_page = reinterpret_cast<ElfW(Addr)>(slot) & ~(page - 1);
            if (::mprotect(reinterpret_cast<void*>(slot_page), page, PROT_READ | PROT_WRITE) != 0) continue;
            void* held = __atomic_load_n(slot, __ATOMIC_RELAXED);
            if (first == nullptr) {
                const auto a = reinterpret_cast<ElfW(Addr)>(held);
                // Still the library's own lazy-binding stub: the name's
                // definition instead.
                first = a >= l.lowest && a < l.highest ? ::dlsym(RTLD_DEFAULT, name) : held;
            }
            // One atomic store, since other threads may be calling through the slot: they see the
            // old address or the new one, not a mix.
            __atomic_store_n(slot, to, __ATOMIC_RELEASE);
            if (slot_page >= l.relro_begin && slot_page < l.relro_end)
                (void)::mprotect(reinterpret_cast<void*>(slot_page), page, PROT_READ);
        }
    }
    return first;
#else
    (void)l;
    (void)name;
    (void)to;
    return nullptr;
#endif
}

bool route_now() noexcept {
    Loaded l;
    try {
        l.wanted = libfaust_soname();
    } catch (...) {
        return false;
    }
    ::dl_iterate_phdr(find_library, &l);
    if (!l.found) return false;
    // Both or neither: what one serves, the other must give back. The
    // originals are set before any reference can reach the hooks.
    void* free_was = ::dlsym(RTLD_DEFAULT, "free");
    void* calloc_was = ::dlsym(RTLD_DEFAULT, "calloc");
    if (free_was == nullptr || calloc_was == nullptr) return false;
    g_free.store(reinterpret_cast<FreeFn>(free_was), std::memory_order_relaxed);
    g_calloc.store(reinterpret_cast<CallocFn>(calloc_was), std::memory_order_relaxed);
    // free goes first: once calloc is routed a block may be handed out, and a free still bound to
    // the old allocator would be given an address that allocator never made.
    void* freed = repoint(l, "free", reinterpret_cast<void*>(&serve_free));
    if (freed == nullptr) return false;
    g_free.store(reinterpret_cast<FreeFn>(freed), std::memory_order_relaxed);
    void* callocd = repoint(l, "calloc", reinterpret_cast<void*>(&serve_calloc));
    if (callocd == nullptr) return false;  // frees come here and go on: harmless
    g_calloc.store(reinterpret_cast<CallocFn>(callocd), std::memory_order_relaxed);
    return true;
}

}  // namespace

bool route_instance_allocations() noexcept {
    // The initialiser runs once, and threads arriving meanwhile wait for it. g_routed repeats the
    // outcome so that instance_allocations_routed can report it without starting the routing.
    static const bool routed = [] {
        const bool ok = route_now();
        g_routed.store(ok, std::memory_order_release);
        return ok;
    }();
    return routed;
}

bool instance_allocations_routed() noexcept {
    return g_routed.load(std::memory_order_acquire);
}

// outer_ takes the previous scope before t_scope is replaced, so scopes nest. They must close in
// reverse order, on the thread that opened them.
InstanceMemoryScope::InstanceMemoryScope(std::size_t least) noexcept : least_(least), outer_(t_scope) {
    t_scope = this;
}

InstanceMemoryScope::~InstanceMemoryScope() {
    t_scope = outer_;
}

std::size_t instance_blocks_held() noexcept {
    return g_held.load(std::memory_order_acquire);
}

}  // namespace tarnweave::faust
