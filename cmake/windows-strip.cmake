# Run by the install rules of the Windows build, for the component named in
# TAVIN_STRIP_COMPONENT, in TAVIN_BIN: "runtime" moves the DLL's DWARF debug
# information to tavin.dll.debug, which the stripped DLL then names in its
# .gnu_debuglink section; "tools" strips the programs.
function(run_tool)
    execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${TAVIN_BIN}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${ARGN} failed in ${TAVIN_BIN}")
    endif()
endfunction()

if(TAVIN_STRIP_COMPONENT STREQUAL "runtime" AND EXISTS "${TAVIN_BIN}/tavin.dll")
    run_tool("${TAVIN_OBJCOPY}" --only-keep-debug tavin.dll tavin.dll.debug)
    run_tool("${TAVIN_OBJCOPY}" --strip-all tavin.dll)
    run_tool("${TAVIN_OBJCOPY}" --add-gnu-debuglink=tavin.dll.debug tavin.dll)
elseif(TAVIN_STRIP_COMPONENT STREQUAL "tools")
    file(GLOB programs "${TAVIN_BIN}/*.exe")
    foreach(program IN LISTS programs)
        run_tool("${TAVIN_STRIP}" --strip-all "${program}")
    endforeach()
endif()
