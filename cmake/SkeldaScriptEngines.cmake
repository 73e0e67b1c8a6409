# The bundled script engines that Debian does not package (Luau, Wren, quickjs-ng) come from the
# project's Rust crate in third_party/skelda-script-engines. Cargo builds them once per state of
# the crate into .deps/ at the repository root, so the release, sanitizer and fuzz trees share one
# compiled copy; this module then imports the static library and the engines' public headers as
# the target skelda_script_engines.
#
# quickjs-ng 0.15.1 has one memory fault that scripts reach: Array.prototype.push on a fast array
# whose length was set past its last element writes after the holes and counts them as elements,
# so uninitialized slots are read and freed later. Cargo builds a copy of the crate here whose
# quickjs-ng source has the one-line guard of later releases (the push takes the slow path
# unless the length equals the element count); the repository's crate and lock file stay as
# they are.
#
# Luau exports the same C names as the Lua 5.1 library (lua_*, luaL_*, and global data such as
# luaO_nilobject_), and both live in one program. Every defined symbol of the crate's library
# that starts with "lua" is therefore renamed with the prefix "skluau_", and the generated header
# luau_symbols.h maps the names of Luau's headers onto the renamed symbols. Include it before any
# Luau header.

set(_skelda_crate ${PROJECT_SOURCE_DIR}/third_party/skelda-script-engines)
set(_skelda_deps ${PROJECT_SOURCE_DIR}/.deps)
set(_skelda_key_text "skluau_-v1")
foreach(f Cargo.toml Cargo.lock build.rs src/lib.rs)
  file(SHA256 ${_skelda_crate}/${f} _h)
  string(APPEND _skelda_key_text ";${f}=${_h}")
endforeach()
file(SHA256 ${CMAKE_CURRENT_LIST_FILE} _h)
string(APPEND _skelda_key_text ";module=${_h}")
string(SHA256 _skelda_key "${_skelda_key_text}")
string(SUBSTRING ${_skelda_key} 0 16 _skelda_key)
set(SKELDA_SCRIPT_ENGINES_DIR ${_skelda_deps}/script-engines-${_skelda_key})
set(_skelda_lib ${SKELDA_SCRIPT_ENGINES_DIR}/lib/libskelda_script_engines.a)

function(_skelda_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "script engines: '${cmd}' failed (${rc}):\n${out}\n${err}")
  endif()
  set(_skelda_out "${out}" PARENT_SCOPE)
endfunction()

file(MAKE_DIRECTORY ${_skelda_deps})
# Build trees configured at the same time wait for one another instead of building twice.
file(LOCK ${_skelda_deps}/script-engines.lock GUARD FILE TIMEOUT 3600)
if(NOT EXISTS ${SKELDA_SCRIPT_ENGINES_DIR}/complete)
  find_program(SKELDA_CARGO cargo HINTS $ENV{HOME}/.cargo/bin /root/.cargo/bin)
  if(NOT SKELDA_CARGO)
    message(FATAL_ERROR "script engines: cargo not found (scripts/install-deps installs it)")
  endif()
  find_program(SKELDA_NM nm REQUIRED)
  find_program(SKELDA_OBJCOPY objcopy REQUIRED)
  message(STATUS "script engines: building the Rust crate into ${SKELDA_SCRIPT_ENGINES_DIR}")
  file(REMOVE_RECURSE ${SKELDA_SCRIPT_ENGINES_DIR})
  set(_target_dir ${_skelda_deps}/cargo-target)
  _skelda_run(${SKELDA_CARGO} fetch --locked --manifest-path ${_skelda_crate}/Cargo.toml)
  _skelda_run(${SKELDA_CARGO} metadata --format-version 1 --locked
    --manifest-path ${_skelda_crate}/Cargo.toml)
  # The engines' public headers, from the sources cargo fetched; quickjs-ng's source is mended
  # below.
  string(JSON _count LENGTH "${_skelda_out}" packages)
  math(EXPR _last "${_count} - 1")
  set(_quickjs_root "")
  foreach(i RANGE ${_last})
    string(JSON _name GET "${_skelda_out}" packages ${i} name)
    string(JSON _manifest GET "${_skelda_out}" packages ${i} manifest_path)
    get_filename_component(_root ${_manifest} DIRECTORY)
    set(_inc ${SKELDA_SCRIPT_ENGINES_DIR}/include)
    if(_name STREQUAL "luau0-src")
      file(GLOB _h ${_root}/luau/VM/include/*.h ${_root}/luau/Compiler/include/*.h)
      file(COPY ${_h} DESTINATION ${_inc}/luau)
    elseif(_name STREQUAL "ruwren-sys")
      file(COPY ${_root}/include/wren.h DESTINATION ${_inc}/wren)
      # The VM's own headers, for the one C unit that holds its collector during compiles.
      file(GLOB _h ${_root}/src/*.h ${_root}/optional/*.h)
      file(COPY ${_h} DESTINATION ${_inc}/wren-internal)
    elseif(_name STREQUAL "libquickjs-ng-sys")
      file(COPY ${_root}/embed/quickjs/quickjs.h DESTINATION ${_inc}/quickjs)
      set(_quickjs_root ${_root})
    endif()
  endforeach()
  foreach(h luau/lua.h luau/luacode.h wren/wren.h wren-internal/wren_vm.h quickjs/quickjs.h)
    if(NOT EXISTS ${SKELDA_SCRIPT_ENGINES_DIR}/include/${h})
      message(FATAL_ERROR "script engines: header ${h} not found in the crate sources")
    endif()
  endforeach()

  # The mended quickjs-ng and a copy of the crate that builds against it (see the top of this file).
  set(_work ${SKELDA_SCRIPT_ENGINES_DIR}/src)
  file(MAKE_DIRECTORY ${_work}/crate)
  file(COPY ${_quickjs_root}/ DESTINATION ${_work}/libquickjs-ng-sys)
  set(_quickjs_c ${_work}/libquickjs-ng-sys/embed/quickjs/quickjs.c)
  file(READ ${_quickjs_c} _source)
  set(_unguarded "                if (likely(new_len >= array_len && new_len <= (uint32_t)INT32_MAX)) {")
  set(_guarded "                if (likely(array_len == p->u.array.count &&\n                           new_len >= array_len && new_len <= (uint32_t)INT32_MAX)) {")
  string(FIND "${_source}" "${_unguarded}" _at)
  if(_at EQUAL -1)
    message(FATAL_ERROR "script engines: the fast push of quickjs-ng is not where it was expected")
  endif()
  string(REPLACE "${_unguarded}" "${_guarded}" _source "${_source}")
  file(WRITE ${_quickjs_c} "${_source}")
  file(COPY ${_skelda_crate}/Cargo.toml ${_skelda_crate}/Cargo.lock ${_skelda_crate}/build.rs
       ${_skelda_crate}/src DESTINATION ${_work}/crate)
  file(APPEND ${_work}/crate/Cargo.toml
       "\n[patch.crates-io]\nlibquickjs-ng-sys = { path = \"../libquickjs-ng-sys\" }\n")
  _skelda_run(${CMAKE_COMMAND} -E env CARGO_TARGET_DIR=${_target_dir}
    ${SKELDA_CARGO} build --release --offline --manifest-path ${_work}/crate/Cargo.toml)

  # Rename Luau's C symbols (see the top of this file).
  file(MAKE_DIRECTORY ${SKELDA_SCRIPT_ENGINES_DIR}/lib)
  set(_raw ${_target_dir}/release/libskelda_script_engines.a)
  _skelda_run(${SKELDA_NM} -g --defined-only --format=posix ${_raw})
  string(REPLACE "\n" ";" _lines "${_skelda_out}")
  set(_names "")
  foreach(line ${_lines})
    if(line MATCHES "^(lua[A-Za-z0-9_]*) [A-Za-z] ")
      list(APPEND _names ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _names)
  list(SORT _names)
  set(_map "")
  # The library was built with C linkage for its API; the headers default to C++ linkage.
  set(_defines "#pragma once\n// Generated: Luau's C names, renamed in the linked library.\n")
  string(APPEND _defines "#define LUA_API extern \"C\"\n#define LUACODE_API extern \"C\"\n")
  # The pseudo-indices of lua.h derive from the stack bound; it must equal the one build.rs sets.
  string(APPEND _defines "#define LUAI_MAXCSTACK 8000\n")
  foreach(n ${_names})
    string(APPEND _map "${n} skluau_${n}\n")
    string(APPEND _defines "#define ${n} skluau_${n}\n")
  endforeach()
  file(WRITE ${SKELDA_SCRIPT_ENGINES_DIR}/redefine-syms.txt "${_map}")
  file(WRITE ${SKELDA_SCRIPT_ENGINES_DIR}/include/luau_symbols.h "${_defines}")
  _skelda_run(${SKELDA_OBJCOPY} --redefine-syms=${SKELDA_SCRIPT_ENGINES_DIR}/redefine-syms.txt
    ${_raw} ${_skelda_lib})
  file(WRITE ${SKELDA_SCRIPT_ENGINES_DIR}/complete "${_skelda_key_text}\n")
endif()
file(LOCK ${_skelda_deps}/script-engines.lock RELEASE)

add_library(skelda_script_engines STATIC IMPORTED GLOBAL)
set_target_properties(skelda_script_engines PROPERTIES
  IMPORTED_LOCATION ${_skelda_lib}
  INTERFACE_INCLUDE_DIRECTORIES ${SKELDA_SCRIPT_ENGINES_DIR}/include
  # Luau is C++ (its errors are C++ exceptions): a program linking it is linked by the C++ driver,
  # which brings the standard library itself, so -static-libstdc++ holds (a "stdc++" entry here
  # would put the shared one back). The carrier's Rust runtime needs libdl and libm.
  IMPORTED_LINK_INTERFACE_LANGUAGES CXX
  INTERFACE_LINK_LIBRARIES "Threads::Threads;dl;m")
