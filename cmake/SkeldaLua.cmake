# Lua 5.1 with the four modules scripts find in their state: Debian's C build of the library and
# its lua-cjson and LuaBitOp archives, plus lua-cmsgpack and lua-struct, which
# scripts/fetch-lua-modules builds once into .deps/ (run here when the archives are missing).
set(SKELDA_LUA_MODULES_DIR
    ${PROJECT_SOURCE_DIR}/.deps/lua-modules-cmsgpack-0.4.0_git20230328.57b1f90-2-struct-0.3-1-r2)
if(NOT EXISTS ${SKELDA_LUA_MODULES_DIR}/liblua5.1-struct.a)
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/fetch-lua-modules RESULT_VARIABLE fetch_status)
  if(NOT fetch_status EQUAL 0)
    message(FATAL_ERROR "scripts/fetch-lua-modules failed (status ${fetch_status})")
  endif()
endif()
find_path(SKELDA_LUA51_INCLUDE lua.h PATHS /usr/include/lua5.1 NO_DEFAULT_PATH REQUIRED)
find_library(SKELDA_LUA51_LIB NAMES liblua5.1.a REQUIRED)
find_library(SKELDA_LUA51_CJSON NAMES liblua5.1-cjson.a REQUIRED)
find_library(SKELDA_LUA51_BITOP NAMES liblua5.1-bitop.a REQUIRED)
# cjson's buffers come from malloc: a copy of its archive calls the server's allocator for them
# instead (src/scripting/lua_cjson_buffers.cpp).
find_program(SKELDA_OBJCOPY objcopy REQUIRED)
set(SKELDA_LUA51_CJSON_METERED ${CMAKE_BINARY_DIR}/lua-cjson/liblua5.1-cjson-metered.a)
if(NOT EXISTS ${SKELDA_LUA51_CJSON_METERED} OR ${SKELDA_LUA51_CJSON} IS_NEWER_THAN ${SKELDA_LUA51_CJSON_METERED})
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/lua-cjson)
  execute_process(COMMAND ${SKELDA_OBJCOPY} --redefine-sym malloc=skelda_cjson_malloc
                    --redefine-sym realloc=skelda_cjson_realloc --redefine-sym free=skelda_cjson_free
                    ${SKELDA_LUA51_CJSON} ${SKELDA_LUA51_CJSON_METERED}
                  RESULT_VARIABLE _cjson_status)
  if(NOT _cjson_status EQUAL 0)
    message(FATAL_ERROR "objcopy could not rename the allocator of ${SKELDA_LUA51_CJSON}")
  endif()
endif()
add_library(skelda_lua51 INTERFACE)
target_include_directories(skelda_lua51 SYSTEM INTERFACE ${SKELDA_LUA51_INCLUDE})
target_link_libraries(skelda_lua51 INTERFACE
  ${SKELDA_LUA_MODULES_DIR}/liblua5.1-cmsgpack.a ${SKELDA_LUA_MODULES_DIR}/liblua5.1-struct.a
  ${SKELDA_LUA51_CJSON_METERED} ${SKELDA_LUA51_BITOP} ${SKELDA_LUA51_LIB} m dl)
