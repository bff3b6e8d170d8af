#!/usr/bin/env bash
# The tree configured and built as a subdirectory of another project (its
# own top directory and build directory elsewhere): the test kernel built
# there is this build's, and the image build program built there makes the
# same image of a kernel as this build's.
#
#   subproject_build.sh TREE SCRATCH GENERATOR ZLIB_SOURCE_DIR KERNEL IMAGE TEST_KERNEL
#
# SCRATCH is emptied and holds the outer project and its build. The version
# text's variables come from the environment, as they came for IMAGE.
set -euo pipefail
tree=$1 scratch=$2 generator=$3 zlib=$4 kernel=$5 expected=$6 test_kernel=$7
rm -rf "$scratch"
mkdir -p "$scratch/outer"
cat > "$scratch/outer/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(outer_product LANGUAGES C)
add_subdirectory("$tree" ovren)
EOF
build=$scratch/build
cmake -S "$scratch/outer" -B "$build" -G "$generator" -DBOOT_BUILD_TESTS=OFF \
  -DZLIB_SOURCE_DIR="$zlib" > "$scratch/configure.log" 2>&1 ||
  { cat "$scratch/configure.log"; echo "configure as a subdirectory failed"; exit 1; }
cmake --build "$build" -j 4 --target mkimage_tool ovren_test_kernel > "$scratch/build.log" 2>&1 ||
  { tail -n 40 "$scratch/build.log"; echo "build as a subdirectory failed"; exit 1; }
OVREN_BUILD_DIR=$build/ovren "$tree/arch/x86/boot-image/tools/mkimage" "$kernel" "$scratch/image"
cmp "$build/ovren/arch/x86/kernel/ovren_test_kernel" "$test_kernel"
cmp "$scratch/image" "$expected"
echo "built as a subdirectory: the same test kernel, the same image"
