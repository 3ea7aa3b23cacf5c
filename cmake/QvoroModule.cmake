# One folder, one module: each room of the library is an OBJECT library that
# the shared library (and the static test library) assemble.
#
# Layers are enforced by what a module can see. Each module compiles against
# an include tree of its own under <build>/layers/<module>/: its own folder,
# whole, and the public internal headers (HEADERS) of the modules it declares
# in DEPS and of theirs in turn (a public header may include its own room's
# dependencies), as links into src/. An include of any other header of the
# library, a room above or a sibling's private header, fails to compile.

set(QVORO_WARNINGS -Wall -Wextra -Werror)
set(QVORO_LAYER_ROOT ${PROJECT_BINARY_DIR}/layers)

# qvoro_module(<name> FOLDER <folder under src> [SOURCES ...] [HEADERS ...]
#              [DEPS <modules>...] [LIBS <other libraries>...])
# Without SOURCES the module is headers only (an interface for the rooms
# that declare it). DEPS must be declared before their users.
function(qvoro_module name)
  cmake_parse_arguments(M "" "FOLDER" "SOURCES;HEADERS;DEPS;LIBS" ${ARGN})
  if(NOT M_FOLDER)
    message(FATAL_ERROR "qvoro_module(${name}): FOLDER is required")
  endif()
  set_property(GLOBAL PROPERTY QVORO_FOLDER_${name} ${M_FOLDER})
  set_property(GLOBAL PROPERTY QVORO_HEADERS_${name} ${M_HEADERS})
  # The modules whose headers this one sees: its DEPS and everything below them.
  set(closure "")
  foreach(dep ${M_DEPS})
    get_property(dep_folder GLOBAL PROPERTY QVORO_FOLDER_${dep})
    if(dep_folder)
      get_property(dep_closure GLOBAL PROPERTY QVORO_CLOSURE_${dep})
      list(APPEND closure ${dep} ${dep_closure})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES closure)
  set_property(GLOBAL PROPERTY QVORO_CLOSURE_${name} ${closure})
  foreach(h ${M_HEADERS})
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/src/${M_FOLDER}/${h})
      message(FATAL_ERROR "qvoro_module(${name}): no header src/${M_FOLDER}/${h}")
    endif()
  endforeach()
  if(NOT M_SOURCES)
    add_library(${name} INTERFACE)
    return()
  endif()

  set(tree ${QVORO_LAYER_ROOT}/${name})
  file(REMOVE_RECURSE ${tree})
  get_filename_component(parent ${tree}/${M_FOLDER} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${M_FOLDER} ${tree}/${M_FOLDER} SYMBOLIC)
  set(module_deps "")
  foreach(dep ${M_DEPS})
    get_property(dep_folder GLOBAL PROPERTY QVORO_FOLDER_${dep})
    if(NOT dep_folder)
      message(FATAL_ERROR "qvoro_module(${name}): ${dep} is not a module declared before it")
    endif()
    list(APPEND module_deps ${dep})
  endforeach()
  foreach(dep ${closure})
    get_property(dep_folder GLOBAL PROPERTY QVORO_FOLDER_${dep})
    get_property(dep_headers GLOBAL PROPERTY QVORO_HEADERS_${dep})
    foreach(h ${dep_headers})
      set(link ${tree}/${dep_folder}/${h})
      if(NOT EXISTS ${link}) # a module's own folder already holds its siblings' headers
        get_filename_component(dir ${link} DIRECTORY)
        file(MAKE_DIRECTORY ${dir})
        file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${dep_folder}/${h} ${link} SYMBOLIC)
      endif()
    endforeach()
  endforeach()

  add_library(${name} OBJECT ${M_SOURCES})
  target_include_directories(${name} PRIVATE ${tree})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/include)
  target_compile_options(${name} PRIVATE ${QVORO_WARNINGS})
  target_link_libraries(${name} PUBLIC ${module_deps} ${M_LIBS})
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
