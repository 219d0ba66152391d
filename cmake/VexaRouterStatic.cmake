# The router program as it ships: one static executable, as small as the
# libraries allow, for routers with little flash and RAM. Used by the aarch64
# cross build and by the native static build that the benchmarks time.
#
# - Link-time optimisation over the program's own code, and every function and
#   object in a section of its own so the linker drops what nothing reaches.
# - Stripped.
# - The C library's resolver, service database and reverse lookups are wrapped
#   away (router/internal/platform/no_system_resolver.cpp): static glibc serves
#   them through NSS modules it loads at run time, which a router on musl does
#   not have. Names are resolved by c-ares; the only other callers are OpenSSL
#   paths the program never takes. Wrapping every entry point also keeps the
#   NSS, resolver and dynamic loader code of the C library out of the program.
# - A link map beside the program (vexa-core.map) tells what each library costs.
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)
add_compile_options(-ffunction-sections -fdata-sections)

set(_vexa_wrapped getaddrinfo freeaddrinfo gethostbyname getnameinfo getservbyname getservbyport_r)
list(JOIN _vexa_wrapped ",--wrap=" _vexa_wrap)
list(JOIN _vexa_wrapped ",--undefined=__wrap_" _vexa_keep)
string(APPEND CMAKE_EXE_LINKER_FLAGS " -static -s -Wl,--gc-sections -Wl,--wrap=${_vexa_wrap}"
       " -Wl,--undefined=__wrap_${_vexa_keep}")
