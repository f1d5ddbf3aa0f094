# The setup program's own version: one configured text (MOVORA_SETUP_VERSION)
# that goes into the version resource, the manifest and the user agent.

# movora_setup_version_fields(<version> <commas variable> <quad variable>):
# stops the configure step unless version is two to four decimal numbers
# joined by dots, each at most 65535 and without leading zeros (the fixed part
# of a version resource holds four 16-bit numbers, and the text must read the
# same everywhere it appears). Sets <commas variable> to the four numbers
# joined by commas (for the resource compiler) and <quad variable> to them
# joined by dots (for the manifest), missing numbers as 0.
function(movora_setup_version_fields version commasVar quadVar)
    set(number "(0|[1-9][0-9]*)")
    if(NOT version MATCHES "^${number}(\\.${number})(\\.${number})?(\\.${number})?$")
        message(FATAL_ERROR "MOVORA_SETUP_VERSION is \"${version}\": it must be two to four "
            "numbers joined by dots, such as 1.4.2, without leading zeros or other characters.")
    endif()
    string(REPLACE "." ";" numbers "${version}")
    list(LENGTH numbers count)
    while(count LESS 4)
        list(APPEND numbers 0)
        math(EXPR count "${count} + 1")
    endwhile()
    foreach(part IN LISTS numbers)
        string(LENGTH "${part}" digits)
        if(digits GREATER 5 OR part GREATER 65535)
            message(FATAL_ERROR "MOVORA_SETUP_VERSION is \"${version}\": each number must be at "
                "most 65535, as a version resource holds 16 bits for each.")
        endif()
    endforeach()
    string(REPLACE ";" "," commas "${numbers}")
    string(REPLACE ";" "." quad "${numbers}")
    set(${commasVar} "${commas}" PARENT_SCOPE)
    set(${quadVar} "${quad}" PARENT_SCOPE)
endfunction()
