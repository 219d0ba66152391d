# Helpers that keep each folder's CMakeLists.txt to a line or two.
#
#   vexa_library(<target> [DEPS <targets...>])
#     One library per folder, from every *.cpp directly in the calling folder.
#     A folder without sources yet becomes an INTERFACE library, so dependants
#     can name it before it holds code.
#   vexa_program(<target> [OUTPUT_NAME <name>] [LIBRARY <lib>] [DEPS <targets...>])
#     With LIBRARY, every source but main.cpp becomes the static library <lib>,
#     so tests can link the program's code; main.cpp alone makes the program.
#   vexa_tests(<folder label> [DEPS <targets...>])
#     The GoogleTest programs of the *_test.cpp files in the calling folder,
#     named after the folder (tests/desktop/ssh: desktop_ssh_tests and
#     desktop_ssh_lab_tests). Every test carries the folder's label; files named
#     *_lab_test.cpp also carry `lab` (they need root and namespaces), and
#     *_slow_test.cpp `slow`. Lab files that end with VEXA_ROUTER_NS_TEST_MAIN()
#     make the program <folder>_ns_lab_tests, whose main enters a router
#     namespace; a file moved in or out of it needs cmake run again.

add_library(vexa_warnings INTERFACE)
# Plain structs are often built from their leading members; that is no fault.
target_compile_options(vexa_warnings INTERFACE -Wall -Wextra -Wno-unused-parameter
                       -Wno-missing-field-initializers)
# GCC 12 with optimisation warns that std::string's own copies in <char_traits>
# may overlap (-Wrestrict on __builtin_memcpy with impossible sizes): a false
# alarm of that compiler version, fixed in GCC 13, that no code of ours can avoid.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(vexa_warnings INTERFACE -Wno-restrict)
endif()

# The test build links some 170 sanitized programs, which GNU ld spends minutes
# of processor time on; mold (installed by scripts/deps) links the same objects
# in a fraction of it. The shipped static builds keep the compiler's own linker.
if(CMAKE_BUILD_TYPE STREQUAL "Debug" AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" AND NOT CMAKE_CROSSCOMPILING)
  find_program(VEXA_MOLD mold)
  if(VEXA_MOLD)
    add_link_options(-fuse-ld=mold)
  endif()
endif()

# The tests start the sanitized programs thousands of times. A position-independent
# program is relocated at each start: vexa-core carries over a million pointers
# (most of them the sanitizers' records of its globals), written into pages the
# kernel must copy, some 40% of the processor time of a start. The sanitized
# programs are linked at a fixed address instead.
if(VEXA_SANITIZE AND NOT CMAKE_CROSSCOMPILING)
  add_link_options(-no-pie)
endif()

# Sanitizers go on project targets only: lab shims that run inside the fake
# router's root are linked statically and must not pull in the ASan runtime.
add_library(vexa_sanitizers INTERFACE)
if(VEXA_SANITIZE)
  target_compile_options(vexa_sanitizers INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(vexa_sanitizers INTERFACE -fsanitize=address,undefined)
endif()
# The fuzz build (clang) gives every project target libFuzzer's coverage
# instrumentation; only the fuzz programs link libFuzzer itself (tests/fuzz).
if(VEXA_FUZZ)
  target_compile_options(vexa_sanitizers INTERFACE -fsanitize=fuzzer-no-link)
endif()

include(VexaPrecompiled)

function(vexa_library target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # A folder may hold its tests beside a library (tests/lab); they are not library code.
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  # nor is the main of the folder's test programs (router-ns)
  list(FILTER sources EXCLUDE REGEX "_main\\.cpp$")
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} vexa_sanitizers PRIVATE vexa_warnings)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

function(vexa_program target)
  cmake_parse_arguments(ARG "" "OUTPUT_NAME;LIBRARY" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(ARG_LIBRARY)
    set(main ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
    list(REMOVE_ITEM sources ${main})
    add_library(${ARG_LIBRARY} STATIC ${sources})
    target_include_directories(${ARG_LIBRARY} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${ARG_LIBRARY} PUBLIC ${ARG_DEPS} vexa_sanitizers PRIVATE vexa_warnings)
    set(sources ${main})
    set(ARG_DEPS ${ARG_LIBRARY})
  endif()
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} vexa_sanitizers vexa_warnings)
  if(ARG_OUTPUT_NAME)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT_NAME})
  endif()
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endfunction()

# The compile flags of the GoogleTest programs, which their precompiled
# headers (VexaPrecompiled.cmake) are made with as well.
function(vexa_test_flags target)
  target_compile_definitions(${target} PRIVATE
    VEXA_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VEXA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # Test programs are most of what the debug build compiles. Line tables are
  # all their sanitizer reports and backtraces need; full debug information
  # would cost about a fifth more of their compile time.
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${target} PRIVATE -g1)
  endif()
endfunction()

function(vexa_tests label)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  find_package(GTest REQUIRED)
  include(GoogleTest)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  # A folder's test files share a few programs, one for each set of labels
  # (and one for those that run on a router namespace of their own): each
  # program would otherwise compile and link its own copy of gtest, the
  # standard library and our headers, and the test build's unity batches can
  # only join the files of one program. ctest still runs each test in a
  # process of its own, so no test sees another's state.
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" folder ${folder})
  set(groups)
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    set(group tests)
    if(stem MATCHES "_lab_test$")
      set(group lab_tests)
      # VEXA_ROUTER_NS_TEST_MAIN() (tests/lab/router-ns/router_ns.h)
      file(STRINGS ${src} router_ns REGEX "^VEXA_ROUTER_NS_TEST_MAIN\\(\\)")
      if(router_ns)
        set(group ns_lab_tests)
      endif()
    elseif(stem MATCHES "_slow_test$")
      set(group slow_tests)
    endif()
    list(APPEND groups ${group})
    list(APPEND ${group}_sources ${src})
  endforeach()
  list(REMOVE_DUPLICATES groups)
  foreach(group ${groups})
    set(labels ${label})
    # A build tree without ctest's timings of earlier runs starts the tests in
    # the order they were added, so the longest (the lab's deployments and
    # router sessions, up to two minutes each) would start last and finish
    # alone after the rest. A higher cost starts a test earlier; once ctest has
    # timed a test it goes by its own figures.
    set(cost 0)
    if(group STREQUAL "ns_lab_tests")
      set(cost 10)
    elseif(group STREQUAL "lab_tests")
      set(cost 20)
    elseif(group STREQUAL "slow_tests")
      set(cost 40)
    endif()
    if(group MATCHES "lab_tests$")
      list(APPEND labels lab)
    elseif(group STREQUAL "slow_tests")
      list(APPEND labels slow)
    endif()
    set(exe ${folder}_${group})
    add_executable(${exe} ${${group}_sources})
    if(group STREQUAL "ns_lab_tests")
      target_sources(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/tests/lab/router-ns/router_ns_main.cpp)
      target_link_libraries(${exe} PRIVATE vexa_router_ns)
      # ctest starts each test on a router of its own (what `enter` runs):
      # were the program to re-run itself there, every test would pay a second
      # sanitized start. (--gtest runs the listing below as it is, outside.)
      set_target_properties(${exe} PROPERTIES CROSSCOMPILING_EMULATOR
        "${PROJECT_BINARY_DIR}/lab/router-ns/bin/lay;--gtest;${PROJECT_SOURCE_DIR};${PROJECT_BINARY_DIR};--")
    endif()
    target_link_libraries(${exe} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main vexa_sanitizers vexa_warnings)
    vexa_test_flags(${exe})
    vexa_precompiled_tests(${exe})
    # Listing the tests starts the sanitized program once, a second or more for
    # each program. Listed as part of the build, the listings run beside the
    # build's other steps; listed before the tests (PRE_TEST), a fresh build's
    # ctest run would make them one after another before its first test. On a
    # machine loaded by parallel builds and tests a listing takes far longer
    # than the default 5 s.
    gtest_discover_tests(${exe} DISCOVERY_MODE POST_BUILD DISCOVERY_TIMEOUT 120 TEST_LIST ${exe}_TESTS)
    # Discovery passes PROPERTIES on as a flat list, so a second label would be
    # read as a property name; the list-valued properties are set by a file that
    # ctest reads after the discovered tests instead.
    set(properties_file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_properties.cmake)
    file(WRITE ${properties_file}
      "if(${exe}_TESTS)\n"
      "  set_tests_properties(\${${exe}_TESTS} PROPERTIES LABELS \"${labels}\" COST ${cost}\n"
      "    ENVIRONMENT \"VEXA_SOURCE_DIR=${PROJECT_SOURCE_DIR};VEXA_BINARY_DIR=${PROJECT_BINARY_DIR}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties_file})
  endforeach()
endfunction()
