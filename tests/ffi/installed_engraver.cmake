# The installed client library engraves on its own: installed into a fresh
# prefix, it runs the helper and node modules installed beside it while the
# checkout's engraver folder is hidden (a tmpfs over it, in a private mount
# namespace of the test's processes only, so the checkout itself is never
# touched); it honours TARNWEAVE_ENGRAVER; and when the helper cannot start it
# says why on standard error.
#
#   -DBUILD_DIR -DSOURCE_DIR (the checkout) -DPROGRAM (engrave_phrase.c)
#   -DWORK_DIR -DC_COMPILER [-DSANITIZE=ON]
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
set(hidden ${SOURCE_DIR}/notation/engraver)
set(installed ${prefix}/share/tarnweave/engraver)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
endfunction()

execute_process(COMMAND unshare --user --map-root-user --mount true RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "SKIPPED: no private mount namespace here (unshare --user --mount failed)")
endif()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --component ffi --prefix ${prefix})
foreach(f engraver.js package.json node_modules/verovio/package.json)
  if(NOT EXISTS ${installed}/${f})
    message(FATAL_ERROR "not installed: share/tarnweave/engraver/${f}")
  endif()
endforeach()

set(san_flags "")
if(SANITIZE)
  set(san_flags -fsanitize=address,undefined -fno-omit-frame-pointer)
endif()
set(program ${WORK_DIR}/engrave_phrase)
run(${C_COMPILER} -std=c99 -Wall -Wextra -Werror ${PROGRAM} -o ${program} ${san_flags} -I${prefix}/include
    -L${prefix}/lib -ltarnweave_ffi -Wl,-rpath,${prefix}/lib)

# Runs the program with the checkout's engraver folder hidden; the shell
# first proves the folder is out of sight.
function(engrave expect_rc out_var err_var)
  execute_process(
    COMMAND unshare --user --map-root-user --mount sh -c
            "mount -t tmpfs tmpfs \"$1\" && test ! -e \"$1/engraver.js\" && exec \"$2\"" sh ${hidden} ${program}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL expect_rc)
    message(FATAL_ERROR "engrave_phrase: status ${rc}, not ${expect_rc} (${ARGN})\n${out}\n${err}")
  endif()
  set(${out_var} "${out}" PARENT_SCOPE)
  set(${err_var} "${err}" PARENT_SCOPE)
endfunction()

function(expect_text text needle what)
  string(FIND "${text}" "${needle}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${what}: no \"${needle}\" in:\n${text}")
  endif()
endfunction()

unset(ENV{TARNWEAVE_ENGRAVER})
engrave(0 out err "installed helper")
expect_text("${out}" "engraved page 1 of the phrase" "installed helper")
message("${out}")

# Without its node modules the helper cannot start, and the library says so.
file(RENAME ${installed}/node_modules ${WORK_DIR}/modules-away)
engrave(1 out err "no node modules")
expect_text("${err}" "tarnweave: the engraver cannot start: its node modules are missing" "no node modules")
message("${err}")
file(RENAME ${WORK_DIR}/modules-away ${installed}/node_modules)

# The helper folder moved away: not found beside the library, found where
# TARNWEAVE_ENGRAVER says.
file(RENAME ${installed} ${WORK_DIR}/engraver)
engrave(1 out err "no helper folder")
expect_text("${err}" "tarnweave: the engraver cannot start: no engraver.js in \"${installed}\"" "no helper folder")
message("${err}")
set(ENV{TARNWEAVE_ENGRAVER} ${WORK_DIR}/engraver)
engrave(0 out err "TARNWEAVE_ENGRAVER")
expect_text("${out}" "engraved page 1 of the phrase" "TARNWEAVE_ENGRAVER")
set(ENV{TARNWEAVE_ENGRAVER} ${WORK_DIR}/nowhere)
engrave(1 out err "TARNWEAVE_ENGRAVER naming no helper")
expect_text("${err}" "TARNWEAVE_ENGRAVER names \"${WORK_DIR}/nowhere\", which holds no engraver.js"
            "TARNWEAVE_ENGRAVER naming no helper")
