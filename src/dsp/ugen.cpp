// Where UGen objects are stored (see ugen_storage in ugen.hpp).
#include "src/dsp/ugen.hpp"

namespace tarnweave::dsp {

namespace {

// The header in front of every UGen: whether it lies in a synth's storage.
constexpr std::size_t kHeader = 16;
static_assert(kHeader % __STDCPP_DEFAULT_NEW_ALIGNMENT__ == 0);

thread_local ugen_storage::Run* t_run = nullptr;

constexpr std::size_t round_up(std::size_t bytes) noexcept {
    return (bytes + kHeader - 1) / kHeader * kHeader;
}

}  // namespace

namespace ugen_storage {

Scope::Scope(Run& run) noexcept : outer_(t_run) {
    t_run = &run;
}

Scope::~Scope() {
    t_run = outer_;
}

}  // namespace ugen_storage

void* UGen::operator new(std::size_t size) {
    const std::size_t bytes = kHeader + round_up(size);
    unsigned char* at = nullptr;
    if (ugen_storage::Run* run = t_run) {
        if (run->begin == nullptr) {
            run->used += bytes;
        } else if (run->size - run->used >= bytes) {
            at = run->begin + run->used;
            run->used += bytes;
        }
    }
    const bool placed = at != nullptr;
    if (!placed) at = static_cast<unsigned char*>(::operator new(bytes));
    at[0] = placed ? 1 : 0;
    return at + kHeader;
}

void UGen::operator delete(void* p) noexcept {
    if (p == nullptr) return;
    unsigned char* at = static_cast<unsigned char*>(p) - kHeader;
    if (at[0] == 0) ::operator delete(at);
}

}  // namespace tarnweave::dsp
