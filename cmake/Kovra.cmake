# Helpers shared by every subsystem folder.

# kovra_program(name SOURCES...): a deliverable program, installed into BIN.
function(kovra_program name)
  add_executable(${name} ${ARGN})
  install(TARGETS ${name} RUNTIME DESTINATION BIN)
endfunction()

# kovra_tests(name DIR): one GoogleTest program from every *.cpp in DIR,
# each test case registered with CTest on its own so that ctest -j runs
# them in parallel. Extra arguments after LIBS are linked.
function(kovra_tests name dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE kovtestsupport GTest::gtest_main GTest::gmock ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# kovra_test_helpers(DIR LIBS...): one small program per *.cpp in DIR, for
# tests that need real processes. They live beside the test programs.
function(kovra_test_helpers dir)
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(src ${sources})
    get_filename_component(stem ${src} NAME_WE)
    add_executable(${stem} ${src})
    target_link_libraries(${stem} PRIVATE kovtestsupport ${ARGN})
    set_target_properties(${stem} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/helpers)
  endforeach()
endfunction()
