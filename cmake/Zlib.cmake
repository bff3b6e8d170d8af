# zlib from Debian's source package, built twice: freestanding (raw inflate
# only, for the decompressor) and for the host (inflate and deflate, for the
# image build and the tests). Nothing of zlib is changed.

set(ZLIB_INFLATE_SOURCES
    ${ZLIB_SOURCE_DIR}/inflate.c ${ZLIB_SOURCE_DIR}/inftrees.c ${ZLIB_SOURCE_DIR}/inffast.c
    ${ZLIB_SOURCE_DIR}/zutil.c ${ZLIB_SOURCE_DIR}/adler32.c ${ZLIB_SOURCE_DIR}/crc32.c)
set(ZLIB_DEFLATE_SOURCES
    ${ZLIB_SOURCE_DIR}/deflate.c ${ZLIB_SOURCE_DIR}/trees.c)

# Z_SOLO: no C library; the caller supplies the allocator.
boot_freestanding_object(zlib_boot ${ZLIB_INFLATE_SOURCES})
target_compile_definitions(zlib_boot PRIVATE Z_SOLO)
target_compile_options(zlib_boot PRIVATE -w)

add_library(zlib_host STATIC ${ZLIB_INFLATE_SOURCES} ${ZLIB_DEFLATE_SOURCES})
target_include_directories(zlib_host PUBLIC ${ZLIB_SOURCE_DIR})
target_compile_options(zlib_host PRIVATE -O2 -w)
set_target_properties(zlib_host PROPERTIES POSITION_INDEPENDENT_CODE ON)
