# Checks the machine build of the decompressor core together with zlib_boot:
# - it links on its own: nothing is left undefined (no C library, no
#   compiler run-time helpers), the GOT symbol of relaxable calls and the
#   two layout symbols of decompressor.ld that the kernel-area stop uses
#   (the BSS past the stack) aside;
# - it has no static constructors or destructors;
# - its only initialised data is global_address_table (zlib's unused error
#   text table z_errmsg aside), so the head's clearing of the BSS is all
#   the set-up the globals need;
# - the only absolute addresses are the table's entries (and z_errmsg), so
#   running at an address other than the link address needs no relocation
#   beyond the table.
# Arguments: OBJECTS, ZLIB_OBJECTS (lists joined with "|"), WORK_DIR.
string(REPLACE "|" ";" objects "${OBJECTS}")
string(REPLACE "|" ";" zlib_objects "${ZLIB_OBJECTS}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(combined "${WORK_DIR}/decompressor_core.o")

include(${CMAKE_CURRENT_LIST_DIR}/run_tool.cmake)

run(ignored ld -r -o "${combined}" ${objects} ${zlib_objects})

set(failures "")

run(undefined nm -u "${combined}")
string(REGEX REPLACE "[ \t]*U (_GLOBAL_OFFSET_TABLE_|decompressor_stack_top|decompressor_bss_end)\n" ""
       undefined "${undefined}")
string(STRIP "${undefined}" undefined)
if(NOT undefined STREQUAL "")
    string(APPEND failures "undefined symbols:\n${undefined}\n")
endif()

run(sections readelf -SW "${combined}")
string(REGEX MATCHALL "\\] [^ ]+ +[A-Z_]+ +[0-9a-f]+ +[0-9a-f]+ +[0-9a-f]+" headers "${sections}")
foreach(h IN LISTS headers)
    string(REGEX MATCH "^\\] ([^ ]+) +([A-Z_]+) +[0-9a-f]+ +[0-9a-f]+ +([0-9a-f]+)" _ "${h}")
    set(name "${CMAKE_MATCH_1}")
    set(size "${CMAKE_MATCH_3}")
    if(name MATCHES "^\\.(init_array|fini_array|preinit_array|ctors|dtors|tdata|tbss)")
        string(APPEND failures "section ${name} present\n")
    elseif(name MATCHES "^\\.data" AND NOT name MATCHES "^\\.data\\.global_address_table$"
           AND NOT name MATCHES "^\\.data\\.rel\\.ro\\.local(\\.z_errmsg)?$" AND NOT size MATCHES "^0+$")
        string(APPEND failures "initialised data in ${name} (${size} bytes)\n")
    endif()
endforeach()

run(symbols nm "${combined}")
if(NOT symbols MATCHES "[dD] global_address_table\n")
    string(APPEND failures "global_address_table missing\n")
endif()

# Absolute relocations, object by object: in the decompressor's own objects
# only the table's; in zlib's only z_errmsg in zutil.
foreach(object IN LISTS objects zlib_objects)
    run(relocations readelf -rW "${object}")
    string(REPLACE "\n" ";" lines "${relocations}")
    set(section "")
    foreach(line IN LISTS lines)
        if(line MATCHES "^Relocation section '([^']+)'")
            set(section "${CMAKE_MATCH_1}")
        elseif(line MATCHES "R_X86_64_(64|32|32S|16|8) " AND NOT section MATCHES "debug")
            if(section STREQUAL ".rela.data.global_address_table")
                continue()
            endif()
            if(object MATCHES "zutil\\.c\\.o$" AND section MATCHES "^\\.rela\\.data\\.rel\\.ro\\.local(\\.z_errmsg)?$")
                continue()
            endif()
            get_filename_component(file "${object}" NAME)
            string(APPEND failures "absolute relocation in ${file} ${section}: ${line}\n")
        endif()
    endforeach()
endforeach()

if(NOT failures STREQUAL "")
    message(FATAL_ERROR "decompressor machine objects:\n${failures}")
endif()
message(STATUS "decompressor machine objects: self-contained")
