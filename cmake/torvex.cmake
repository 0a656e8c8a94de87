# Helpers shared by the module CMakeLists files.

# The platform layer: the real SDK libraries on Windows, the stand-in elsewhere.
function(torvex_link_platform target)
  if(WIN32)
    target_link_libraries(${target} PUBLIC ${ARGN})
  else()
    target_link_libraries(${target} PUBLIC winshim)
  endif()
endfunction()

# torvex_add_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS l] [TIMEOUT s])
function(torvex_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} torvex_testkit GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}"
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# Precompiled headers: GoogleTest for the test programs, Boost.Asio/Beast for the
# networking libraries. Each set is compiled once per build (REUSE_FROM) by a
# small object library with the same flags as its users; GCC ignores a header
# that does not match a user's flags, so a mismatch costs time, never a wrong build.
option(TORVEX_PCH "Precompile the GoogleTest and Boost.Asio headers" ON)

function(torvex_pch_donor name pie)
  cmake_parse_arguments(P "" "" "HEADERS;LIBS" ${ARGN})
  set(source ${CMAKE_BINARY_DIR}/pch/${name}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// The precompiled headers of ${name}.\n")
  add_library(${name} OBJECT ${source})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  target_precompile_headers(${name} PRIVATE ${P_HEADERS})
  if(pie)
    # Built like the programs that reuse it: -fPIE, not a library's -fPIC.
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${name} PRIVATE -fPIE)
  endif()
endfunction()

# Every executable under dir (and its subdirectories) that links GoogleTest
# reuses the test headers, the ones added later included.
function(torvex_use_test_pch dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    get_target_property(libs ${t} LINK_LIBRARIES)
    get_target_property(own ${t} PRECOMPILE_HEADERS)
    get_target_property(reused ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    if(NOT libs OR own OR reused)
      continue()
    endif()
    set(gtest OFF)
    set(foreign OFF)
    foreach(lib IN LISTS libs)
      if(lib MATCHES "^GTest::")
        set(gtest ON)
      elseif(lib MATCHES "^PkgConfig::")
        # pkg-config flags (-pthread) define macros the header was not built with.
        set(foreign ON)
      endif()
    endforeach()
    if(gtest AND NOT foreign AND type STREQUAL "EXECUTABLE")
      target_precompile_headers(${t} REUSE_FROM torvex_test_pch)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    torvex_use_test_pch(${sub})
  endforeach()
endfunction()

# The Boost.Asio/Beast headers most networking sources include.
set(torvex_asio_headers <utility> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/redirect_error.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/ip/tcp.hpp> <boost/beast/core/flat_buffer.hpp>
  <boost/beast/core/tcp_stream.hpp> <boost/beast/http.hpp>)

function(torvex_use_asio_pch)
  if(TORVEX_PCH)
    foreach(t IN LISTS ARGN)
      target_precompile_headers(${t} REUSE_FROM torvex_asio_pch)
    endforeach()
  endif()
endfunction()
