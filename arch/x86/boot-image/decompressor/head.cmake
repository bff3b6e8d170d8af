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

# The kernel-area examination (kernel_area.cpp) once more, as 32-bit code
# for the 32-bit start, which asks before it writes its page tables: compiled
# with -m32 to assembly and assembled into a 64-bit object, as the head's own
# 32-bit code is. It must stand alone (no call out of it: everything else in
# the link is 64-bit code) and hold no absolute address (the link check);
# only its entry stays global.
set(KERNEL_AREA_32_FLAGS
    -std=c++20 -m32 -march=i686 -mpreferred-stack-boundary=2
    -ffreestanding -fno-builtin -nostdinc++
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
    -fno-stack-protector -fno-stack-clash-protection -fcf-protection=none
    -fno-asynchronous-unwind-tables -fno-unwind-tables -mgeneral-regs-only
    -fno-pic -fno-pie -fno-jump-tables -fno-tree-loop-distribute-patterns
    -fno-toplevel-reorder -ffunction-sections -fdata-sections
    -O2 -Wall -Wextra -DKERNEL_AREA_32)
set(KERNEL_AREA_32_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/kernel_area.cpp)
set(KERNEL_AREA_32_ASM ${CMAKE_CURRENT_BINARY_DIR}/kernel_area_32.s)
set(KERNEL_AREA_32_RAW ${CMAKE_CURRENT_BINARY_DIR}/kernel_area_32_raw.o)
set(KERNEL_AREA_32_OBJECT ${CMAKE_CURRENT_BINARY_DIR}/kernel_area_32.o)
add_custom_command(
    OUTPUT ${KERNEL_AREA_32_OBJECT}
    COMMAND ${CMAKE_CXX_COMPILER} ${KERNEL_AREA_32_FLAGS} -I${BOOT_INCLUDE_DIRS}
            -MD -MF ${KERNEL_AREA_32_ASM}.d -MT ${KERNEL_AREA_32_OBJECT}
            -S ${KERNEL_AREA_32_SOURCE} -o ${KERNEL_AREA_32_ASM}
    COMMAND ${CMAKE_CXX_COMPILER} -m64 -c -x assembler ${KERNEL_AREA_32_ASM} -o ${KERNEL_AREA_32_RAW}
    COMMAND ${CMAKE_OBJCOPY} --keep-global-symbol=kernel_area_fault_32
            ${KERNEL_AREA_32_RAW} ${KERNEL_AREA_32_OBJECT}
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DOBJECT=${KERNEL_AREA_32_OBJECT}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/standalone_object_check.cmake
    DEPENDS ${KERNEL_AREA_32_SOURCE} ${CMAKE_CURRENT_SOURCE_DIR}/standalone_object_check.cmake
    DEPFILE ${KERNEL_AREA_32_ASM}.d
    COMMENT "Kernel-area check for the 32-bit start"
    VERBATIM)
add_custom_target(kernel_area_32 DEPENDS ${KERNEL_AREA_32_OBJECT})

set(DECOMPRESSOR_OBJECT_FILES
    $<TARGET_OBJECTS:decompressor_head>
    ${KERNEL_AREA_32_OBJECT}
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
add_dependencies(decompressor_objects decompressor_head kernel_area_32 decompressor_boot efi_stub_boot
                 zlib_boot)
