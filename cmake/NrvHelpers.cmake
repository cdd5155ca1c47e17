# nrv_add_subdirectories(): add every direct child folder that has a CMakeLists.txt, in a
# fixed order given first, then the rest alphabetically. New subsystems need no edit here.
function(nrv_add_subdirectories)
  set(order ${ARGN})
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  set(done "")
  foreach(child IN LISTS order children)
    if(child IN_LIST done)
      continue()
    endif()
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
      list(APPEND done ${child})
    endif()
  endforeach()
endfunction()

# nrv_window_bench(target): a benchmark in the real window, run on demand only by
# `cmake --build <dir> --target <target>`: the folder's `run` script with the build directory.
function(nrv_window_bench target)
  if(NRV_BUILD_GUI)
    add_custom_target(${target}
      COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/run ${CMAKE_BINARY_DIR}
      DEPENDS norvane
      USES_TERMINAL)
  endif()
endfunction()

# nrv_test(NAME name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s])
# One GoogleTest executable registered as one CTest test, labelled for the suite runner
# (unit, integration, keyring, window, slow).
function(nrv_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "NRV_SOURCE_DIR=${CMAKE_SOURCE_DIR};NRV_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# --- Precompiled headers ---------------------------------------------------------------------
# The standard and third-party headers nearly every file parses (nlohmann json and Asio take
# about 2 s each per file, GoogleTest 1.5 s, GTK with WebKit 0.5 s) are compiled once per build
# instead. nrv_reuse_precompiled_headers(), called once every target exists, gives every C++
# target of the tree one of two shared precompiled headers: tests (anything that links
# GoogleTest itself) that of nrv_test_pch, the rest that of nrv_pch.
# A library or program added later gets it with no edit. A target may keep headers of its own
# (PRECOMPILE_HEADERS, as the shell does with GTK and WebKit) or none
# (DISABLE_PRECOMPILE_HEADERS, as the generated asset tables: data, no headers).
set(NRV_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <deque> <expected>
  <filesystem> <functional> <map> <memory> <mutex> <optional> <set> <span> <string>
  <string_view> <thread> <unordered_map> <utility> <variant> <vector>
  <nlohmann/json.hpp> <asio.hpp>)

# Whether `target` links a target whose name matches `pattern`, directly or through a library
# of ours that passes it on (a static library's private dependencies pass on no flags).
function(nrv_links target pattern out)
  set(seen "")
  set(todo ${target})
  set(found FALSE)
  while(todo)
    list(POP_FRONT todo t)
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    if(t MATCHES "${pattern}")
      set(found TRUE)
      break()
    endif()
    get_target_property(imported ${t} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(libs ${t} LINK_LIBRARIES)
    get_target_property(ilibs ${t} INTERFACE_LINK_LIBRARIES)
    foreach(l IN LISTS libs ilibs)
      if(l AND NOT l MATCHES "^\\$<LINK_ONLY:")
        list(APPEND todo ${l})
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(nrv_reuse_precompiled_headers dir)
  if(NOT TARGET nrv_pch)
    # Built with the flags of the files that use them: the tree's own (-pthread included) and,
    # for the tests, GoogleTest's define. A file whose flags differ still compiles (g++ then
    # reads the headers themselves, and says so: -Winvalid-pch).
    add_library(nrv_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
    target_link_libraries(nrv_pch PRIVATE nlohmann_json::nlohmann_json nrv_asio)
    target_precompile_headers(nrv_pch PRIVATE ${NRV_PCH_HEADERS})
    if(TARGET GTest::gtest)
      add_library(nrv_test_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
      target_link_libraries(nrv_test_pch PRIVATE nlohmann_json::nlohmann_json nrv_asio GTest::gtest)
      target_precompile_headers(nrv_test_pch PRIVATE ${NRV_PCH_HEADERS} <gtest/gtest.h>)
    endif()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    if(t STREQUAL "nrv_pch" OR t STREQUAL "nrv_test_pch")
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(own ${t} PRECOMPILE_HEADERS)
    get_target_property(reuse ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(disabled ${t} DISABLE_PRECOMPILE_HEADERS)
    if(own OR reuse OR disabled)
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
    if(NOT sources)
      continue()
    endif()
    # The headers hold Asio, whose compiled half is in nrv_core: a target without it (the
    # test fixtures) parses its own few headers.
    nrv_links(${t} "^nrv_core$" with_core)
    if(NOT with_core)
      continue()
    endif()
    # A test, or a test helper library, names GoogleTest itself; a benchmark that only links
    # such a helper includes none of it, and with its header in front would see two `testing`
    # namespaces (GoogleTest's and the fixtures') where it means ours.
    get_target_property(direct ${t} LINK_LIBRARIES)
    list(FILTER direct INCLUDE REGEX "^GTest::")
    if(direct AND TARGET nrv_test_pch)
      target_precompile_headers(${t} REUSE_FROM nrv_test_pch)
    else()
      target_precompile_headers(${t} REUSE_FROM nrv_pch)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d IN LISTS subdirs)
    nrv_reuse_precompiled_headers(${d})
  endforeach()
endfunction()
