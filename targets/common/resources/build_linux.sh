#!/bin/sh
# Builds the run-time library from the sources beside this script (src/, include/) with CMake and
# installs it below the folder given by --install= (relative to the working folder):
# include/, lib/static/libruntime.a and an empty bin/.
#   --debug      unoptimised build with debug information
#   --operators  the per-layer observer compiled in
set -eu
here=$(cd "$(dirname "$0")" && pwd)
install=""
debug=0
operators=0
for arg in "$@"; do
    case "$arg" in
    --install=*) install=${arg#--install=} ;;
    --debug) debug=1 ;;
    --operators) operators=1 ;;
    *) echo "build_linux.sh: unknown option $arg" >&2; exit 2 ;;
    esac
done
[ -n "$install" ] || { echo "build_linux.sh: --install=<folder> is required" >&2; exit 2; }
[ -d "$here/src" ] || { echo "build_linux.sh: no run-time sources in $here/src" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
cat > "$work/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(runtime C)
file(GLOB srcs "$here/src/*.c")
add_library(runtime STATIC \${srcs})
target_include_directories(runtime PRIVATE "$here/include" "$here/src")
set_target_properties(runtime PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF)
target_compile_options(runtime PRIVATE -ffp-contract=off)
if($operators)
    target_compile_definitions(runtime PRIVATE CORVANE_RT_OBSERVER)
endif()
CMAKE
type=Release
[ "$debug" = 1 ] && type=Debug
cmake -S "$work" -B "$work/build" -DCMAKE_BUILD_TYPE=$type
cmake --build "$work/build"
mkdir -p "$install/include" "$install/lib/static" "$install/bin"
cp "$here"/include/*.h "$install/include/"
cp "$work/build/libruntime.a" "$install/lib/static/libruntime.a"
