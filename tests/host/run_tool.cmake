# run(OUT command...): runs a tool of the object checks, its standard output
# into OUT; any failure stops the check with the tool's error text.
function(run out)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${ARGN} failed: ${stderr}")
    endif()
    set(${out} "${stdout}" PARENT_SCOPE)
endfunction()
