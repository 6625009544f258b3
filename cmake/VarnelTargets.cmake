# One library per module folder, and its test program.
#
# A module folder below src/ holds a CMakeLists.txt with one call:
#
#   varnel_library([DEPS <targets>...] [PRIVATE_DEPS <targets>...]
#                  [PROGRAM <name>]
#                  [TEST_DEPS <targets>...] [TEST_FIXTURES <fixture>]
#                  [TEST_PROGRAMS <programs>...] [TEST_OPTIMISED])
#
# The library is named after the folder (src/util/rest -> varnel_util_rest)
# and takes every .cc below the folder, except those in subfolders that are
# modules of their own (they have a CMakeLists.txt) and the program entry
# point main.cc. DEPS are the libraries that its public headers include:
# whoever links the library gets them too. PRIVATE_DEPS are the ones only
# its sources use (a header-only library has none); they are still linked
# into the programs that link the library.
#
# PROGRAM builds main.cc of the folder into a program of that name, linked
# with the library, in <build>/src.
#
# When the mirrored folder below tests/ holds .cc files (again without the
# subfolders that are modules of their own), a GoogleTest program named
# after the folder (util_rest_test) is built from them, linked with the
# library, the shared test library varnel_testing and TEST_DEPS, and every
# test in it is registered with CTest (see varnel_test for TEST_FIXTURES and
# TEST_PROGRAMS). TEST_OPTIMISED marks a test program with tests that only
# an optimised build can run (they skip themselves under the sanitizers).

set(VARNEL_TEST_ENVIRONMENT "TZ=CET-1CEST,M3.5.0,M10.5.0/3")

# The folder of the current CMakeLists.txt relative to src/, e.g. "util/rest".
function(varnel_module_path out)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set(${out} ${rel} PARENT_SCOPE)
endfunction()

# Every .cc below root/rel, without the subfolders that are modules of
# their own (a CMakeLists.txt in the same place below src/).
function(varnel_module_sources out root rel)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${root}/${rel}/*.cc)
  file(GLOB_RECURSE modules CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${rel}/*/CMakeLists.txt)
  foreach(module IN LISTS modules)
    get_filename_component(dir ${module} DIRECTORY)
    file(RELATIVE_PATH sub ${PROJECT_SOURCE_DIR}/src ${dir})
    list(FILTER found EXCLUDE REGEX "^${root}/${sub}/")
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(varnel_library)
  cmake_parse_arguments(ARG "TEST_OPTIMISED" "PROGRAM" "DEPS;PRIVATE_DEPS;TEST_DEPS;TEST_FIXTURES;TEST_PROGRAMS" ${ARGN})
  varnel_module_path(rel)
  string(REGEX REPLACE "[/-]" "_" stem ${rel})
  set(name varnel_${stem})

  varnel_module_sources(sources ${PROJECT_SOURCE_DIR}/src ${rel})
  list(FILTER sources EXCLUDE REGEX "^${PROJECT_SOURCE_DIR}/src/${rel}/main\\.cc$")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    if(ARG_PRIVATE_DEPS)
      message(FATAL_ERROR "${name} has no sources of its own: its dependencies are all DEPS")
    endif()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()

  if(ARG_PROGRAM)
    add_executable(${ARG_PROGRAM} main.cc)
    target_link_libraries(${ARG_PROGRAM} PRIVATE ${name})
    # All programs side by side in <build>/src.
    set_target_properties(${ARG_PROGRAM} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/src)
  endif()

  if(VARNEL_TESTS)
    varnel_module_sources(tests ${PROJECT_SOURCE_DIR}/tests ${rel})
    if(tests)
      set(optimised)
      if(ARG_TEST_OPTIMISED)
        set(optimised OPTIMISED)
      endif()
      varnel_test(${stem}_test SOURCES ${tests} DEPS ${name} ${ARG_TEST_DEPS}
        FIXTURES ${ARG_TEST_FIXTURES} PROGRAMS ${ARG_TEST_PROGRAMS} ${optimised})
    endif()
  endif()
endfunction()

# Test programs compile a few test files at a time as one unit, so the
# test framework's headers are read once per batch instead of once per
# file (about a fifth less compile time for the tests). The files of one
# batch share one translation unit: helpers in unnamed namespaces must not
# clash across the test files of a module, and no test file opens a
# namespace with "using namespace" outside its own namespaces.
function(varnel_unity_build target)
  if(VARNEL_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 4)
  endif()
endfunction()

# In the sanitizer build the test programs' own sources (test files and the
# test library) compile at -O0: the code under test keeps -O1, and these
# sources, most of the build's time, compile about a fifth faster.
function(varnel_test_code_options target)
  if(VARNEL_SANITIZE AND NOT VARNEL_FUZZ)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O0>)
  endif()
endfunction()

# varnel_test(<name> SOURCES <files>... DEPS <targets>... [FIXTURES <names>...]
#             [PROGRAMS <programs>...] [OPTIMISED]):
# a GoogleTest program; CTest runs each of its tests as a process of its
# own, after the setup of the named CTest fixtures (such as
# "certificates", the shared test certificates of testing/certificates.h).
# Each of PROGRAMS is built first, and its path is the macro
# <PROGRAM>_PATH ("KELMAR_PATH").
#
# Its tests carry CTest labels that say which build runs them (see
# VARNEL_TEST_SCOPE): "programs" when it runs built programs (PROGRAMS
# given), "optimised" when OPTIMISED is given, "units" otherwise. A test
# program that the scope leaves out is not built at all.
function(varnel_test name)
  cmake_parse_arguments(ARG "OPTIMISED" "" "SOURCES;DEPS;FIXTURES;PROGRAMS" ${ARGN})
  if(ARG_PROGRAMS)
    set(label programs)
  elseif(ARG_OPTIMISED)
    set(label optimised)
  else()
    set(label units)
  endif()
  if((VARNEL_TEST_SCOPE STREQUAL "units" AND label STREQUAL "programs") OR
     (VARNEL_TEST_SCOPE STREQUAL "programs" AND label STREQUAL "units"))
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  varnel_unity_build(${name})
  varnel_test_code_options(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} varnel_testing GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    VARNEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VARNEL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  foreach(program IN LISTS ARG_PROGRAMS)
    string(TOUPPER ${program} macro)
    add_dependencies(${name} ${program})
    target_compile_definitions(${name} PRIVATE ${macro}_PATH="$<TARGET_FILE:${program}>")
  endforeach()
  set(properties ENVIRONMENT "${VARNEL_TEST_ENVIRONMENT}" TIMEOUT 300 LABELS ${label})
  if(ARG_FIXTURES)
    list(APPEND properties FIXTURES_REQUIRED "${ARG_FIXTURES}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${properties})
endfunction()
