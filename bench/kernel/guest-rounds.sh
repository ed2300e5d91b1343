#!/bin/sh
# Runs inside the kernel test VM for bench/kernel/run-kernel-bench: the
# exchange and presence programs of our build and, when OLD is given, of
# another build, in ROUNDS rounds.  Each round runs both sides' exchanges,
# then both sides' presence cycles; the side that goes first alternates.
# Each run writes RESULTS/{bench,presence}-{ours,old}-ROUND.json.  The other
# build's presence program gets no --carrier-drops: it may predate the option.
#
#   sh bench/kernel/guest-rounds.sh ROUNDS ITERATIONS CYCLES DROPS RESULTS OURS [OLD]
set -e
rounds=$1 iterations=$2 cycles=$3 drops=$4 results=$5 ours=$6 old=${7:-}
mkdir -p "${results}"
r=0
while [ "${r}" -lt "${rounds}" ]; do
  if [ $((r % 2)) -eq 0 ]; then sides="ours old"; else sides="old ours"; fi
  for side in ${sides}; do
    if [ "${side}" = ours ]; then dir=${ours}; else dir=${old}; fi
    [ -n "${dir}" ] || continue
    "${dir}/zelp_kernel_bench" --iterations "${iterations}" --json "${results}/bench-${side}-${r}.json"
  done
  if [ "${cycles}" -gt 0 ]; then
    for side in ${sides}; do
      if [ "${side}" = ours ]; then
        "${ours}/zelp_kernel_presence" --cycles "${cycles}" --carrier-drops "${drops}" \
          --json "${results}/presence-ours-${r}.json"
      elif [ -n "${old}" ]; then
        "${old}/zelp_kernel_presence" --cycles "${cycles}" --json "${results}/presence-old-${r}.json"
      fi
    done
  fi
  r=$((r + 1))
done
