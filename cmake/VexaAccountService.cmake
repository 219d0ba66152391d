# The account service as both programs reach it: the hosts of its four base URLs
# (the primary, then three mirrors, tried in this order) and the certificate pins
# that the router program expects of them. The desktop programs and vexa-core
# read the same cache variables, so a release configured once points both sides
# at the same service.

set(VEXA_ACCOUNT_HOST_PRIMARY "api.vexawrt.net" CACHE STRING "Account service: primary host")
set(VEXA_ACCOUNT_HOST_MIRROR1 "m1.vexaedge.net" CACHE STRING "Account service: first mirror host")
set(VEXA_ACCOUNT_HOST_MIRROR2 "m2.vexaedge.net" CACHE STRING "Account service: second mirror host")
set(VEXA_ACCOUNT_HOST_MIRROR3 "m3.vexaedge.net" CACHE STRING "Account service: third mirror host")
set(VEXA_ACCOUNT_PIN_PRIMARY "VkdGuIPacfxjC1/K2gIzRBQ4qtgV98X3SCRGZIE3v5A=" CACHE STRING
    "Account service: SPKI SHA-256 pin (base64) of the primary host's certificate (vexa-core)")
set(VEXA_ACCOUNT_PIN_MIRRORS "pJfqex25mA5WoOTY7ecHWbOT6uSdsA1iV81m0r5F2oo=" CACHE STRING
    "Account service: SPKI SHA-256 pin (base64) of the mirrors' certificate (vexa-core)")

# The hosts go into URLs and certificate checks as they are; the router program
# pins the mirrors by their common parent domain, so they must share one. Both
# sides' generated build settings headers carry each value under its name here.
foreach(_vexa_host IN ITEMS "${VEXA_ACCOUNT_HOST_PRIMARY}" "${VEXA_ACCOUNT_HOST_MIRROR1}"
                            "${VEXA_ACCOUNT_HOST_MIRROR2}" "${VEXA_ACCOUNT_HOST_MIRROR3}")
  if(NOT _vexa_host MATCHES "^[A-Za-z0-9][A-Za-z0-9-]*(\\.[A-Za-z0-9-]+)+$")
    message(FATAL_ERROR "account service host \"${_vexa_host}\" must be a plain host name with a domain")
  endif()
endforeach()
string(REGEX MATCH "^[^.]*\\.(.*)$" _vexa_match "${VEXA_ACCOUNT_HOST_MIRROR1}")
set(_vexa_first_parent "${CMAKE_MATCH_1}")
foreach(_vexa_host IN ITEMS "${VEXA_ACCOUNT_HOST_MIRROR2}" "${VEXA_ACCOUNT_HOST_MIRROR3}")
  string(REGEX MATCH "^[^.]*\\.(.*)$" _vexa_match "${_vexa_host}")
  if(NOT CMAKE_MATCH_1 STREQUAL _vexa_first_parent)
    message(FATAL_ERROR "the account service's mirror hosts must lie under one parent domain "
                        "(${VEXA_ACCOUNT_HOST_MIRROR1}, ${_vexa_host})")
  endif()
endforeach()
foreach(_vexa_pin IN ITEMS "${VEXA_ACCOUNT_PIN_PRIMARY}" "${VEXA_ACCOUNT_PIN_MIRRORS}")
  if(NOT _vexa_pin MATCHES "^[A-Za-z0-9+/]+=*$")
    message(FATAL_ERROR "account service pin \"${_vexa_pin}\" must be base64")
  endif()
endforeach()
