# qvoro view's page files: ours and three.js (Debian libjs-three). They go
# to share/qvoro/view beside the tool's bin/ folder, in the build tree as
# when installed, where the tool looks for them.
set(QVORO_THREE_DIR /usr/share/javascript/three CACHE PATH "three.js (Debian libjs-three)")
set(_three_files build/three.module.js examples/jsm/controls/OrbitControls.js)
foreach(f ${_three_files})
  if(NOT EXISTS ${QVORO_THREE_DIR}/${f})
    message(FATAL_ERROR "three.js file ${QVORO_THREE_DIR}/${f} is missing (apt-get install libjs-three)")
  endif()
endforeach()

set(QVORO_VIEW_ASSETS ${CMAKE_BINARY_DIR}/share/qvoro/view CACHE INTERNAL "")
set(_view_src ${CMAKE_CURRENT_SOURCE_DIR}/qvoro/view)
set(_view_out)
foreach(f index.html viewer.js viewer.css)
  configure_file(${_view_src}/${f} ${QVORO_VIEW_ASSETS}/${f} COPYONLY)
  install(FILES ${_view_src}/${f} DESTINATION ${CMAKE_INSTALL_DATADIR}/qvoro/view)
endforeach()
foreach(f ${_three_files})
  configure_file(${QVORO_THREE_DIR}/${f} ${QVORO_VIEW_ASSETS}/three/${f} COPYONLY)
  get_filename_component(_dir ${f} DIRECTORY)
  install(FILES ${QVORO_THREE_DIR}/${f} DESTINATION ${CMAKE_INSTALL_DATADIR}/qvoro/view/three/${_dir})
endforeach()
