# Installs one of the C libraries into a fresh prefix, then builds and runs its
# C test against that tree twice: with the flags pkg-config gives, and as a
# CMake project (SOURCE_DIR/consumer) that finds the package.
#
#   -DLIB=tarnweave_ffi -DCOMPONENT=ffi -DTEST=ffi_test -DTEST_VAR=FFI_TEST_SOURCE
#   -DBUILD_DIR -DSOURCE_DIR -DWORK_DIR -DC_COMPILER [-DSANITIZE=ON]
#   ["-DLINK_LIBS=-lpthread -lm"] [-DRUN_ARGS=...] [-DEXTRA_FILES=<more installed files>]
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  message("${out}")
endfunction()

# A sanitized library needs its runtime loaded first: the host is built with
# the same sanitizers.
set(san_flags "")
if(SANITIZE)
  set(san_flags -fsanitize=address,undefined -fno-omit-frame-pointer)
endif()
string(JOIN " " san_text ${san_flags})

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --component ${COMPONENT} --prefix ${prefix})

foreach(f include/${LIB}.h lib/lib${LIB}.so lib/pkgconfig/${LIB}.pc lib/cmake/${LIB}/${LIB}Config.cmake
          lib/cmake/${LIB}/${LIB}ConfigVersion.cmake lib/cmake/${LIB}/${LIB}Targets.cmake ${EXTRA_FILES})
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

# pkg-config, with the library found through the flags alone.
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
execute_process(COMMAND pkg-config --cflags --libs ${LIB} RESULT_VARIABLE rc OUTPUT_VARIABLE flags
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know ${LIB}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
separate_arguments(link_libs UNIX_COMMAND "${LINK_LIBS}")
run(${C_COMPILER} -std=c99 -Wall -Wextra -Werror ${SOURCE_DIR}/${TEST}.c -o ${WORK_DIR}/${TEST}_pc ${san_flags}
    ${flags} -Wl,-rpath,${prefix}/lib ${link_libs})
run(${WORK_DIR}/${TEST}_pc ${RUN_ARGS})

# find_package from a separate project.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/consumer -B ${WORK_DIR}/consumer -G Ninja -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_C_COMPILER=${C_COMPILER} -D${TEST_VAR}=${SOURCE_DIR}/${TEST}.c "-DCMAKE_C_FLAGS=${san_text}"
    "-DCMAKE_EXE_LINKER_FLAGS=${san_text}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run(${WORK_DIR}/consumer/${TEST}_cmake ${RUN_ARGS})
