#!/bin/sh
# Builds the run-time library from the sources beside this script (src/, include/) with CMake and
# installs it below the folder given by --install= (relative to the working folder):
# include/, lib/static/libruntime.a (and libruntime_dense_pairs.a) and an empty bin/.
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
# runtime_dense_pairs reads dense weights in pairs of output channels (the in-sensor family's layout).
foreach(lib runtime runtime_dense_pairs)
    add_library(\${lib} STATIC \${srcs})
    target_include_directories(\${lib} PRIVATE "$here/include" "$here/src")
    set_target_properties(\${lib} PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF POSITION_INDEPENDENT_CODE ON)
    target_compile_options(\${lib} PRIVATE -ffp-contract=off)
    if($operators)
        target_compile_definitions(\${lib} PRIVATE CORVANE_RT_OBSERVER)
    endif()
endforeach()
target_compile_definitions(runtime_dense_pairs PRIVATE CORVANE_RT_DENSE_GROUP=2)
CMAKE
type=Release
[ "$debug" = 1 ] && type=Debug
cmake -S "$work" -B "$work/build" -DCMAKE_BUILD_TYPE=$type
cmake --build "$work/build"
mkdir -p "$install/include" "$install/lib/static" "$install/bin"
cp "$here"/include/*.h "$install/include/"
cp "$work/build/libruntime.a" "$install/lib/static/libruntime.a"
cp "$work/build/libruntime_dense_pairs.a" "$install/lib/static/libruntime_dense_pairs.a"
