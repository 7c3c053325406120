# vx_library(NAME DIR [DRIVER] [LIBS ...]): a static library of every .cpp under
# DIR (recursively). DRIVER builds it as kernel-style code: no exceptions, no RTTI.
function(vx_library name dir)
  cmake_parse_arguments(A "DRIVER" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${VX_ROOT}/${dir}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
  else()
    add_library(${name} INTERFACE)
  endif()
  get_target_property(type ${name} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${name} INTERFACE ${VX_ROOT})
    if(A_LIBS)
      target_link_libraries(${name} INTERFACE ${A_LIBS})
    endif()
  else()
    target_include_directories(${name} PUBLIC ${VX_ROOT})
    if(A_DRIVER)
      target_compile_options(${name} PRIVATE -fno-exceptions -fno-rtti)
      add_dependencies(${name} vx_check_driver_includes)
    endif()
    if(A_LIBS)
      target_link_libraries(${name} PUBLIC ${A_LIBS})
    endif()
  endif()
endfunction()

# vx_test(NAME SOURCES ... LIBS ... [LABELS ...]): one GoogleTest executable,
# its tests registered with CTest. Label "concurrency" marks the tests that the
# thread-sanitizer build runs.
function(vx_test name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  # The thread-sanitizer build runs only the concurrency tests: the others are
  # defined (so that their CMake files stay valid) but neither built nor run.
  if(VX_SANITIZE STREQUAL "thread" AND NOT "concurrency" IN_LIST A_LABELS)
    add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${VX_ROOT})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT 300)
endfunction()
