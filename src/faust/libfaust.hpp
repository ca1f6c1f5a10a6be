// libfaust's functions, looked up in the library the first time a Faust
// program is compiled or read back from the cache. Linked at build time,
// libfaust and the LLVM it brings cost every run of the program about twenty
// milliseconds and forty megabytes at start, whether it uses Faust or not.
//
// The types still come from libfaust's C headers, and the library loaded is
// the one of the headers' major version ("libfaust.so.2" for FAUSTVERSION
// "2.x"). Each pointer has the type of the header's own declaration, so every
// call is checked by the compiler as before.
#pragma once

#include <faust/dsp/libfaust-box-c.h>
#include <faust/dsp/libfaust-signal-c.h>
#include <faust/dsp/llvm-dsp-c.h>

#include <string>

#include "core/dynlib.hpp"
#include "core/result.hpp"

namespace tarnweave::faust {

// The functions used: factories, instances and library contexts; boxes;
// signals.
#define TW_LIBFAUST_DSP(X)                    \
    X(buildUserInterfaceCDSPInstance)         \
    X(computeCDSPInstance)                    \
    X(createCDSPFactoryFromBoxes)             \
    X(createCDSPFactoryFromSignals)           \
    X(createCDSPFactoryFromString)            \
    X(createCDSPInstance)                     \
    X(createLibContext)                       \
    X(deleteCDSPFactory)                      \
    X(deleteCDSPInstance)                     \
    X(destroyLibContext)                      \
    X(getCLibFaustVersion)                    \
    X(getNumInputsCDSPInstance)               \
    X(getNumOutputsCDSPInstance)              \
    X(initCDSPInstance)                       \
    X(instanceConstantsCDSPInstance)          \
    X(instanceResetUserInterfaceCDSPInstance) \
    X(readCDSPFactoryFromBitcodeFile)         \
    X(readCDSPFactoryFromIR)                  \
    X(readCDSPFactoryFromMachineFile)         \
    X(writeCDSPFactoryToBitcodeFile)          \
    X(writeCDSPFactoryToIR)                   \
    X(writeCDSPFactoryToMachineFile)
#define TW_LIBFAUST_BOX(X) \
    X(CDSPToBoxes)         \
    X(CboxANDAux)          \
    X(CboxAbsAux)          \
    X(CboxAcosAux)         \
    X(CboxAddAux)          \
    X(CboxAsinAux)         \
    X(CboxAtan2Aux)        \
    X(CboxAtanAux)         \
    X(CboxButton)          \
    X(CboxCeilAux)         \
    X(CboxCheckbox)        \
    X(CboxCut)             \
    X(CboxDelayAux)        \
    X(CboxDivAux)          \
    X(CboxEQAux)           \
    X(CboxExp10Aux)        \
    X(CboxExpAux)          \
    X(CboxFConst)          \
    X(CboxFVar)            \
    X(CboxFloatCastAux)    \
    X(CboxFloorAux)        \
    X(CboxGEAux)           \
    X(CboxGTAux)           \
    X(CboxHSlider)         \
    X(CboxInt)             \
    X(CboxIntCastAux)      \
    X(CboxLEAux)           \
    X(CboxLTAux)           \
    X(CboxLog10Aux)        \
    X(CboxLogAux)          \
    X(CboxMaxAux)          \
    X(CboxMerge)           \
    X(CboxMinAux)          \
    X(CboxMulAux)          \
    X(CboxNEAux)           \
    X(CboxNumEntry)        \
    X(CboxORAux)           \
    X(CboxPar)             \
    X(CboxPowAux)          \
    X(CboxReadOnlyTable)   \
    X(CboxReal)            \
    X(CboxRec)             \
    X(CboxRintAux)         \
    X(CboxSelect2Aux)      \
    X(CboxSelect3Aux)      \
    X(CboxSeq)             \
    X(CboxSinAux)          \
    X(CboxSplit)           \
    X(CboxSqrtAux)         \
    X(CboxSubAux)          \
    X(CboxTanAux)          \
    X(CboxVSlider)         \
    X(CboxWaveform)        \
    X(CboxWire)            \
    X(CboxWriteReadTable)  \
    X(CboxXORAux)          \
    X(CboxesToSignals)     \
    X(CcreateSourceFromBoxes) \
    X(CgetUserData)        \
    X(CisBoxButton)        \
    X(CisBoxCheckbox)      \
    X(CisBoxCut)           \
    X(CisBoxFConst)        \
    X(CisBoxFFun)          \
    X(CisBoxFVar)          \
    X(CisBoxHBargraph)     \
    X(CisBoxHGroup)        \
    X(CisBoxHSlider)       \
    X(CisBoxInt)           \
    X(CisBoxMerge)         \
    X(CisBoxMetadata)      \
    X(CisBoxNumEntry)      \
    X(CisBoxPar)           \
    X(CisBoxPrim0)         \
    X(CisBoxPrim1)         \
    X(CisBoxPrim2)         \
    X(CisBoxPrim3)         \
    X(CisBoxPrim4)         \
    X(CisBoxPrim5)         \
    X(CisBoxReal)          \
    X(CisBoxRec)           \
    X(CisBoxRoute)         \
    X(CisBoxSeq)           \
    X(CisBoxSlot)          \
    X(CisBoxSoundfile)     \
    X(CisBoxSplit)         \
    X(CisBoxSymbolic)      \
    X(CisBoxTGroup)        \
    X(CisBoxVBargraph)     \
    X(CisBoxVGroup)        \
    X(CisBoxVSlider)       \
    X(CisBoxWaveform)      \
    X(CisBoxWire)          \
    X(Ctree2int)           \
    X(Ctree2str)           \
    X(freeCMemory)
#define TW_LIBFAUST_SIGNAL(X) \
    X(CisSigBinOp)            \
    X(CisSigButton)           \
    X(CisSigCheckbox)         \
    X(CisSigFloatCast)        \
    X(CisSigHSlider)          \
    X(CisSigInt)              \
    X(CisSigIntCast)          \
    X(CisSigNumEntry)         \
    X(CisSigReal)             \
    X(CisSigSelect2)          \
    X(CisSigVSlider)          \
    X(CsigAND)                \
    X(CsigARightShift)        \
    X(CsigAbs)                \
    X(CsigAcos)               \
    X(CsigAdd)                \
    X(CsigAsin)               \
    X(CsigAtan)               \
    X(CsigAtan2)              \
    X(CsigButton)             \
    X(CsigCeil)               \
    X(CsigCheckbox)           \
    X(CsigCos)                \
    X(CsigDelay)              \
    X(CsigDiv)                \
    X(CsigEQ)                 \
    X(CsigExp)                \
    X(CsigExp10)              \
    X(CsigFConst)             \
    X(CsigFVar)               \
    X(CsigFloatCast)          \
    X(CsigFloor)              \
    X(CsigFmod)               \
    X(CsigGE)                 \
    X(CsigGT)                 \
    X(CsigHBargraph)          \
    X(CsigHSlider)            \
    X(CsigInput)              \
    X(CsigInt)                \
    X(CsigIntCast)            \
    X(CsigLE)                 \
    X(CsigLT)                 \
    X(CsigLeftShift)          \
    X(CsigLog)                \
    X(CsigLog10)              \
    X(CsigMax)                \
    X(CsigMin)                \
    X(CsigMul)                \
    X(CsigNE)                 \
    X(CsigNumEntry)           \
    X(CsigOR)                 \
    X(CsigPow)                \
    X(CsigReadOnlyTable)      \
    X(CsigReal)               \
    X(CsigRecursion)          \
    X(CsigRem)                \
    X(CsigRemainder)          \
    X(CsigRint)               \
    X(CsigSelect2)            \
    X(CsigSelect3)            \
    X(CsigSelf)               \
    X(CsigSin)                \
    X(CsigSqrt)               \
    X(CsigSub)                \
    X(CsigTan)                \
    X(CsigVBargraph)          \
    X(CsigVSlider)            \
    X(CsigWaveform)           \
    X(CsigWriteReadTable)     \
    X(CsigXOR)

// One pointer per function, named and typed as the header declares it.
struct LibFaust {
    TW_LIBFAUST_DSP(TW_DYNLIB_MEMBER)
    TW_LIBFAUST_BOX(TW_DYNLIB_MEMBER)
    TW_LIBFAUST_SIGNAL(TW_DYNLIB_MEMBER)
};

// The soname of the headers' major version.
[[nodiscard]] std::string libfaust_soname();

// The table, loaded by the first call that succeeds (from any thread; the
// others wait for it) and kept for the life of the process. A failure is
// tried again by the next call (dynlib::first_outcome).
// When the library or a function is missing: "libfaust is not
// available: " and the loader's text.
// On success it has bound the server's own functions for generated code
// first (`bind_host_functions`, host_functions.hpp).
[[nodiscard]] Result<const LibFaust*> load_libfaust();

// Opens `soname` (RTLD_NOW | RTLD_LOCAL) and resolves every function,
// without the cache of load_libfaust(). The library stays open after success
// (the pointers point into it) and is closed again after a failure.
[[nodiscard]] Result<LibFaust> resolve_libfaust(const std::string& soname);

// The loaded table, for code that only runs once load_libfaust() has
// succeeded: with a factory, an instance or a library context in hand.
[[nodiscard]] const LibFaust& lib() noexcept;

}  // namespace tarnweave::faust
