# Installs the embedding library into a fresh prefix, then builds and runs the
# C test against that tree twice: with the flags pkg-config gives, and as a
# CMake project that finds the package.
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

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --component embed --prefix ${prefix})

foreach(f include/tarnweave_embed.h lib/libtarnweave_embed.so lib/pkgconfig/tarnweave_embed.pc
          lib/cmake/tarnweave_embed/tarnweave_embedConfig.cmake
          lib/cmake/tarnweave_embed/tarnweave_embedConfigVersion.cmake
          lib/cmake/tarnweave_embed/tarnweave_embedTargets.cmake)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

# pkg-config, with the library found through the flags alone.
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
execute_process(COMMAND pkg-config --cflags --libs tarnweave_embed RESULT_VARIABLE rc OUTPUT_VARIABLE flags
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know tarnweave_embed")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${C_COMPILER} -std=c99 -Wall -Wextra -Werror ${SOURCE_DIR}/embed_test.c -o ${WORK_DIR}/embed_test_pc
    ${san_flags} ${flags} -Wl,-rpath,${prefix}/lib -lm)
run(${WORK_DIR}/embed_test_pc ${PROJECT_DIR})

# find_package from a separate project.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/consumer -B ${WORK_DIR}/consumer -G Ninja -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DEMBED_TEST_SOURCE=${SOURCE_DIR}/embed_test.c
    "-DCMAKE_C_FLAGS=${san_text}" "-DCMAKE_EXE_LINKER_FLAGS=${san_text}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run(${WORK_DIR}/consumer/embed_test_cmake ${PROJECT_DIR})
