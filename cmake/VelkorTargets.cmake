# One static library per top-level folder, built from every .cpp below it except tests,
# test tools (`testing/`), fuzz targets and benchmarks; one GoogleTest binary per `tests/` folder.
# Test tools such as the fault-injecting store form their own library, `velkor_testing`, which
# only test binaries link.

set(VELKOR_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
if(VELKOR_SANITIZE OR VELKOR_FUZZ)
  # Instrumented optimised builds make GCC's flow warnings report false positives; the plain
  # build keeps every warning an error.
  list(REMOVE_ITEM VELKOR_WARNINGS -Werror)
endif()

function(velkor_library name dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/(tests|testing|fuzz|bench)/")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${VELKOR_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

# Every folder named `tests` below `dir` becomes one test binary named after its module path
# (platform/text/tests -> platform_text_test), linked against `lib`. With VELKOR_UNITY_TESTS (the
# default) its sources are compiled in unity batches of up to eight files: each batch parses the
# shared headers and instantiates GoogleTest's and our templates once instead of once per file,
# which more than halves the tests' compile time. So the test files of one folder share a
# translation unit: their file-local helpers (anonymous namespace) need distinct names.
function(velkor_tests lib dir)
  if(VELKOR_FUZZ OR NOT VELKOR_TESTS)
    return()  # a fuzz build makes only the fuzz targets; VELKOR_TESTS=OFF none
  endif()
  file(GLOB_RECURSE all_test_srcs CONFIGURE_DEPENDS ${dir}/*/*/tests/*.cpp ${dir}/*/tests/*.cpp ${dir}/tests/*.cpp)
  set(test_dirs "")
  foreach(src ${all_test_srcs})
    get_filename_component(d ${src} DIRECTORY)
    list(APPEND test_dirs ${d})
  endforeach()
  list(REMOVE_DUPLICATES test_dirs)
  foreach(d ${test_dirs})
    file(GLOB srcs CONFIGURE_DEPENDS ${d}/*.cpp)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${d})
    string(REGEX REPLACE "/tests$" "" rel ${rel})
    string(REPLACE "/" "_" tname ${rel})
    set(tname ${tname}_test)
    add_executable(${tname} ${srcs})
    if(VELKOR_UNITY_TESTS)
      set_target_properties(${tname} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    endif()
    target_compile_options(${tname} PRIVATE ${VELKOR_WARNINGS})
    target_link_libraries(${tname} PRIVATE ${lib} velkor_testing GTest::gtest GTest::gmock GTest::gtest_main)
    add_test(NAME ${tname} COMMAND ${tname})
    set_tests_properties(${tname} PROPERTIES
      ENVIRONMENT "VELKOR_SOURCE_DIR=${CMAKE_SOURCE_DIR};VELKOR_BUILD_DIR=${CMAKE_BINARY_DIR}"
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  endforeach()
endfunction()

# Every `fuzz/<target>.cpp` below `dir` defines LLVMFuzzerTestOneInput and is linked with a
# replay driver that feeds it the files named on its command line. A normal build runs it over
# its seed corpus `fuzz/corpus/<target>/` as a test; a VELKOR_FUZZ build (AFL++ compilers, see
# `make fuzz`) is the same program, run by afl-fuzz in fork-server mode with the input as `@@`.
# The replay driver is compiled once and its object linked into every target.
function(velkor_fuzzers lib dir)
  file(GLOB_RECURSE fuzz_srcs CONFIGURE_DEPENDS ${dir}/*/fuzz/*.cpp ${dir}/fuzz/*.cpp)
  if(fuzz_srcs AND NOT TARGET velkor_fuzz_replay)
    add_library(velkor_fuzz_replay OBJECT ${CMAKE_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
    target_compile_options(velkor_fuzz_replay PRIVATE ${VELKOR_WARNINGS})
  endif()
  foreach(src ${fuzz_srcs})
    get_filename_component(fdir ${src} DIRECTORY)
    get_filename_component(target ${src} NAME_WE)
    set(exe fuzz_${target})
    add_executable(${exe} ${src} $<TARGET_OBJECTS:velkor_fuzz_replay>)
    target_link_libraries(${exe} PRIVATE ${lib})
    target_compile_options(${exe} PRIVATE ${VELKOR_WARNINGS})
    if(NOT VELKOR_FUZZ)
      add_test(NAME ${exe}_corpus COMMAND ${exe} ${fdir}/corpus/${target})
    endif()
    file(APPEND ${CMAKE_BINARY_DIR}/fuzz_targets.txt "${CMAKE_CURRENT_BINARY_DIR}/${exe} ${fdir}/corpus/${target}\n")
  endforeach()
endfunction()
