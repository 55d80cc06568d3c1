# kez_module(<folder> [DEPS targets...]): one static library per src/<folder>, from every
# .cpp below it, so adding a source file never needs a CMake edit.
function(kez_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  if(srcs)
    add_library(kez_${name} STATIC ${srcs})
    target_include_directories(kez_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(kez_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(kez_${name} INTERFACE)
    target_include_directories(kez_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(kez_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# kez_program_test_command(<name> COMMAND...): a test that starts the built program, which always
# listens on the same port. It runs on a loopback of its own, with a temporary folder of its own
# (scripts/own-loopback.sh), so such tests run side by side; where no loopback of its own can be
# made they take turns on the port (tests/port_turns, which reads the list kept here).
function(kez_program_test_command name)
  add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/scripts/own-loopback.sh --temp ${ARGN})
  # These are the longest tests, mostly waiting on servers and retries: CTest starts them first,
  # also on a clean clone where it has no timings of an earlier run, so none starts last and sets
  # the end of the run while the short ones fill the other slots.
  set_tests_properties(${name} PROPERTIES COST 1000)
  set_property(GLOBAL APPEND PROPERTY KEZ_PROGRAM_TESTS ${name})
endfunction()

# kez_test_dir(<name> <dir> <label> [PROGRAM] [DEPS targets...]): one test program per
# tests/<dir> folder (every .cpp in it), registered with CTest as one test carrying <label>; with
# PROGRAM, a test that starts the built program (kez_program_test_command).
function(kez_test_dir name dir label)
  cmake_parse_arguments(ARG "PROGRAM" "TIMEOUT" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE KEZ_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KEZ_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(ARG_PROGRAM)
    kez_program_test_command(${name} $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  # An instrumented build (make tsan) runs the same tests several times slower.
  if(KEZ_TEST_TIMEOUT_SCALE GREATER 1)
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${KEZ_TEST_TIMEOUT_SCALE}")
  endif()
  set_tests_properties(${name} PROPERTIES LABELS ${label} TIMEOUT ${ARG_TIMEOUT})
endfunction()
