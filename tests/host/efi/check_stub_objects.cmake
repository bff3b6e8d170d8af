# Checks the machine build of the EFI stub's C++ services with the decompressor
# core they call: nothing is left undefined but the linker script's absolute
# symbols and the two layout symbols that the core's kernel-area stop reaches
# RIP-relative (the BSS past the stack), there are no static constructors,
# every absolute relocation is
# against one of those absolute symbols (so none needs relocating when the
# image runs away from its link address), and the stub's own objects have no
# BSS.
# Arguments: OBJECTS (joined with "|"), WORK_DIR.
string(REPLACE "|" ";" all_objects "${OBJECTS}")
# The C++ services only: the entries' assembly is covered by the image's
# own link check.
set(objects "")
foreach(object IN LISTS all_objects)
    if(NOT object MATCHES "\\.S\\.o$")
        list(APPEND objects "${object}")
    endif()
endforeach()
file(MAKE_DIRECTORY "${WORK_DIR}")
set(combined "${WORK_DIR}/efi_stub.o")
set(absolute_symbols efi_call_gate32_offset efi_call_gate64_offset decompressor_copy_size)
set(layout_symbols decompressor_stack_top decompressor_bss_end)

include(${CMAKE_CURRENT_LIST_DIR}/../run_tool.cmake)

run(ignored ld -r -o "${combined}" ${objects})
set(failures "")

run(undefined nm -u "${combined}")
string(REPLACE "\n" ";" undefined "${undefined}")
foreach(line IN LISTS undefined)
    string(REGEX REPLACE "^[ \t]*U " "" name "${line}")
    if(name STREQUAL "" OR name STREQUAL "_GLOBAL_OFFSET_TABLE_")
        continue()
    endif()
    list(FIND absolute_symbols "${name}" known)
    list(FIND layout_symbols "${name}" layout)
    if(known LESS 0 AND layout LESS 0)
        string(APPEND failures "undefined symbol ${name}\n")
    endif()
endforeach()

run(sections readelf -SW "${combined}")
if(sections MATCHES "\\.(init_array|fini_array|ctors|dtors|tdata|tbss)")
    string(APPEND failures "static constructors or thread-local data\n")
endif()

run(relocations readelf -rW "${combined}")
string(REPLACE "\n" ";" lines "${relocations}")
set(section "")
foreach(line IN LISTS lines)
    if(line MATCHES "^Relocation section '([^']+)'")
        set(section "${CMAKE_MATCH_1}")
    elseif(line MATCHES "R_X86_64_(64|32|32S|16|8) +[0-9a-f]+ +([^ ]+)")
        # Read the symbol before another MATCHES replaces CMAKE_MATCH_2.
        set(symbol "${CMAKE_MATCH_2}")
        list(FIND absolute_symbols "${symbol}" known)
        if(known LESS 0 AND NOT section MATCHES "debug|global_address_table|z_errmsg")
            string(APPEND failures "absolute relocation in ${section}: ${line}\n")
        endif()
    endif()
endforeach()

# The stub runs from the image as loaded, whose BSS lies past the loaded
# file (memory a loader need not have claimed) and is cleared by nobody: the
# stub's own variables must be initialised data.
foreach(object IN LISTS objects)
    if(NOT object MATCHES "efi_stub_boot")
        continue()
    endif()
    run(object_sections readelf -SW "${object}")
    string(REPLACE "\n" ";" object_lines "${object_sections}")
    foreach(line IN LISTS object_lines)
        if(line MATCHES "\\] (\\.bss[^ ]*) +NOBITS +[0-9a-f]+ [0-9a-f]+ ([0-9a-f]+)")
            # Read the match before another MATCHES replaces it.
            set(bss "${CMAKE_MATCH_1}")
            set(bss_size "${CMAKE_MATCH_2}")
            if(NOT bss_size MATCHES "^0+$")
                get_filename_component(name "${object}" NAME)
                string(APPEND failures "BSS in ${name}: ${bss}\n")
            endif()
        endif()
    endforeach()
endforeach()

if(NOT failures STREQUAL "")
    message(FATAL_ERROR "EFI stub machine objects:\n${failures}")
endif()
message(STATUS "EFI stub machine objects: self-contained")
