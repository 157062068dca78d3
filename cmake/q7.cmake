# Build helpers shared by every folder: one static library per code folder, its tests beside it.

find_program(Q7_CCACHE ccache)
if(Q7_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER "${Q7_CCACHE}")
endif()

find_program(Q7_MOLD mold)
if(Q7_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# The debug builds link some forty test programs of a few hundred megabytes each; compressed debug sections
# keep a build tree small enough for several checkouts on one disk (debuggers and symbolizers read them).
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_link_options(-Wl,--compress-debug-sections=zlib)
endif()

add_compile_options(-Wall -Wextra)

if(Q7_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(Q7_TSAN)
  if(Q7_SANITIZE)
    message(FATAL_ERROR "ThreadSanitizer does not combine with AddressSanitizer (use the 'tsan' preset).")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(Q7_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "The fuzz targets need clang (use the 'fuzz' preset).")
  endif()
  # Libraries carry coverage instrumentation; only the fuzz executables link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# q7_library(<name> [DEPS <targets>...] [PRIVATE_DEPS <targets>...] [TEST_DEPS <targets>...])
#
# Builds the sources of the calling folder (every .cpp except *_test.cpp and main.cpp) into the static library
# q7_<name>, with the repository root as include root ("platform/basalt/vstring.h"). The folder's
# *_test.cpp files become one GoogleTest executable, <name>_tests, registered with CTest.
function(q7_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  # A program's main.cpp belongs to its executable, not to the folder's library.
  list(REMOVE_ITEM sources "${CMAKE_CURRENT_SOURCE_DIR}/main.cpp")
  if(sources)
    add_library(q7_${name} STATIC ${sources})
    target_include_directories(q7_${name} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(q7_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    # A folder of headers only.
    add_library(q7_${name} INTERFACE)
    target_include_directories(q7_${name} INTERFACE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(q7_${name} INTERFACE ${ARG_DEPS})
  endif()
  if(Q7_TESTS AND tests)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE q7_${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gtest_main q7_test_home)
    gtest_discover_tests(${name}_tests
      WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60  # listing a large sanitized test program on a busy machine
      PROPERTIES ENVIRONMENT "Q7_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()

# q7_fuzz_target(<name> <source> DEPS <targets>... CORPUS <folder>)
#
# A libFuzzer executable, registered with CTest as a short run over its seed corpus.
function(q7_fuzz_target name source)
  cmake_parse_arguments(ARG "" "CORPUS" "DEPS" ${ARGN})
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  # The fuzz preset builds only the fuzz targets (and what they need).
  if(NOT TARGET fuzzers)
    add_custom_target(fuzzers)
  endif()
  add_dependencies(fuzzers ${name})
  # The seed corpus is copied so that the run may add inputs without touching the repository.
  add_test(NAME ${name}
    COMMAND sh -c "rm -rf \"$1\" && mkdir -p \"$1\" && cp -r \"$2\"/. \"$1\" && \"$0\" -max_total_time=20 -timeout=10 -rss_limit_mb=2048 -print_funcs=0 \"$1\""
      $<TARGET_FILE:${name}> "${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus" "${ARG_CORPUS}")
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "Q7_RESOURCES=${PROJECT_SOURCE_DIR}/resources")
endfunction()
