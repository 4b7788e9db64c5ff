#!/bin/bash
# A compiler and linker launcher that appends each step's CPU seconds to $CPU_LOG, one line a
# step: user, system, wall seconds, peak memory (KB), output. For cold per-unit figures of a
# whole build without the compiler cache (the launcher replaces ccache):
#
#   cmake -S . -B B ... -DCMAKE_CXX_COMPILER_LAUNCHER=$PWD/tools/bench/cpu_launcher.sh \
#       -DCMAKE_C_COMPILER_LAUNCHER=$PWD/tools/bench/cpu_launcher.sh \
#       -DCMAKE_CXX_LINKER_LAUNCHER=$PWD/tools/bench/cpu_launcher.sh
#   CPU_LOG=/tmp/b.cpu ninja -C B -j 8
#
# Sum the log by target (CMakeFiles/<target>.dir/ in the output) to compare two builds; a
# benchmark aid, not part of the product. Custom commands (the cross builds' own launcher use)
# are logged only where they name this launcher.
out=""
prev=""
for a in "$@"; do
    [ "$prev" = "-o" ] && out=$a
    prev=$a
done
exec /usr/bin/time -a -o "${CPU_LOG:-/dev/null}" -f "%U %S %e %M $out" "$@"
