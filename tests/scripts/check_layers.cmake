# Runs scripts/check-layers over a tree made here: each faulty include must be
# named with its line, and the sound ones (downward, within a folder, beside
# the file, from a subfolder to its folder, system headers) must not.
file(REMOVE_RECURSE ${WORK_DIR})
function(put path text)
  file(WRITE ${WORK_DIR}/${path} "${text}")
endfunction()

put(core/result.hpp "#pragma once\n")
put(src/dsp/ugen.hpp "#pragma once\n#include \"core/result.hpp\"\n#include <vector>\n")
put(src/engine/engine.hpp "#pragma once\n")
put(src/platform/rt.hpp "#pragma once\n")
put(src/osc/translate/translator.hpp "#pragma once\n")
put(src/engine/engine.cpp
    "#include \"src/engine/engine.hpp\"\n#include \"engine.hpp\"\n#include \"src/dsp/ugen.hpp\"\n#include \"faust/dsp/llvm-dsp-c.h\"\n")
put(src/osc/translate/midi/midi.cpp "#include \"src/osc/translate/translator.hpp\"\n#include \"src/engine/engine.hpp\"\n")
# The faults: upward, upward through the core root in angle brackets, to a
# peer, from a folder with no place, to a folder with no place.
put(src/dsp/disk.cpp "// DiskIn\n#include \"src/dsp/ugen.hpp\"\n#include \"src/engine/engine.hpp\"\n")
put(core/ring.hpp "#pragma once\n#include <src/dsp/ugen.hpp>\n")
put(src/soundfile/wav.cpp "#include \"src/platform/rt.hpp\"\n")
put(src/server/old.cpp "#include \"core/result.hpp\"\n")
put(src/node/tree.cpp "#include \"src/server/old.hpp\"\n")
put(src/server/old.hpp "#pragma once\n")

execute_process(COMMAND ${PYTHON} ${SCRIPT} ${WORK_DIR}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message(STATUS "check-layers said:\n${out}${err}")
if(rc EQUAL 0)
  message(FATAL_ERROR "the faulty tree passed")
endif()
foreach(want
    "src/dsp/disk.cpp:3: includes src/engine/engine.hpp: src/engine is above src/dsp"
    "core/ring.hpp:2: includes src/dsp/ugen.hpp: src/dsp is above core"
    "src/soundfile/wav.cpp:1: includes src/platform/rt.hpp: src/platform is beside src/soundfile, not below it"
    "src/server/old.cpp: src/server has no place in the layers"
    "src/node/tree.cpp:1: includes src/server/old.hpp: src/server has no place in the layers")
  string(FIND "${out}" "${want}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "not reported: ${want}")
  endif()
endforeach()
string(REGEX MATCHALL "[^\n]+" reported "${out}")
list(LENGTH reported n)
if(NOT n EQUAL 6)
  message(FATAL_ERROR "expected the six faults alone")
endif()
