#!/usr/bin/env bash
# Instructions `generate` runs (callgrind's total, the main process's threads) on the large graphs
# and a few shared models, for one build or two: big_generate_seconds.sh --instructions.
#
#   tools/bench/generate_instructions.sh --models DIR [--after PATH] [--before PATH]
#                                        [--target NAME] [--memory-pool FILE] [MODEL...]
exec "$(dirname "$0")/big_generate_seconds.sh" --instructions "$@"
