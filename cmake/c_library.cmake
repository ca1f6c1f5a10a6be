# Shared libraries with a C interface for programs outside this tree (the
# client library, the embedding library): only the tarnweave_* C functions
# are exported, and `cmake --install` puts the header, the library, a
# pkg-config file and a CMake package configuration (target
# tarnweave::<name>) under the prefix, as one install component.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TW_C_LIBRARY_DIR ${CMAKE_CURRENT_LIST_DIR})

function(tw_c_library name)
  cmake_parse_arguments(ARG "" "HEADER;DESCRIPTION;COMPONENT" "" ${ARGN})
  get_filename_component(header_dir ${ARG_HEADER} DIRECTORY)
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${header_dir}>
                                            $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  set_target_properties(${name} PROPERTIES
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    PUBLIC_HEADER ${ARG_HEADER}
    LINK_DEPENDS ${TW_C_LIBRARY_DIR}/c_exports.map)
  # --as-needed: the static libraries' other dependencies need not be loaded.
  # clang links its sanitizer runtimes into programs only, so under the fuzz
  # preset a library leaves their symbols undefined for the program to bring.
  set(no_undefined -Wl,--no-undefined)
  if(TW_FUZZ)
    set(no_undefined)
  endif()
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${TW_C_LIBRARY_DIR}/c_exports.map ${no_undefined} -Wl,--as-needed)

  # The .pc file finds its prefix from where it lies, so the installed tree
  # can be moved (or installed with --prefix).
  file(RELATIVE_PATH TW_PC_TO_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
  set(TW_LIB_NAME ${name})
  set(TW_LIB_DESCRIPTION ${ARG_DESCRIPTION})
  set(out ${CMAKE_CURRENT_BINARY_DIR})
  configure_file(${TW_C_LIBRARY_DIR}/c_library.pc.in ${out}/${name}.pc @ONLY)
  configure_package_config_file(${TW_C_LIBRARY_DIR}/c_libraryConfig.cmake.in ${out}/${name}Config.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/${name})
  write_basic_package_version_file(${out}/${name}ConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)

  install(TARGETS ${name} EXPORT ${name}Targets COMPONENT ${ARG_COMPONENT}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(EXPORT ${name}Targets NAMESPACE tarnweave:: COMPONENT ${ARG_COMPONENT}
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/${name})
  install(FILES ${out}/${name}Config.cmake ${out}/${name}ConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/${name} COMPONENT ${ARG_COMPONENT})
  install(FILES ${out}/${name}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT ${ARG_COMPONENT})
endfunction()
