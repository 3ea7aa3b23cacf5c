# qvoro_emulator_test(<name> SOURCES ... [LABELS ...] [LIBS ...])
# A test that runs against the camera emulator instead of the system libusb:
# like qvoro_test, with the emulator (libusb-1.0.so.0 in build/sim/lib)
# linked ahead of everything: the linker takes the first library of a soname
# and ignores the system libusb behind it, and the executable's run path
# names the emulator's directory, which the loader searches before the
# system directories. So the library's unchanged USB transport talks to
# emulated cameras. Labels
# default to "emulator"; "threads" also joins threaded_tests. The control
# interface qvoro_sim.h comes with the emulator target.
function(qvoro_emulator_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LABELS;LIBS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS emulator)
  endif()
  qvoro_test(${name} SOURCES ${T_SOURCES} LABELS ${T_LABELS} LIBS ${T_LIBS} FIRST qvoro_sim)
endfunction()
