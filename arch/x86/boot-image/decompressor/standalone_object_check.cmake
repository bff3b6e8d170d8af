# Fails when OBJECT (built for the 32-bit start, head.cmake) refers to any
# symbol it does not define: the rest of the decompressor is 64-bit code,
# so a call out of it (a compiler's memset or memcpy, a helper) would run
# 64-bit code in 32-bit mode. Arguments: NM, OBJECT.
execute_process(COMMAND ${NM} -u ${OBJECT} RESULT_VARIABLE rc OUTPUT_VARIABLE undefined
                ERROR_VARIABLE error)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} -u ${OBJECT} failed: ${error}")
endif()
string(STRIP "${undefined}" undefined)
if(NOT undefined STREQUAL "")
    message(FATAL_ERROR "${OBJECT} must stand alone, but refers to:\n${undefined}")
endif()
