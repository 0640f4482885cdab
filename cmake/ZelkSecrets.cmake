# Device and store secrets of the build.
#
# The channel base key and the unlock secret are shared with the Zelk device
# firmware; the store passphrase protects the firmware packages embedded in the
# executables. The values below are development values for builds that talk to
# zelk-sim only. A production build overrides them on the configure line:
#   cmake -DZELK_CHANNEL_BASE_KEY=<32 hex digits> \
#         -DZELK_UNLOCK_SECRET=<30 hex digits> \
#         -DZELK_STORE_PASSPHRASE=<400 ASCII letters and digits> ...
# They are never printed by the build, the programs or the tests.

set(ZELK_CHANNEL_BASE_KEY "b3f8a472829173df4ea92168ec4eb2d7"
    CACHE STRING "Channel base key shared with the devices: 16 bytes as 32 hex digits")
set(ZELK_UNLOCK_SECRET "775a2dff3f24b8182f9e1d41da85e9"
    CACHE STRING "Unlock secret shared with the devices: 15 bytes as 30 hex digits")
set(ZELK_STORE_PASSPHRASE "wntfN3Dc6OTsiR42HCBxVIglzMaBPdQnn7TQ43pEKkyvZV0DS6g7fy4j2LwbqqjMyJWY4AUPEHwmwCafHMQlSgb1cr31DWEizaCIQ6wF21e3YqoG7v8e59IPgKOlshqNe1U0uwyt73vy6GeXCm2MV1mcHuYkb7JdH6LlkefivKCupV9SQUsDxXgHekxGXRoua93PFDJo8cQ5BLtzHyiRQOOj1cQCgisqzpofUACY2wyi7ex59LL9T3NVLgX3I0BjOkreKI5hY1OIT37HHBdTjpmZh4W2D18E2e2eQTrjLYlpHQ3D7lP23buhojnm0DO1m8vIXF092fYn06r52Xco0ZWrC0swMt1cxWrdjWd1Mx5MSIbu8diGgAvcTcHUXb8oDiDyc4r1krzwUMp4"
    CACHE STRING "Passphrase of the embedded firmware store: 400 ASCII letters and digits")
mark_as_advanced(ZELK_CHANNEL_BASE_KEY ZELK_UNLOCK_SECRET ZELK_STORE_PASSPHRASE)

# Stops the configuration when a secret has the wrong alphabet or length (its value
# is never shown).
function(zelk_check_secret name pattern length what)
  string(LENGTH "${${name}}" n)
  if(NOT "${${name}}" MATCHES "${pattern}" OR NOT n EQUAL ${length})
    message(FATAL_ERROR "${name} must be ${what}")
  endif()
endfunction()

zelk_check_secret(ZELK_CHANNEL_BASE_KEY "^[0-9A-Fa-f]+$" 32 "32 hex digits (16 bytes)")
zelk_check_secret(ZELK_UNLOCK_SECRET "^[0-9A-Fa-f]+$" 30 "30 hex digits (15 bytes)")
zelk_check_secret(ZELK_STORE_PASSPHRASE "^[0-9A-Za-z]+$" 400 "400 ASCII letters and digits")

# Turns a string of hex digits into a C initialiser list: "0x4b, 0x1f, ...".
function(zelk_hex_to_initialiser hex out)
  string(LENGTH "${hex}" n)
  set(result "")
  math(EXPR last "${n} - 2")
  foreach(i RANGE 0 ${last} 2)
    string(SUBSTRING "${hex}" ${i} 2 byte)
    if(result)
      string(APPEND result ", ")
    endif()
    string(APPEND result "0x${byte}")
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

zelk_hex_to_initialiser("${ZELK_CHANNEL_BASE_KEY}" ZELK_CHANNEL_BASE_KEY_BYTES)
zelk_hex_to_initialiser("${ZELK_UNLOCK_SECRET}" ZELK_UNLOCK_SECRET_BYTES)
set(ZELK_SECRETS_DIR "${CMAKE_BINARY_DIR}/generated/secrets")
configure_file("${CMAKE_CURRENT_LIST_DIR}/ZelkSecrets.h.in"
               "${ZELK_SECRETS_DIR}/ZelkSecrets.h" @ONLY)
