# The decompressor's head (entries, long-mode set-up, relocation, processor
# check, its own memory) and what the image build needs to link the
# decompressor once per kernel: the linker script and the list of objects.

boot_freestanding_object(decompressor_head
    head_32.S
    head_64.S
    relocated_entry.S
    check_long_mode_cpu.S
    decompressor_memory.S
    head_defs_check.cpp)

set(DECOMPRESSOR_OBJECT_FILES
    $<TARGET_OBJECTS:decompressor_head>
    $<TARGET_OBJECTS:decompressor_boot>
    $<TARGET_OBJECTS:efi_stub_boot>
    $<TARGET_OBJECTS:zlib_boot>
    CACHE INTERNAL "Objects linked into the decompressor")
set(DECOMPRESSOR_LINKER_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/decompressor.ld
    CACHE INTERNAL "Linker script of the decompressor")
set(DECOMPRESSOR_OBJECTS_RSP ${CMAKE_CURRENT_BINARY_DIR}/decompressor_objects.rsp
    CACHE INTERNAL "Response file naming the decompressor's objects for the linker")
file(GENERATE OUTPUT ${DECOMPRESSOR_OBJECTS_RSP}
     CONTENT "$<JOIN:${DECOMPRESSOR_OBJECT_FILES},\n>\n")

add_custom_target(decompressor_objects)
add_dependencies(decompressor_objects decompressor_head decompressor_boot efi_stub_boot zlib_boot)
