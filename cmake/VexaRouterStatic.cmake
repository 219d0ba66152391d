# The router program as it ships: one static executable, as small as the
# libraries allow, for routers with little flash and RAM. Used by the aarch64
# cross build and by the native static build that the benchmarks time.
#
# - Link-time optimisation over the program's own code, and every function and
#   object in a section of its own so the linker drops what nothing reaches.
#   The optimised code is generated as one unit: callees land next to their
#   callers, so a start-up (and an idle daemon) maps fewer of the program's
#   pages than when the code is cut into parallel parts, and it is smaller.
# - Stripped.
# - The C library's resolver, service database and reverse lookups are wrapped
#   away (router/internal/platform/no_system_resolver.cpp): static glibc serves
#   them through NSS modules it loads at run time, which a router on musl does
#   not have. Names are resolved by c-ares; the only other callers are OpenSSL
#   paths the program never takes. Wrapping every entry point also keeps the
#   NSS, resolver and dynamic loader code of the C library out of the program.
# - OpenSSL built for the program (scripts/openssl-slim): without the algorithms
#   and modules the program never reaches, with per-function sections, in place
#   of the system's archives (which hold every algorithm of the default provider
#   and cannot be trimmed by the linker).
# - A link map beside the program (vexa-core.map) tells what each library costs.
# - Compiled in unity batches, as the test build is: the link-time optimisation
#   sees the whole program either way, and the batches parse the shared headers
#   once instead of in every file (the compile takes 91 CPU-s instead of 230 on
#   the development machine; the program is the same size and maps no more pages
#   at start-up).
set(OPENSSL_USE_STATIC_LIBS TRUE)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(_vexa_openssl_target linux-aarch64)
else()
  set(_vexa_openssl_target linux-${CMAKE_SYSTEM_PROCESSOR})
endif()
set(_vexa_openssl_cc ${CMAKE_C_COMPILER_LAUNCHER} ${CMAKE_C_COMPILER})
list(JOIN _vexa_openssl_cc " " _vexa_openssl_cc)
# CMAKE_BUILD_PARALLEL_LEVEL (the jobs of `cmake --build`) when set, else one per core
if(DEFINED ENV{CMAKE_BUILD_PARALLEL_LEVEL} AND "$ENV{CMAKE_BUILD_PARALLEL_LEVEL}" MATCHES "^[1-9][0-9]*$")
  set(_vexa_jobs $ENV{CMAKE_BUILD_PARALLEL_LEVEL})
else()
  cmake_host_system_information(RESULT _vexa_jobs QUERY NUMBER_OF_LOGICAL_CORES)
endif()
# the archiver and index tool CMake found for this compiler (for the aarch64
# cross compiler, aarch64-linux-gnu-ar and -ranlib)
execute_process(COMMAND ${CMAKE_COMMAND} -E env AR=${CMAKE_AR} RANLIB=${CMAKE_RANLIB}
                        ${CMAKE_CURRENT_SOURCE_DIR}/scripts/openssl-slim ${_vexa_openssl_target}
                        "${_vexa_openssl_cc}" ${_vexa_jobs}
                OUTPUT_VARIABLE _vexa_openssl OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE _vexa_openssl_status)
if(NOT _vexa_openssl_status EQUAL 0)
  message(FATAL_ERROR "scripts/openssl-slim failed: the static router build needs its OpenSSL")
endif()
# forced: a build folder configured before keeps the system's paths in its cache
set(OPENSSL_ROOT_DIR ${_vexa_openssl} CACHE PATH "" FORCE)
set(OPENSSL_INCLUDE_DIR ${_vexa_openssl}/include CACHE PATH "" FORCE)
set(OPENSSL_CRYPTO_LIBRARY ${_vexa_openssl}/lib/libcrypto.a CACHE FILEPATH "" FORCE)
set(OPENSSL_SSL_LIBRARY ${_vexa_openssl}/lib/libssl.a CACHE FILEPATH "" FORCE)
set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)
if(NOT DEFINED CMAKE_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
endif()
add_compile_options(-ffunction-sections -fdata-sections)

set(_vexa_wrapped getaddrinfo freeaddrinfo gethostbyname getnameinfo getservbyname getservbyport_r)
list(JOIN _vexa_wrapped ",--wrap=" _vexa_wrap)
list(JOIN _vexa_wrapped ",--undefined=__wrap_" _vexa_keep)
string(APPEND CMAKE_EXE_LINKER_FLAGS " -static -s -flto-partition=one -Wl,--gc-sections -Wl,--wrap=${_vexa_wrap}"
       " -Wl,--undefined=__wrap_${_vexa_keep}")
