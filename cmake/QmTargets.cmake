# Each library collects the sources below its own directory, so adding a
# module is adding files, not editing build scripts.
function(qm_library name dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${dir}/src/*.cpp)
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${dir}/include PRIVATE ${dir}/src)
endfunction()

# One GoogleTest binary per library. CTest runs each binary as a few shards
# (GoogleTest's own sharding, cases dealt round-robin), not one process per
# case: starting a process that links the application's libraries costs more
# than most cases, several times more under the sanitizers. A failing shard
# prints the failing cases; run one with `build/tests/NAME --gtest_filter=...`.
# QM_TEST_PER_CASE=ON registers every case on its own instead (for `ctest -R`).
option(QM_TEST_PER_CASE "Register every GoogleTest case as its own CTest test" OFF)
set(QM_TEST_SHARDS 8 CACHE STRING "CTest shards per GoogleTest binary")
function(qm_test_binary name dir)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gmock GTest::gtest_main)
  if(QM_TEST_PER_CASE)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
    return()
  endif()
  math(EXPR _last "${QM_TEST_SHARDS} - 1")
  foreach(_i RANGE ${_last})
    add_test(NAME ${name}.shard${_i} COMMAND ${name} --gtest_brief=1
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${name}.shard${_i} PROPERTIES TIMEOUT 1200
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${QM_TEST_SHARDS};GTEST_SHARD_INDEX=${_i}")
  endforeach()
endfunction()
