# The fuzz targets, one per parser of outside input. Each NAME is NAME.cpp in
# this folder, defining LLVMFuzzerTestOneInput and fuzz::seeds(). MAX_LEN
# bounds its inputs; SHORT halves its time (see ../CMakeLists.txt). Every
# target has the decompressor's core and the fakes; LINK adds other
# libraries of clang/CMakeLists.txt. A new parser gets one line here and one
# source file.
fuzz_target(option_search  MAX_LEN 4096)
fuzz_target(early_serial   MAX_LEN 512)
fuzz_target(gzip_elf       MAX_LEN 4096  LINK fuzz_mkimage)
fuzz_target(mkimage_kernel MAX_LEN 65536 LINK fuzz_mkimage)
fuzz_target(mkimage_setup  MAX_LEN 16384 LINK fuzz_mkimage)
fuzz_target(setup_options    MAX_LEN 4096  SHORT LINK fuzz_setup)
fuzz_target(setup_printf     MAX_LEN 1024  SHORT LINK fuzz_setup)
fuzz_target(efi_load_options MAX_LEN 4096  SHORT LINK fuzz_efi_stub)
fuzz_target(efi_memory_map   MAX_LEN 4096  SHORT LINK fuzz_efi_stub)
fuzz_target(efi_initrd_names MAX_LEN 4096  SHORT LINK fuzz_efi_stub)
fuzz_target(efi_page_alloc   MAX_LEN 1024  SHORT LINK fuzz_efi_stub)
