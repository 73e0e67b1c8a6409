# Jim Tcl and MicroPython: built once from Debian's source packages into .deps/ by their scripts
# (scripts/build-jimtcl, scripts/build-micropython), shared by every build tree. Each becomes an
# imported static library; a rebuild happens only when a version, a checksum or a recipe changes.
set(_deps_inputs
  ${PROJECT_SOURCE_DIR}/scripts/debian-sources.txt
  ${PROJECT_SOURCE_DIR}/scripts/fetch-debian-source
  ${PROJECT_SOURCE_DIR}/scripts/build-jimtcl
  ${PROJECT_SOURCE_DIR}/scripts/build-micropython
  ${PROJECT_SOURCE_DIR}/third_party/jimtcl-eval-nesting.patch
  ${PROJECT_SOURCE_DIR}/src/scripting/upython_mpconfigport.h
  ${PROJECT_SOURCE_DIR}/src/scripting/upython_port.c
  ${PROJECT_SOURCE_DIR}/src/scripting/upython_port.h)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_deps_inputs})

execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-jimtcl
  OUTPUT_VARIABLE _jim_prefix OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _jim_status
  ERROR_VARIABLE _jim_errors)
if(NOT _jim_status EQUAL 0)
  message(FATAL_ERROR "scripts/build-jimtcl failed:\n${_jim_errors}")
endif()
add_library(skelda_jim STATIC IMPORTED GLOBAL)
set_target_properties(skelda_jim PROPERTIES
  IMPORTED_LOCATION ${_jim_prefix}/lib/libjim.a
  INTERFACE_INCLUDE_DIRECTORIES ${_jim_prefix}/include
  INTERFACE_LINK_LIBRARIES m)

execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-micropython
  OUTPUT_VARIABLE _upy_prefix OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _upy_status
  ERROR_VARIABLE _upy_errors)
if(NOT _upy_status EQUAL 0)
  message(FATAL_ERROR "scripts/build-micropython failed:\n${_upy_errors}")
endif()
add_library(skelda_micropython STATIC IMPORTED GLOBAL)
set_target_properties(skelda_micropython PROPERTIES
  IMPORTED_LOCATION ${_upy_prefix}/lib/libmicropython.a
  INTERFACE_INCLUDE_DIRECTORIES "${_upy_prefix}/include;${_upy_prefix}/include/port"
  INTERFACE_LINK_LIBRARIES m)
