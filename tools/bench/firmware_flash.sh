#!/usr/bin/env bash
# Flash of the Cortex-M4 firmware of TFLite models as `corvane-bench --m4` builds it (its main,
# read from corvane_bench.cpp; the output folder's C, its corvane_rt headers and the shipped
# cortex_m4 archive at -O2 with --gc-sections): .text + .ARM.exidx + .data, the test input in its
# own section left out. For one or more corvane programs (say before and after a change), each
# model generated with the same options. One line per program and model; after the flash, the
# firmware's RAM (.data + .bss) and the FLASH and RAM totals of generate's own report (its summary
# table), which count the network, its weights, buffers and kernels without the firmware's main.
#
#   tools/bench/firmware_flash.sh [-O OBJECTIVE] MODEL.tflite[,MODEL...] CORVANE [CORVANE...]
#
# A measurement, not a test; it needs arm-none-eabi-gcc and /usr/bin/python3.
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
options=()
if [ "${1:-}" = -O ]; then options=(-O "$2"); shift 2; fi
[ $# -ge 2 ] || { echo "usage: $0 [-O OBJECTIVE] MODEL.tflite[,MODEL...] CORVANE [CORVANE...]" >&2; exit 2; }
IFS=, read -r -a models <<< "$1"
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The bench's firmware main, after a stand-in input of one byte.
/usr/bin/python3 - "$here/tools/bench/corvane_bench.cpp" > "$work/main.c" << 'PY'
import sys
s = open(sys.argv[1]).read()
a = s.index('kFirmwareMain = R"(') + len('kFirmwareMain = R"(')
print('#include "ai_lite_types.h"\n#define BENCH_N_IN 1')
print('static const ai_u8 bench_in_0[] __attribute__((section(".bench_input"))) = {0};')
print("static const ai_u8* const bench_in[] = {bench_in_0,};\nstatic const ai_size bench_in_size[] = {1u,};")
print(s[a:s.index(')";', a)])
PY
qemu_dir=$here/tools/runtime_qemu
printf '%-28s %-6s %10s %8s %14s %12s\n' model program flash ram report-flash report-ram
i=0
for corvane in "$@"; do
    i=$((i + 1))
    for m in "${models[@]}"; do
        out=$work/$i/$(basename "$m" .tflite)
        mkdir -p "$out"
        if ! "$corvane" generate -m "$m" --target pelmof4 "${options[@]}" -o "$out/o" -w "$out/w" > "$out/log.txt" 2>&1 ||
            ! arm-none-eabi-gcc -mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16 -O2 -std=c99 -ffp-contract=off \
                -ffunction-sections -fdata-sections -I"$out/o" -I"$out/o/corvane_rt/include" "$out"/o/*.c "$work/main.c" \
                "$qemu_dir/startup_mps2_an386.c" -T "$qemu_dir/mps2_an386.ld" -nostartfiles --specs=nosys.specs \
                -Wl,--gc-sections "$out/o/corvane_rt/lib/cortex_m4/libcorvane_rt.a" -lm -lc -lgcc -o "$out/fw.elf" >> "$out/log.txt" 2>&1; then
            printf '%-28s %-6s %10s\n' "$(basename "$m" .tflite)" "#$i" failed
            continue
        fi
        flash=$(arm-none-eabi-size -A "$out/fw.elf" | awk '$1 == ".text" || $1 == ".ARM.exidx" || $1 == ".data" {t += $2} END {print t}')
        ram=$(arm-none-eabi-size -A "$out/fw.elf" | awk '$1 == ".data" || $1 == ".bss" {t += $2} END {print t}')
        read -r rflash rram < <(awk '/^  TOTAL / {gsub(",", ""); print $2, $3}' "$out/log.txt")
        printf '%-28s %-6s %10s %8s %14s %12s\n' "$(basename "$m" .tflite)" "#$i" "$flash" "$ram" "${rflash:-?}" "${rram:-?}"
    done
done
