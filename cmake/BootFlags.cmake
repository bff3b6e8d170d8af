# Compiler flags for code that runs on the bare machine. The same sources are
# also compiled for the host (BOOT_HOST) into the unit tests.

# This tree's own headers, found from this file wherever the tree is built from.
get_filename_component(BOOT_INCLUDE_DIRS "${CMAKE_CURRENT_LIST_DIR}/../arch/x86/include" ABSOLUTE)

# 64-bit code of the decompressor and the EFI stub: no run-time library, no
# exceptions or RTTI, no red zone (firmware and interrupts may write below RSP),
# no SSE (the 32-bit road enters long mode with SSE off), position-independent
# with hidden visibility so every reference is RIP-relative; one section per
# function and object, so the decompressor's link (--gc-sections) drops what
# nothing uses, such as zlib's table of message addresses.
set(BOOT_FREESTANDING_64_FLAGS
    -m64 -ffreestanding -fno-builtin -nostdinc++
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
    -fno-stack-protector -fno-stack-clash-protection -fcf-protection=none
    -fno-asynchronous-unwind-tables -fno-unwind-tables
    -mno-red-zone -mgeneral-regs-only -mcmodel=small
    -fPIE -fvisibility=hidden -fno-plt -fno-jump-tables
    -fno-tree-loop-distribute-patterns
    -ffunction-sections -fdata-sections
    -O2 -Wall -Wextra)

# Flags for the same sources built into host tests.
set(BOOT_HOST_FLAGS -DBOOT_HOST -O2 -g -Wall -Wextra)

# boot_freestanding_object(TARGET SOURCES...): an object library for the machine.
function(boot_freestanding_object target)
    add_library(${target} OBJECT ${ARGN})
    target_include_directories(${target} PRIVATE ${BOOT_INCLUDE_DIRS})
    target_compile_options(${target} PRIVATE
        $<$<COMPILE_LANGUAGE:CXX>:${BOOT_FREESTANDING_64_FLAGS}>
        $<$<COMPILE_LANGUAGE:C>:-m64 -ffreestanding -fno-builtin -fno-stack-protector
            -fno-stack-clash-protection -fcf-protection=none -fno-asynchronous-unwind-tables
            -fno-unwind-tables -mno-red-zone -mgeneral-regs-only -fPIE -fvisibility=hidden
            -fno-plt -fno-jump-tables -fno-tree-loop-distribute-patterns
            -ffunction-sections -fdata-sections -O2>
        $<$<COMPILE_LANGUAGE:ASM>:-m64 -fPIE>)
endfunction()

# boot_host_library(TARGET SOURCES...): the same sources as a host library.
function(boot_host_library target)
    add_library(${target} STATIC ${ARGN})
    target_include_directories(${target} PUBLIC ${BOOT_INCLUDE_DIRS})
    target_compile_options(${target} PRIVATE ${BOOT_HOST_FLAGS})
    target_compile_definitions(${target} PUBLIC BOOT_HOST)
endfunction()
