# Helpers shared by every subsystem folder.

include(CheckCXXCompilerFlag)
# GCC makes some inline statics process-unique (STB_GNU_UNIQUE) symbols, and a
# library holding one is never unloaded; clang makes no such symbols and has
# no switch for them.
check_cxx_compiler_flag(-fno-gnu-unique KOVRA_HAVE_NO_GNU_UNIQUE)
function(kovra_no_unique_symbols name)
  if(KOVRA_HAVE_NO_GNU_UNIQUE)
    target_compile_options(${name} PRIVATE -fno-gnu-unique)
  endif()
endfunction()

# kovra_install_in_bin(target): installs a program or library into BIN. It is
# built with the RUNPATH it is installed with ("$ORIGIN": it lies in the build's
# bin folder beside libkovplatform.so as it lies in BIN), so the install step
# has nothing to rewrite. Otherwise CMake pads the build's RUNPATH with empty
# entries to rewrite it in place, and the loader takes an empty entry for the
# current folder: a program started in a folder holding a libc.so.6 would load it.
function(kovra_install_in_bin name)
  install(TARGETS ${name} RUNTIME DESTINATION BIN LIBRARY DESTINATION BIN)
  set_target_properties(${name} PROPERTIES BUILD_WITH_INSTALL_RPATH ON)
endfunction()

# kovra_program(name SOURCES...): a deliverable program, installed into BIN.
function(kovra_program name)
  add_executable(${name} ${ARGN})
  kovra_install_in_bin(${name})
endfunction()

# Test sources are most of the build, and each of them parses GoogleTest and
# the standard headers again. With KOVRA_UNITY_TESTS (on by default) a test
# program compiles its sources in batches of KOVRA_UNITY_BATCH_SIZE, one
# translation unit each, in the order of their names. Names at file scope of
# the files of one batch must therefore not clash (helpers in unnamed
# namespaces included): rename them, or keep a file out of the batches with
#   set_source_files_properties(tests/x_test.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# in its folder's CMakeLists.txt. -DKOVRA_UNITY_TESTS=OFF compiles every file
# on its own, as the system's sources always are.
option(KOVRA_UNITY_TESTS "Compile each test program's sources in batches" ON)
set(KOVRA_UNITY_BATCH_SIZE 8 CACHE STRING "Test sources in one batch")
function(kovra_compile_in_batches name)
  if(KOVRA_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES
      UNITY_BUILD ON
      UNITY_BUILD_MODE BATCH
      UNITY_BUILD_BATCH_SIZE ${KOVRA_UNITY_BATCH_SIZE})
    # A fixture in an unnamed namespace is right in a source file; GCC
    # warns of it only because the batch includes the file.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# kovra_tests(name DIR): one GoogleTest program from every *.cpp in DIR,
# each test case registered with CTest on its own so that ctest -j runs
# them in parallel, after the build's machine template is made
# (tests/support/machine_template.h). Extra arguments after LIBS are linked.
# ALONE takes gtest filter patterns ("Suite.*:Other.Case") of tests that must
# not share the machine with any other test (they measure real time against
# a bound that a busy machine would miss); ctest runs them one at a time.
# A test may take 15 minutes before ctest ends it: the heavy cooperation
# tests (dozens of processes) need minutes when the machine is crowded, and
# a real hang is found by the tests' own bounds long before.
function(kovra_tests name dir)
  cmake_parse_arguments(ARG "" "ALONE" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE kovtestsupport GTest::gtest_main GTest::gmock ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  kovra_compile_in_batches(${name})
  set(shared_properties TIMEOUT 900 FIXTURES_REQUIRED kovra_machine_template)
  if(ARG_ALONE)
    gtest_discover_tests(${name} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60 TEST_FILTER "-${ARG_ALONE}"
      PROPERTIES ${shared_properties})
    gtest_discover_tests(${name} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60 TEST_FILTER "${ARG_ALONE}"
      TEST_LIST ${name}_ALONE_TESTS PROPERTIES ${shared_properties} RUN_SERIAL TRUE)
  else()
    gtest_discover_tests(${name} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60 PROPERTIES ${shared_properties})
  endif()
endfunction()

# kovra_long_tests(program SECONDS n TESTS name...): these tests of a test
# program take about n seconds each on a loaded two-core machine (whole
# installed machines, many processes, real-time bounds); a name is a
# GoogleTest suite ("StateMachineTest", every test of it, of each
# instantiation) or one test ("Suite.Case"). ctest starts the costliest tests
# first; without this it knows their cost only from an earlier run in the
# same build folder, so on a fresh checkout they would start last and end
# long after the rest. A measured cost is kept in
# Testing/Temporary/CTestCostData.txt; this one wins over it.
function(kovra_long_tests name)
  cmake_parse_arguments(ARG "" "SECONDS" "TESTS" ${ARGN})
  if(NOT TARGET ${name})
    return()
  endif()
  list(JOIN ARG_TESTS "|" names)
  # Runs when ctest reads the folder's tests, after the program's discovered
  # tests (their names are in ${name}_TESTS and ${name}_ALONE_TESTS) have
  # been added.
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_costs_${ARG_SECONDS}.cmake")
  file(CONFIGURE OUTPUT ${script} @ONLY CONTENT [=[
foreach(test IN LISTS @name@_TESTS @name@_ALONE_TESTS)
  if(test MATCHES "^([^/]+/)?(@names@)([./]|$)")
    set_tests_properties("${test}" PROPERTIES COST @ARG_SECONDS@)
  endif()
endforeach()
]=])
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# kovra_test_helpers(DIR LIBS...): one small program per *.cpp in DIR, for
# tests that need real processes. They live beside the test programs and find
# libkovplatform.so relative to themselves: in the build's bin folder, or
# beside them where a test copies one into a machine's BIN.
function(kovra_test_helpers dir)
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(src ${sources})
    get_filename_component(stem ${src} NAME_WE)
    add_executable(${stem} ${src})
    target_link_libraries(${stem} PRIVATE kovtestsupport ${ARGN})
    set_target_properties(${stem} PROPERTIES
      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/helpers
      BUILD_RPATH "$ORIGIN")
  endforeach()
endfunction()

# Modules are shared libraries "<name>.so" (no "lib" prefix) that the
# component runtime loads and unloads. Only their entry points are visible,
# and the compiler makes no process-unique globals (those would keep a module
# loaded for ever and share state between modules).
function(kovra_module_library name)
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    SUFFIX ".so"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  kovra_no_unique_symbols(${name})
  target_link_libraries(${name} PRIVATE kovplatform)
endfunction()

# kovra_module(name SOURCES...): a module, installed into BIN.
function(kovra_module name)
  kovra_module_library(${name} ${ARGN})
  kovra_install_in_bin(${name})
endfunction()

# kovra_ui_companion(module SOURCES...): the dialogs of a module, in
# "<module>_ui.so" beside it, loaded only by processes with a user interface
# and never unloaded (platform/ui_companion.h). It links libkovui.
function(kovra_ui_companion module)
  kovra_module_library(${module}_ui ${ARGN})
  target_link_libraries(${module}_ui PRIVATE kovui)
  kovra_install_in_bin(${module}_ui)
endfunction()

# kovra_test_module(name SOURCES...): a module for tests only, kept out of
# BIN in the build's tests/modules folder.
# A test machine links it into its BIN, where libkovplatform.so lies beside it.
function(kovra_test_module name)
  kovra_module_library(${name} ${ARGN})
  set_target_properties(${name} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/modules
    BUILD_RPATH "$ORIGIN")
endfunction()

# kovra_data_files(DESTINATION FOLDER FILES...): data files that belong below
# the installation root (pictures and icons of the web root, the alarm site's
# fixed pictures). The install step puts them there, and the build keeps the
# one list of them (data_files.list in the build folder, "FOLDER<TAB>SOURCE"
# lines) from which a test machine installs them when a test asks
# (TestMachine::install_data_files).
function(kovra_data_files)
  cmake_parse_arguments(ARG "" "DESTINATION" "FILES" ${ARGN})
  install(FILES ${ARG_FILES} DESTINATION ${ARG_DESTINATION})
  get_property(started GLOBAL PROPERTY KOVRA_DATA_FILES_STARTED)
  if(NOT started)
    set_property(GLOBAL PROPERTY KOVRA_DATA_FILES_STARTED TRUE)
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL kovra_write_data_file_list)
  endif()
  foreach(file ${ARG_FILES})
    set_property(GLOBAL APPEND PROPERTY KOVRA_DATA_FILES "${ARG_DESTINATION}\t${file}")
  endforeach()
endfunction()

function(kovra_write_data_file_list)
  get_property(listed GLOBAL PROPERTY KOVRA_DATA_FILES)
  list(JOIN listed "\n" text)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/data_files.list CONTENT "${text}\n")
endfunction()
