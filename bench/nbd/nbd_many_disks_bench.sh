#!/usr/bin/env bash
# Many disks served at once: N images, each an export of its own, under 4 KiB random reads at
# queue depth 32 from one fio job per export (one NBD connection each), all at the same time:
#   veldra-inhost  one host with N AES images mounted (--cache=writeback), served by the host's own
#                  NBD server (veldra-host --nbd-socket)
#   veldra         the same host served by `veldractl serve --no-blocksize-filter` (one nbdkit
#                  with the plugin, every letter an export)
#   nbdkit-luks    N LUKS images (aes-xts-plain64), each served by an nbdkit with the luks filter
#   raw            N raw image files, each served by an nbdkit with the file plugin (cache=none)
# on one storage (default /dev/shm). Every image is filled with random data first. Each round
# runs every server once; the figures are medians of the rounds: the IOPS of all exports
# together, and the CPU the servers' processes used meanwhile (in cores, CPU seconds over wall
# seconds).
#
#   bench/nbd/nbd_many_disks_bench.sh [--disks N] [--size SIZE] [--rounds N] [--runtime S]
#                                     [--build DIR] [--storage DIR] [--servers "NAME ..."]
#
# N disks (default 8, at most 20), SIZE each (default 256M), S seconds per run (default 5). Not
# part of `make test`; it needs fio, nbdkit, nbdcopy, qemu-img and python3.
set -euo pipefail
export LC_ALL=C

disks=8
size=256M
rounds=3
runtime=5
build=build
before=
storage=/dev/shm
luks_cipher=aes-256
servers="veldra-inhost veldra nbdkit-luks raw"
while [ $# -gt 0 ]; do
    case "$1" in
    --disks) disks=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --runtime) runtime=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --storage) storage=$2; shift 2 ;;
    --servers) servers=$2; shift 2 ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "nbd_many_disks_bench: unknown argument $1" >&2; exit 2 ;;
    esac
done
bench=nbd_many_disks_bench
passphrase="bench passphrase"
# shellcheck source=bench/nbd/peers.sh
. "$(dirname "$0")/peers.sh"
check_common_options
case "$disks" in ''|*[!0-9]*|0) die "--disks must be a positive number" ;; esac
[ "$disks" -le 20 ] || die "--disks is at most 20"
case "$runtime" in ''|*[!0-9]*|0) die "--runtime must be a positive number of seconds" ;; esac
check_trees
for p in fio nbdkit nbdcopy qemu-img python3; do
    command -v "$p" >/dev/null || die "$p is not installed"
done

work_dirs=()
pids=()
trap cleanup EXIT
letters=(E F G H I J K L M N O P Q R S T U V W X)

# The servers' processes and one URI per export, set by each start_*.
server_pids=()
uris=()

start_many_veldra() {
    local w=$1 kind=$2 tree=$3
    local vctl=$tree/tools/veldractl/veldractl host_bin=$tree/tools/host/veldra-host i
    mkdir -p -m 0700 "$w/run"
    local host_args=(--socket "$w/run/host.sock" --log "$w/host.log")
    [ "$kind" = inhost ] && host_args+=(--nbd-socket "$w/inhost.sock")
    "$host_bin" "${host_args[@]}" &
    local host_pid=$!
    pids+=("$host_pid")
    server_pids=("$host_pid")
    wait_socket "$w/run/host.sock"
    local vc=("$vctl" --socket "$w/run/host.sock" --no-start)
    for ((i = 0; i < disks; i++)); do
        "${vc[@]}" create "$w/d$i.img" --size "$bytes" --cipher aes --progress=none --passphrase-file "$w/pass" \
            --kdf-memory 8192 --kdf-passes 1 >/dev/null
        "${vc[@]}" mount "$w/d$i.img" "${letters[$i]}" --passphrase-file "$w/pass" --cache=writeback >/dev/null
    done
    local socket=$w/inhost.sock
    if [ "$kind" = plugin ]; then
        socket=$w/plugin.sock
        local serving
        serving=$("${vc[@]}" serve --background --no-blocksize-filter --unix "$socket" \
            --plugin "$tree/tools/nbd/nbdkit-veldra-plugin.so")
        local nbdkit_pid
        nbdkit_pid=$(sed -n 's/.*(nbdkit process \([0-9][0-9]*\)).*/\1/p' <<<"$serving")
        [ -n "$nbdkit_pid" ] || die "veldractl serve did not say which nbdkit serves: $serving"
        pids+=("$nbdkit_pid")
        server_pids+=("$nbdkit_pid")
    fi
    wait_socket "$socket"
    uris=()
    for ((i = 0; i < disks; i++)); do uris+=("nbd+unix:///${letters[$i]}?socket=$socket"); done
}

start_many_nbdkit() {
    local w=$1 kind=$2 i
    server_pids=()
    uris=()
    for ((i = 0; i < disks; i++)); do
        if [ "$kind" = luks ]; then
            make_luks "secret,id=sec0,file=$w/pass.raw" "$w/d$i.img"
            nbdkit -U "$w/d$i.sock" -P "$w/d$i.pid" --filter=luks file "$w/d$i.img" passphrase=+"$w/pass.raw"
        else
            truncate -s "$bytes" "$w/d$i.img"
            nbdkit -U "$w/d$i.sock" -P "$w/d$i.pid" file "$w/d$i.img" cache=none
        fi
        local pid
        pid=$(read_pidfile "$w/d$i.pid")
        pids+=("$pid")
        server_pids+=("$pid")
        uris+=("nbd+unix:///?socket=$w/d$i.sock")
    done
}

declare -A iops cores

run_server() {
    local server=$1 w
    w=$(mktemp -d "$storage/nbd-many.XXXXXX")
    work_dirs+=("$w")
    write_passphrases "$w"
    case "$server" in
    veldra-inhost) start_many_veldra "$w" inhost "${trees[0]}" ;;
    veldra) start_many_veldra "$w" plugin "${trees[0]}" ;;
    nbdkit-luks) start_many_nbdkit "$w" luks ;;
    raw) start_many_nbdkit "$w" raw ;;
    *) die "no server $server here (servers: veldra-inhost veldra nbdkit-luks raw)" ;;
    esac
    local uri jobs=()
    for uri in "${uris[@]}"; do
        nbdcopy --flush "$source_file" "$uri" || die "nbdcopy could not fill $uri"
        jobs+=(--name="d${#jobs[@]}" --uri="$uri")
    done
    local c0 t0 t1 c1
    # shellcheck disable=SC2086
    c0=$(cpu_seconds ${server_pids[*]})
    t0=$(now)
    fio --ioengine=nbd --rw=randread --bs=4k --iodepth=32 --size="$bytes" --norandommap --randrepeat=0 \
        --time_based --runtime="$runtime" --group_reporting --output-format=json --output="$w/fio.json" \
        "${jobs[@]}" >/dev/null || die "fio against $server failed"
    t1=$(now)
    # shellcheck disable=SC2086
    c1=$(cpu_seconds ${server_pids[*]})
    local rate
    rate=$(python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["jobs"][0]["read"]; print(r["total_ios"]/float(sys.argv[2]))' \
        "$w/fio.json" "$(calc "$t1 - $t0")")
    iops[$server]="${iops[$server]:-} $rate"
    cores[$server]="${cores[$server]:-} $(calc "($c1 - $c0) / ($t1 - $t0)")"
    for pid in "${server_pids[@]}"; do stop_pid "$pid"; done
    rm -rf "$w"
}

source_file=$(mktemp "$storage/nbd-many-source.XXXXXX")
work_dirs+=("$source_file")
head -c "$bytes" /dev/urandom > "$source_file"

for ((round = 1; round <= rounds; round++)); do
    echo "round $round of $rounds" >&2
    for server in $servers; do run_server "$server"; done
done

median() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo "$disks exports of $size at once, fio 4 KiB random reads at queue depth 32, one job per export," \
    "$runtime s a run, medians of $rounds rounds, $(date +%F)"
echo "$(nproc) x $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1), nbdkit $(nbdkit --version | cut -d' ' -f2)," \
    "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-14s %12s %12s %12s\n' server IOPS "CPU cores" "/nbdkit-luks"
luks=
[ -n "${iops[nbdkit-luks]:-}" ] && luks=$(median "${iops[nbdkit-luks]}")
for server in $servers; do
    rate=$(median "${iops[$server]}")
    printf '%-14s %12.0f %12.2f %12s\n' "$server" "$rate" "$(median "${cores[$server]}")" \
        "$([ -n "$luks" ] && printf '%.2f' "$(calc "$rate / $luks")" || echo -)"
done
