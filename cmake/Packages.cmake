# One directory under src/ is one package: one library target and its test.
# The target name is the directory path below src/ with "/" turned into "_"
# (src/zodoriduvi/coldv2file -> zodoriduvi_coldv2file). Headers are included
# by their path below src/: #include "zodoriduvi/coldv2file/coldv2file.h".

function(tess_package_name out)
  file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "/" "_" name "${rel}")
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

# Library and test code has no warnings; -Werror keeps it so. Only with g++,
# the compiler the test command builds with (the clang fuzz build may warn
# differently and is not a gate). -Wrestrict stays a warning: g++ 12 reports
# false overlaps in inlined std::string code of optimised builds (GCC bug 105329),
# and optimised builds keep -Wmaybe-uninitialized a warning for the same
# reason (it depends on inlining decisions, not on the code); -Warray-bounds
# likewise, after inlining a vector insert into a one-element vector.
option(TESS_WERROR "Treat warnings in the project's libraries and tests as errors" ON)
function(tess_werror target)
  if(TESS_WERROR AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Werror -Wno-error=restrict
      $<$<NOT:$<CONFIG:Debug>>:-Wno-error=maybe-uninitialized -Wno-error=array-bounds>)
  endif()
endfunction()

# tess_library(SRCS a.cc b.cc DEPS base fmt::fmt ...)
# Without SRCS the package is header-only.
function(tess_library)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  tess_package_name(name)
  if(ARG_SRCS)
    add_library(${name} STATIC ${ARG_SRCS})
    tess_werror(${name})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# tess_test(SRCS x_test.cc DEPS other_pkg ... [TIMEOUT seconds] [ENV K=V ...]
#           [SHARDS k] [RESOURCE_LOCK lock])
# Builds <package>_test linked with the package, GoogleTest and GoogleMock,
# and registers it with CTest. Tests find fixtures through TESS_SOURCE_DIR
# and the built program through TESS_BINARY_DIR. With SHARDS, a long suite
# is registered as entries <test>.shard0.. each running its share of the
# cases (gtest's own sharding), so each has its own timeout and they can run
# side by side.
function(tess_test)
  cmake_parse_arguments(ARG "" "TIMEOUT;NAME;SHARDS;RESOURCE_LOCK" "SRCS;DEPS;ENV"
    ${ARGN})
  tess_package_name(name)
  set(t ${name}_test)
  if(ARG_NAME)
    set(t ${ARG_NAME})
  endif()
  add_executable(${t} ${ARG_SRCS})
  tess_werror(${t})
  if(TARGET ${name})
    target_link_libraries(${t} PRIVATE ${name})
  endif()
  target_link_libraries(${t} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(env "TESS_SOURCE_DIR=${CMAKE_SOURCE_DIR};TESS_BINARY_DIR=${CMAKE_BINARY_DIR};${ARG_ENV}")
  set(entries ${t})
  if(ARG_SHARDS)
    set(entries)
    math(EXPR last "${ARG_SHARDS} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${t}.shard${i} COMMAND ${t})
      set_tests_properties(${t}.shard${i} PROPERTIES ENVIRONMENT
        "${env};GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${i}")
      list(APPEND entries ${t}.shard${i})
    endforeach()
  else()
    add_test(NAME ${t} COMMAND ${t})
    set_tests_properties(${t} PROPERTIES ENVIRONMENT "${env}")
  endif()
  set_tests_properties(${entries} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_RESOURCE_LOCK)
    set_tests_properties(${entries} PROPERTIES RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
endfunction()

# tess_fuzz(NAME x SRCS x_fuzz.cc DEPS ... CORPUS dir)
# A fuzz target defines LLVMFuzzerTestOneInput. In every build its seed corpus
# runs as a regression test; with TESS_FUZZ (and clang) a real libFuzzer
# binary is built too.
function(tess_fuzz)
  cmake_parse_arguments(ARG "" "NAME;CORPUS" "SRCS;DEPS" ${ARGN})
  tess_package_name(pkg)
  set(t ${pkg}_${ARG_NAME}_fuzz)
  add_executable(${t}_regress ${ARG_SRCS} ${CMAKE_SOURCE_DIR}/cmake/fuzz_regress_main.cc)
  if(TARGET ${pkg})
    target_link_libraries(${t}_regress PRIVATE ${pkg})
  endif()
  target_link_libraries(${t}_regress PRIVATE ${ARG_DEPS})
  add_test(NAME ${t}_regress
           COMMAND ${t}_regress ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_CORPUS})
  if(TESS_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_executable(${t} ${ARG_SRCS})
    target_compile_options(${t} PRIVATE -fsanitize=fuzzer)
    target_link_options(${t} PRIVATE -fsanitize=fuzzer)
    if(TARGET ${pkg})
      target_link_libraries(${t} PRIVATE ${pkg})
    endif()
    target_link_libraries(${t} PRIVATE ${ARG_DEPS})
    # target, binary, seed corpus: read by scripts/fuzz.sh
    file(APPEND "${CMAKE_BINARY_DIR}/fuzz_targets.txt"
         "${t} ${CMAKE_CURRENT_BINARY_DIR}/${t} ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_CORPUS}\n")
  endif()
endfunction()

# tess_bench(NAME x SRCS x_bench.cc DEPS ...): a Google Benchmark binary,
# built only with TESS_BENCH (release builds), never run by the test command.
function(tess_bench)
  cmake_parse_arguments(ARG "" "NAME" "SRCS;DEPS" ${ARGN})
  if(NOT TESS_BENCH)
    return()
  endif()
  add_executable(${ARG_NAME} ${ARG_SRCS})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
