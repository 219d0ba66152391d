# Build settings of the desktop library: the version text (the project's, in
# CMakeLists.txt), the account service's host names (set for both programs in
# VexaAccountService.cmake), the GL.iNet feed hosts, the support pack
# passphrase and the compiled-in trust roots. They reach the code
# through a generated header, src/build_settings.h, and a generated source that
# holds the roots as one PEM text.

# GL.iNet's package feeds: the global host its firmware names in /etc/opkg, and
# the China mirror that a failed list update is retried through. They go into
# router commands as they are, so only host-name characters are accepted.
set(VEXA_GLINET_FEED_HOST "fw.gl-inet.com" CACHE STRING "GL.iNet package feeds: global host")
set(VEXA_GLINET_MIRROR_FEED_HOST "fw.gl-inet.cn" CACHE STRING "GL.iNet package feeds: China mirror host")
foreach(_vexa_feed_host IN ITEMS "${VEXA_GLINET_FEED_HOST}" "${VEXA_GLINET_MIRROR_FEED_HOST}")
  if(NOT _vexa_feed_host MATCHES "^[A-Za-z0-9][A-Za-z0-9.-]*$")
    message(FATAL_ERROR "GL.iNet feed host \"${_vexa_feed_host}\" must be a plain host name")
  endif()
endforeach()
set(VEXA_SUPPORT_PACK_PASSPHRASE "vexa-logpak" CACHE STRING
    "Passphrase of the support pack (11 ASCII characters, shared with the support side)")
# Debian's copy of the Mozilla root program's list. The merged bundle in
# /etc/ssl/certs also carries whatever the build machine added locally, which
# must not end up in the program.
set(VEXA_TRUST_ROOTS_DIR "/usr/share/ca-certificates/mozilla" CACHE PATH
    "Folder of PEM root certificates compiled into the desktop programs")
# The test build adds a test CA (generated at build time) to the compiled-in
# roots, so the tests' fake account service is verified like the real one.
option(VEXA_TEST_TRUST "Add the generated test CA to the compiled-in roots (test build only)" OFF)

string(LENGTH "${VEXA_SUPPORT_PACK_PASSPHRASE}" _vexa_passphrase_length)
if(NOT _vexa_passphrase_length EQUAL 11)
  message(FATAL_ERROR "VEXA_SUPPORT_PACK_PASSPHRASE must be 11 characters long")
endif()

# The desktop's form of the project's version: its build number after a "+".
set(VEXA_DESKTOP_VERSION
    "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}+${PROJECT_VERSION_TWEAK}")

set(VEXA_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
set(VEXA_TEST_PKI_DIR ${PROJECT_BINARY_DIR}/test-pki)
configure_file(${PROJECT_SOURCE_DIR}/cmake/build_settings.h.in
               ${VEXA_GENERATED_DIR}/src/build_settings.h @ONLY)

# Adds the generated header's folder and the trust roots source to `target`.
function(vexa_desktop_settings target)
  target_include_directories(${target} PUBLIC ${VEXA_GENERATED_DIR})
  file(GLOB _roots CONFIGURE_DEPENDS ${VEXA_TRUST_ROOTS_DIR}/*.crt)
  if(NOT _roots)
    message(FATAL_ERROR "no root certificates in ${VEXA_TRUST_ROOTS_DIR} (package ca-certificates)")
  endif()
  set(_test_ca "")
  set(_pki_outputs "")
  if(VEXA_TEST_TRUST)
    set(_test_ca ${VEXA_TEST_PKI_DIR}/ca.pem)
    set(_pki_outputs ${VEXA_TEST_PKI_DIR}/ca.pem ${VEXA_TEST_PKI_DIR}/server.pem
        ${VEXA_TEST_PKI_DIR}/server.key ${VEXA_TEST_PKI_DIR}/untrusted.pem
        ${VEXA_TEST_PKI_DIR}/untrusted.key)
    add_custom_command(
      OUTPUT ${_pki_outputs}
      COMMAND sh ${PROJECT_SOURCE_DIR}/tests/lab/make_test_pki.sh ${VEXA_TEST_PKI_DIR}
              ${VEXA_ACCOUNT_HOST_PRIMARY} ${VEXA_ACCOUNT_HOST_MIRROR1}
              ${VEXA_ACCOUNT_HOST_MIRROR2} ${VEXA_ACCOUNT_HOST_MIRROR3}
      DEPENDS ${PROJECT_SOURCE_DIR}/tests/lab/make_test_pki.sh
      COMMENT "Generating the test CA and server certificates")
  endif()
  set(_out ${VEXA_GENERATED_DIR}/trust_roots_data.cpp)
  add_custom_command(
    OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -DROOTS_DIR=${VEXA_TRUST_ROOTS_DIR} -DEXTRA=${_test_ca} -DOUT=${_out}
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedTrustRoots.cmake
    DEPENDS ${_roots} ${_pki_outputs} ${PROJECT_SOURCE_DIR}/cmake/EmbedTrustRoots.cmake
    COMMENT "Embedding the trust roots")
  target_sources(${target} PRIVATE ${_out})
  # a table alone, outside the unity batches of the code beside it
  set_source_files_properties(${_out} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
