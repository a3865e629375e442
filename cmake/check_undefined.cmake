# Lists the undefined symbols of the relocatable i386 driver object and fails
# when anything beyond the platform's calls and the compiler's helpers remains.
execute_process(COMMAND nm -u --format=just-symbols ${OBJECT}
                OUTPUT_VARIABLE undefined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${OBJECT}")
endif()
string(REPLACE "\n" ";" undefined "${undefined}")
set(bad "")
foreach(sym IN LISTS undefined)
  if(sym STREQUAL "")
    continue()
  endif()
  if(sym MATCHES "^(ScsiPort|W9x|Platform)" OR sym MATCHES "^(memset|memcpy|memmove|memcmp)$"
     OR sym MATCHES "^__(u|)(div|mod)di3$")
    continue()
  endif()
  list(APPEND bad ${sym})
endforeach()
if(bad)
  message(FATAL_ERROR "The freestanding driver needs symbols no platform supplies: ${bad}")
endif()
