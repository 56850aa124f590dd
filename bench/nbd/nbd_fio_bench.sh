#!/usr/bin/env bash
# fio's random 4 KiB reads through the NBD export, on the tiered drive and on the fast namespace alone
# (a machine of plain disks, exported the same way), in one run: IOPS and completion-latency
# percentiles of each, and their ratio. Both exports are written first over the region read, which lies
# on the drive's fast tier as the drive is made. The figures are real time: what the whole stack costs
# per request as simulated (host, StorPort stand-in, frame, engine, NVMe driver, controller model), with
# nbdkit and libnbd around it; the plugin's line gives the virtual (modelled) time per request.
#
#   bash bench/nbd/nbd_fio_bench.sh [PLUGIN] [WORKDIR]
# PLUGIN defaults to the release build's (cmake --build build/release --target nbdkit-pellmor-plugin).
# NBD_BENCH_ROUNDS (3), NBD_BENCH_RUNTIME_S (10), NBD_BENCH_REGION (32m) and NBD_BENCH_IODEPTH (8) shape the
# rounds; each round prints its line as it ends, the medians come last.
set -euo pipefail
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then
  sed -n '2,/^set -euo/p' "$0" | sed -e '/^set -euo/d' -e 's/^# \{0,1\}//'
  exit 0
fi
root=$(cd "$(dirname "$0")/../.." && pwd)
plugin=${1:-$root/build/release/tools/nbdexport/nbdkit-pellmor-plugin.so}
work=${2:-$root/build/nbd-bench}
runtime_s=${NBD_BENCH_RUNTIME_S:-10}
region=${NBD_BENCH_REGION:-32m}
depth=${NBD_BENCH_IODEPTH:-8}
for tool in nbdkit fio jq; do
  command -v "$tool" >/dev/null || { echo "nbd_fio_bench: $tool not found (scripts/setup.sh installs it)" >&2; exit 2; }
done
rm -rf "$work"
mkdir -p "$work"

# One export: fill the region, then the timed random reads; fio's JSON and the plugin's lines kept.
measure() {
  local name=$1
  shift
  bash "$root/scripts/nbd_run.sh" --plugin "$plugin" --images "$work/$name" --fresh --pause-every 0 "$@" -- sh -c "
    fio --name=fill --ioengine=nbd --uri=\"\$uri\" --rw=write --bs=128k --iodepth=4 --size=$region --verify_state_save=0 \
        --output=/dev/null &&
    fio --name=randread --ioengine=nbd --uri=\"\$uri\" --rw=randread --bs=4k --iodepth=$depth --size=$region \
        --time_based --runtime=$runtime_s --ramp_time=1 --output-format=json --output='$work/$name.json'" \
    > "$work/$name.log" 2>&1 || { tail -n 30 "$work/$name.log" >&2; echo "nbd_fio_bench: the $name run failed" >&2; exit 1; }
}
rounds=${NBD_BENCH_ROUNDS:-3}
# The two exports alternate, so that a busy machine weighs on both alike; each figure is the median.
figure() { jq -r ".jobs[0].read$2" "$work/$1.json"; }
for r in $(seq 1 "$rounds"); do
  measure "tiered-$r"
  measure "namespace-$r" --disk namespace --size 2048
  printf 'round %s of %s: tiered %.0f IOPS (p99 %.1f us), namespace %.0f IOPS (p99 %.1f us)\n' "$r" "$rounds" \
    "$(figure "tiered-$r" .iops)" "$(figure "tiered-$r" '.clat_ns.percentile["99.000000"]' | awk '{print $1 / 1000}')" \
    "$(figure "namespace-$r" .iops)" "$(figure "namespace-$r" '.clat_ns.percentile["99.000000"]' | awk '{print $1 / 1000}')"
done

median() {  # export, jq path within the read figures
  for r in $(seq 1 "$rounds"); do figure "$1-$r" "$2"; done | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'
}
declare -A fig
for e in tiered namespace; do
  fig[$e.iops]=$(median $e .iops)
  for p in 50 99 99.9; do
    fig[$e.p$p]=$(median $e ".clat_ns.percentile[\"$(printf '%.6f' $p)\"]" | awk '{print $1 / 1000}')
  done
  fig[$e.mean]=$(median $e .clat_ns.mean | awk '{print $1 / 1000}')
  fig[$e.virt]=$(sed -n 's/.*requests served (\([0-9.]*\) us virtual each.*/\1/p' "$work/$e-1.log")
done
printf '%-10s %10s %10s %10s %10s %10s %14s\n' export IOPS "p50 us" "p99 us" "p99.9 us" "mean us" "virtual us/req"
for e in tiered namespace; do
  printf '%-10s %10.0f %10.1f %10.1f %10.1f %10.1f %14s\n' "$e" "${fig[$e.iops]}" "${fig[$e.p50]}" "${fig[$e.p99]}" \
    "${fig[$e.p99.9]}" "${fig[$e.mean]}" "${fig[$e.virt]}"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
echo "tiered / namespace: IOPS $(ratio "${fig[tiered.iops]}" "${fig[namespace.iops]}"), latency p50" \
     "$(ratio "${fig[tiered.p50]}" "${fig[namespace.p50]}"), p99 $(ratio "${fig[tiered.p99]}" "${fig[namespace.p99]}")," \
     "p99.9 $(ratio "${fig[tiered.p99.9]}" "${fig[namespace.p99.9]}")"
echo "(medians of $rounds rounds of $runtime_s s of 4 KiB random reads at depth $depth over $region each;" \
     "plugin $plugin)"
