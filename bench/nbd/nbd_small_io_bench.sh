#!/usr/bin/env bash
# Small random I/O through NBD with fio's nbd engine, side by side on the same storage:
#   veldra       an AES image mounted with veldractl (--cache=writeback), served by `veldractl serve`
#   veldra-inhost the same image served by the host's own NBD server (veldra-host --nbd-socket)
#   before       the same from another build tree (--before DIR), for a before/after in one run
#   veldra-xts   an aes-xts image, otherwise as veldra
#   veldra-int   an aes-xts image made with --integrity (a tag per sector), otherwise as veldra-xts
#   before-int   the same from the --before build
#   xts-inhost, int-inhost  veldra-xts and veldra-int served by the host's own NBD server
#   qemu-nbd     qemu-nbd serving a LUKS image (aes-xts-plain64)
#   nbdkit-luks  nbdkit's luks filter over a LUKS image of the same format
#   raw          the raw image file served by nbdkit's file plugin with cache=none
# on a tmpfs file (/dev/shm) and on the disk (a directory under /var/tmp). Every image is filled
# with random data first. Cases: 4 KiB random reads and writes at queue depth 1 and 32, with 1
# job and with 4 (one NBD connection each), for RUNTIME seconds each, writes ending with a
# flush that counts in their time; and one cold 128 KiB sequential read of the whole image at
# queue depth 16, its rate taken over the time fio read for (a read of 512 MiB lasts about as
# long as fio takes to start and connect). Before every read the image's pages are written out
# and dropped from the page cache. Each round runs every server once, one after the other; the figures are medians
# of the rounds. Beside IOPS: the median latency at queue depth 1, and from `perf stat` on the
# server's processes (veldra: the host and its nbdkit; veldra-inhost: the host alone) their CPU seconds per GiB moved and
# their context switches per request.
#
#   bench/nbd/nbd_small_io_bench.sh [--size SIZE] [--rounds N] [--runtime S] [--build DIR]
#                                   [--before DIR] [--storage "DIR ..."] [--luks-cipher aes-128|aes-256]
#                                   [--cases "NAME ..."] [--servers "NAME ..."]
#
# SIZE: image size with K, M or G (default 512M). N: rounds (default 3). S: seconds per random
# case (default 3). DIR: build trees with veldractl, veldra-host and the plugin (default ./build).
# --cases and --servers run only the named cases and servers (default: all of them).
# Not part of `make test`; it needs fio, perf, nbdkit, qemu-utils and python3.
set -euo pipefail
export LC_ALL=C

size=512M
rounds=3
runtime=3
build=build
before=
storage="/dev/shm /var/tmp"
luks_cipher=aes-256
only_cases=
only_servers=
while [ $# -gt 0 ]; do
    case "$1" in
    --size) size=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --runtime) runtime=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --before) before=$2; shift 2 ;;
    --storage) storage=$2; shift 2 ;;
    --luks-cipher) luks_cipher=$2; shift 2 ;;
    --cases) only_cases=$2; shift 2 ;;
    --servers) only_servers=$2; shift 2 ;;
    -h|--help) sed -n '2,29p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "nbd_small_io_bench: unknown argument $1" >&2; exit 2 ;;
    esac
done

bench=nbd_small_io_bench
source "$(dirname "$0")/peers.sh"

check_common_options
case "$runtime" in ''|*[!0-9]*|0) die "--runtime must be a positive number of seconds" ;; esac

check_trees
for p in fio perf nbdkit nbdcopy qemu-img qemu-nbd numfmt python3; do
    command -v "$p" >/dev/null || die "$p is not installed (scripts/install-deps.sh)"
done
filterdir=$(nbdkit --dump-config | sed -n 's/^filterdir=//p')
servers="veldra veldra-inhost ${before:+before }veldra-xts veldra-int ${before:+before-int }xts-inhost int-inhost qemu-nbd"
[ -e "$filterdir/nbdkit-luks-filter.so" ] && servers="$servers nbdkit-luks"
servers="$servers raw"
if [ -n "$only_servers" ]; then
    for server in $only_servers; do
        [[ " $servers " == *" $server "* ]] || die "no server $server here (servers: $servers)"
    done
    servers=$only_servers
fi

work_dirs=()
pids=()
trap cleanup EXIT
passphrase=bench-passphrase-1

src_dir=$(mktemp -d /dev/shm/nbd-small-src.XXXXXX)
work_dirs+=("$src_dir")
source_file=$src_dir/random.bin
head -c "$bytes" /dev/urandom > "$source_file"

# Case: name, fio mode, block size, queue depth, jobs.
cases=(
    "randread-qd1 randread 4k 1 1"
    "randread-qd32 randread 4k 32 1"
    "randread-qd32x4 randread 4k 32 4"
    "randwrite-qd1 randwrite 4k 1 1"
    "randwrite-qd32 randwrite 4k 32 1"
    "randwrite-qd32x4 randwrite 4k 32 4"
    "seqread-128k read 128k 16 1"
)

if [ -n "$only_cases" ]; then
    chosen=()
    for c in "${cases[@]}"; do [[ " $only_cases " == *" ${c%% *} "* ]] && chosen+=("$c"); done
    [ ${#chosen[@]} -gt 0 ] || die "none of the cases $only_cases exists"
    cases=("${chosen[@]}")
fi

declare -A figures  # "storage,server,case,metric" -> space-separated values of every round

add() { figures[$1]="${figures[$1]:-} $2"; }

# One fio run against the started server, with perf stat on its processes.
# $1: storage, $2: server, then the case's fields.
run_case() {
    local base=$1 server=$2 name=$3 mode=$4 bs=$5 qd=$6 jobs=$7
    local out=$peer_w/fio.json stat=$peer_w/perf.txt extra=()
    case "$mode" in
    *write) extra=(--end_fsync=1 --time_based --runtime="$runtime") ;;
    randread) extra=(--time_based --runtime="$runtime") ;;
    esac
    [ "$mode" = randwrite ] || drop_cache "$peer_image"
    # shellcheck disable=SC2086
    perf stat -x, -e task-clock,context-switches -p "$(tr ' ' , <<<"$peer_pids")" -o "$stat" &
    local perf_pid=$!
    sleep 0.3
    local t0 t1
    t0=$(now)
    fio --name=b --ioengine=nbd --uri="$peer_uri" --rw="$mode" --bs="$bs" --iodepth="$qd" --numjobs="$jobs" \
        --size="$bytes" --norandommap --randrepeat=0 --group_reporting --output-format=json --output="$out" \
        "${extra[@]}" >/dev/null || die "fio $name against $server failed"
    t1=$(now)
    kill -INT "$perf_pid"
    wait "$perf_pid" || true
    python3 - "$out" "$stat" "$(calc "$t1 - $t0")" <<'EOF' > "$peer_w/figures.txt"
import json, sys
job = json.load(open(sys.argv[1]))["jobs"][0]
side = job["read"] if job["read"]["total_ios"] else job["write"]
ios, moved, whole = side["total_ios"], side["io_bytes"], float(sys.argv[3])
# A read of the whole image (no --runtime) lasts a fraction of a second, about as long as fio takes
# to start and connect: its rate counts the reading alone, as fio timed it.
seconds = whole if "runtime" in job["job options"] else side["runtime"] / 1000.0
cpu_ms = switches = 0.0
for line in open(sys.argv[2]):
    f = line.strip().split(",")
    if len(f) > 2 and f[2].startswith("task-clock"):
        cpu_ms = float(f[0])
    elif len(f) > 2 and f[2].startswith("context-switches"):
        switches = float(f[0])
p50 = side["clat_ns"]["percentile"].get("50.000000", 0) / 1000.0
print(ios / seconds, moved / seconds / 1e6, p50, cpu_ms / 1000.0 / (moved / 2**30), switches / ios, ios / whole)
EOF
    local iops mbps p50 cpu cs whole
    read -r iops mbps p50 cpu cs whole < "$peer_w/figures.txt"
    add "$base,$server,$name,iops" "$iops"
    add "$base,$server,$name,whole" "$whole"
    add "$base,$server,$name,mbps" "$mbps"
    add "$base,$server,$name,p50" "$p50"
    add "$base,$server,$name,cpu" "$cpu"
    add "$base,$server,$name,cs" "$cs"
}

run_server() {
    local base=$1 w=$2 server=$3
    case "$server" in
    veldra) start_veldra "$w" writeback veldra "${trees[0]}" ;;
    veldra-inhost) start_veldra_in_host "$w" writeback veldra-inhost "${trees[0]}" ;;
    before) start_veldra "$w" writeback before "${trees[1]}" ;;
    veldra-xts) start_veldra "$w" writeback veldra-xts "${trees[0]}" aes-xts ;;
    veldra-int) start_veldra "$w" writeback veldra-int "${trees[0]}" aes-xts --integrity ;;
    before-int) start_veldra "$w" writeback before-int "${trees[1]}" aes-xts --integrity ;;
    xts-inhost) start_veldra_in_host "$w" writeback xts-inhost "${trees[0]}" aes-xts ;;
    int-inhost) start_veldra_in_host "$w" writeback int-inhost "${trees[0]}" aes-xts --integrity ;;
    qemu-nbd) start_qemu_nbd "$w" ;;
    nbdkit-luks) start_nbdkit_luks "$w" ;;
    raw) start_raw "$w" ;;
    esac
    nbdcopy --flush "$source_file" "$peer_uri" || die "nbdcopy could not fill $server's image"
    local c
    for c in "${cases[@]}"; do
        # shellcheck disable=SC2086
        run_case "$base" "$server" $c
    done
    stop_peer
}

for s in $storage; do
    [ -d "$s" ] || die "no directory $s"
done
for ((round = 1; round <= rounds; round++)); do
    for s in $storage; do
        echo "round $round of $rounds: $s" >&2
        w=$(mktemp -d "$s/nbd-small.XXXXXX")
        work_dirs+=("$w")
        write_passphrases "$w"
        for server in $servers; do run_server "$s" "$w" "$server"; done
        rm -rf "$w"
    done
done

median() { printf '%s\n' $1 | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
fig() { [ -n "${figures[$1]:-}" ] && median "${figures[$1]}"; true; }
# " a/b" in a column, or " -" when either was not measured.
ratio() {
    if [ -n "$1" ] && [ -n "$2" ]; then printf ' %10.2f' "$(calc "$1 / $2")"; else printf ' %10s' -; fi
}

# One table per storage and metric: a column per server, then veldra's ratios.
# $1: storage, $2: metric, $3: title, $4: printf format of a figure, $5: "high" when more is better.
table() {
    local s=$1 metric=$2 title=$3 format=$4 better=$5 c name server v best raw line
    echo
    echo "$title"
    line=$(printf '%-17s' case)
    for server in $servers; do line+=$(printf ' %12s' "$server"); done
    line+=$(printf ' %10s %10s %10s %10s %10s %10s' "/best-luks" "/raw" "int/xts" "in/best" "in/raw" "in/veldra")
    line+=$(printf ' %10s' "in-int/xts")
    [ -n "$before" ] && line+=$(printf ' %10s %10s' "/before" "int/before")
    echo "$line"
    for c in "${cases[@]}"; do
        name=${c%% *}
        [ "$metric" = p50 ] && [[ "$name" != *qd1 ]] && continue
        line=$(printf '%-17s' "$name")
        best=
        for server in $servers; do
            v=$(fig "$s,$server,$name,$metric")
            [ -n "$v" ] || { line+=$(printf ' %12s' -); continue; }
            line+=$(printf " %12$format" "$v")
            case "$server" in
            qemu-nbd|nbdkit-luks)
                if [ -z "$best" ] || { [ "$better" = high ] && greater "$v" "$best"; } ||
                    { [ "$better" = low ] && greater "$best" "$v"; }; then best=$v; fi ;;
            esac
        done
        v=$(fig "$s,veldra,$name,$metric")
        line+=$(ratio "$v" "$best")
        line+=$(ratio "$v" "$(fig "$s,raw,$name,$metric")")
        line+=$(ratio "$(fig "$s,veldra-int,$name,$metric")" "$(fig "$s,veldra-xts,$name,$metric")")
        local inhost
        inhost=$(fig "$s,veldra-inhost,$name,$metric")
        line+=$(ratio "$inhost" "$best")
        line+=$(ratio "$inhost" "$(fig "$s,raw,$name,$metric")")
        line+=$(ratio "$inhost" "$v")
        line+=$(ratio "$(fig "$s,int-inhost,$name,$metric")" "$(fig "$s,xts-inhost,$name,$metric")")
        [ -n "$before" ] && line+=$(ratio "$v" "$(fig "$s,before,$name,$metric")")
        [ -n "$before" ] && line+=$(ratio "$(fig "$s,veldra-int,$name,$metric")" "$(fig "$s,before-int,$name,$metric")")
        echo "$line"
    done
}

echo
echo "Small I/O through NBD (fio $(fio --version | sed 's/^fio-//'), nbd engine), $(numfmt --to=iec "$bytes") images, ${runtime} s per random case, medians of $rounds rounds, $(date -u +%Y-%m-%d)"
echo "$(nproc) x $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1), nbdkit $(nbdkit --version | cut -d' ' -f2), qemu $(qemu-img --version | head -1 | cut -d' ' -f3), load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "LUKS: $luks_cipher-xts-plain64; veldra: aes, --cache=writeback${before:+; before: $before}"
for s in $storage; do
    echo
    echo "=== storage: $s ($(df --output=fstype "$s" | tail -1))"
    table "$s" iops "IOPS (seqread-128k: 128 KiB reads per second of the read itself)" .0f high
    table "$s" whole "the same over the whole fio run, its start and connection included" .0f high
    table "$s" p50 "queue depth 1: median completion latency, microseconds" .1f low
    table "$s" cpu "CPU seconds per GiB moved, the server's processes" .1f low
    table "$s" cs "context switches per request, the server's processes" .2f low
done
echo
echo "/best-luks: veldra against the better of qemu-nbd and nbdkit-luks; /raw: against the raw file; /before: against the --before build."
echo "in/best, in/raw, in/veldra: veldra-inhost (the host's own NBD server) against the better LUKS server, the raw file and veldra."
echo "int/xts, in-int/xts: the integrity image against the same without integrity, through the plugin and the host's own server; int/before: veldra-int against before-int."
echo "Rates count every request over the whole fio run, the final flush of writes included, except"
echo "seqread-128k's in the first table: the time fio took to read the image, without its start."
