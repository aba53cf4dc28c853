#!/usr/bin/env bash
# Prints how many CPUs this process can keep busy: the CPUs it may run on (nproc follows
# taskset and cpuset limits), lowered to a CPU quota of its cgroup when one is set (a
# container limited to 2 CPUs of 64 gets 2). Builds, test runs and fuzzing size themselves
# from it.
set -euo pipefail

cpus=$(nproc)

# The quota of the cgroup this process is in, rounded up to whole CPUs: cgroup v2 (cpu.max,
# "QUOTA PERIOD" or "max PERIOD"), else cgroup v1 (cpu.cfs_quota_us, -1 for none).
quota=
period=
v2=$(sed -n 's/^0:://p' /proc/self/cgroup 2>/dev/null | head -n 1)
if [ -n "$v2" ] && [ -r "/sys/fs/cgroup$v2/cpu.max" ]; then
  read -r quota period <"/sys/fs/cgroup$v2/cpu.max"
else
  v1=$(sed -n 's/^[0-9]*:[^:]*\bcpu\b[^:]*://p' /proc/self/cgroup 2>/dev/null | head -n 1)
  for dir in "/sys/fs/cgroup/cpu$v1" "/sys/fs/cgroup/cpu,cpuacct$v1" /sys/fs/cgroup/cpu; do
    if [ -r "$dir/cpu.cfs_quota_us" ]; then
      quota=$(cat "$dir/cpu.cfs_quota_us")
      period=$(cat "$dir/cpu.cfs_period_us")
      break
    fi
  done
fi
if [[ $quota =~ ^[0-9]+$ ]] && [[ $period =~ ^[0-9]+$ ]] && [ "$quota" -gt 0 ] && [ "$period" -gt 0 ]; then
  limit=$(((quota + period - 1) / period))
  [ "$limit" -ge "$cpus" ] || cpus=$limit
fi
echo "$cpus"
