# One folder, one module: each subsystem is an OBJECT library that the shared
# library (and the static test library) assemble.

set(QVORO_WARNINGS -Wall -Wextra -Werror)

# qvoro_module(<name> SOURCES ... [DEPS ...])
function(qvoro_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} OBJECT ${M_SOURCES})
  target_include_directories(${name}
    PUBLIC ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${QVORO_WARNINGS})
  if(M_DEPS)
    target_link_libraries(${name} PUBLIC ${M_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY QVORO_MODULES ${name})
endfunction()

# qvoro_link_first(<target> <lib>...): links shared libraries ahead of
# everything (CMake may move a library behind its dependents on the link
# line; link options always come first, so they really win their soname) and
# gives the executable a run path of their directories alone. They replace a
# system library of the same soname on purpose, which CMake's own run path
# would warn about.
function(qvoro_link_first name)
  set(dirs "")
  foreach(lib ${ARGN})
    target_link_options(${name} BEFORE PRIVATE LINKER:--no-as-needed $<TARGET_FILE:${lib}>)
    list(APPEND dirs $<TARGET_FILE_DIR:${lib}>)
  endforeach()
  list(JOIN dirs ":" path)
  set_target_properties(${name} PROPERTIES SKIP_BUILD_RPATH TRUE)
  target_link_options(${name} PRIVATE "LINKER:-rpath,${path}")
endfunction()

# qvoro_test(<name> SOURCES ... [LABELS ...] [LIBS ...] [FIRST ...])
# Unit tests link the static library so internals are reachable. Labels
# default to "unit"; a suite labelled "threads" also joins threaded_tests.
# FIRST names libraries linked ahead of everything else (the emulator).
function(qvoro_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LABELS;LIBS;FIRST" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${QVORO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_FIRST} qvoro_static qvoro_test_support
    GTest::gtest_main ${T_LIBS})
  if(T_FIRST)
    qvoro_link_first(${name} ${T_FIRST})
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if("threads" IN_LIST T_LABELS)
    add_dependencies(threaded_tests ${name})
  endif()
  # Labels go on after discovery: a list does not survive being passed
  # through gtest_discover_tests' PROPERTIES.
  gtest_discover_tests(${name} TEST_LIST ${name}_TESTS DISCOVERY_TIMEOUT 60)
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${labels_file}
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()
