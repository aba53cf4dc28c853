#!/usr/bin/env bash
# The everyday file-system path without root: an export shown as a file by nbdfuse, ext4 on it
# made with mkfs.ext4 and mounted with fuse2fs, a tree of files copied in and the file system
# unmounted (fuse2fs writes what it holds and ends), side by side on the same storage:
#   veldra   an AES image mounted with veldractl (--cache=writeback), served by `veldractl serve
#            --no-blocksize-filter`
#   before   the same from another build tree (--before DIR)
#   inhost   as veldra, served by the host's own NBD server (veldra-host --nbd-socket), no nbdkit
#   serve    as veldra, served as `veldractl serve` does by default (nbdkit's blocksize filter
#            in front of the plugin)
#   raw      the raw image file served by nbdkit's file plugin
#   luks     a LUKS image (--luks-cipher, XTS) served by nbdkit's luks filter over its file plugin
# The time counted is the copy and the unmount; the figures are medians of the rounds, beside
# the CPU seconds the server's processes (for veldra the host and its nbdkit) used meanwhile.
#
#   bench/nbd/nbd_fuse_chain_bench.sh [--size SIZE] [--tree MB] [--rounds N] [--build DIR]
#                                     [--before DIR] [--storage DIR] [--servers "NAME ..."]
#                                     [--connections N] [--luks-cipher aes-128|aes-256]
#
# SIZE: image size (default 256M; mkfs.ext4 gives a file system below 512 MiB 1 KiB blocks, so
# the chain writes 1 KiB at a time, and 4 KiB blocks from 512 MiB on). MB: the tree's size in
# MiB, files of 128 KiB in folders of 40 (default 50). N: rounds (default 3). DIR: build trees
# with veldractl, veldra-host and the plugin (default ./build). --connections: nbdfuse's NBD
# connections (its -C; by default it opens 4 to a server that allows several). Not part of
# `make test`; it needs nbdfuse, fuse2fs, mkfs.ext4, nbdkit and, for luks, qemu-img.
set -euo pipefail
export LC_ALL=C

size=256M
tree_mb=50
rounds=3
build=build
before=
storage=/dev/shm
only_servers=
connections=
luks_cipher=aes-256
while [ $# -gt 0 ]; do
    case "$1" in
    --size) size=$2; shift 2 ;;
    --tree) tree_mb=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --before) before=$2; shift 2 ;;
    --storage) storage=$2; shift 2 ;;
    --servers) only_servers=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --luks-cipher) luks_cipher=$2; shift 2 ;;
    -h|--help) sed -n '2,26p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "nbd_fuse_chain_bench: unknown argument $1" >&2; exit 2 ;;
    esac
done

bench=nbd_fuse_chain_bench
source "$(dirname "$0")/peers.sh"
check_common_options
case "$tree_mb" in ''|*[!0-9]*|0) die "--tree must be a positive number of MiB" ;; esac
case "$connections" in ''|[1-9]|[1-9][0-9]) ;; *) die "--connections must be a number from 1 to 99" ;; esac

check_trees
for p in nbdfuse fuse2fs mkfs.ext4 fusermount3 nbdkit; do
    command -v "$p" >/dev/null || die "$p is not installed"
done
servers="veldra ${before:+before }inhost serve raw luks"
[ -n "$only_servers" ] && servers=$only_servers
[[ " $servers " == *" luks "* ]] && { command -v qemu-img >/dev/null || die "qemu-img is not installed (needed for luks)"; }

work_dirs=()
pids=()
trap cleanup EXIT
passphrase=bench-passphrase-1

src=$(mktemp -d /dev/shm/nbd-fuse-src.XXXXXX)
work_dirs+=("$src")
for ((i = 0; i < tree_mb * 8; i++)); do
    d=$src/tree/d$((i / 40))
    mkdir -p "$d"
    head -c 131072 /dev/urandom > "$d/f$i"
done

declare -A times cpus

# Mounts the started export through nbdfuse and fuse2fs, copies the tree in, unmounts; prints
# the seconds of the copy and the unmount, and the CPU seconds the server used meanwhile.
run_chain() {
    local w=$1 fuse=$1/fuse mnt=$1/mnt
    mkdir -p "$fuse" "$mnt"
    nbdfuse ${connections:+-C "$connections"} -P "$w/nbdfuse.pid" "$fuse/disk" "$peer_uri" >"$w/nbdfuse.log" 2>&1 &
    local fuse_pid=$!
    pids+=("$fuse_pid")
    for _ in $(seq 400); do [ -s "$w/nbdfuse.pid" ] && break; sleep 0.05; done
    [ -s "$w/nbdfuse.pid" ] || die "nbdfuse did not start"
    mkfs.ext4 -F -q "$fuse/disk" || die "mkfs.ext4 failed"
    fuse2fs -f "$fuse/disk" "$mnt" >"$w/fuse2fs.log" 2>&1 &
    local fs_pid=$!
    pids+=("$fs_pid")
    for _ in $(seq 400); do mountpoint -q "$mnt" && break; sleep 0.05; done
    mountpoint -q "$mnt" || die "fuse2fs did not mount"
    local t0 t1 c0 c1
    # shellcheck disable=SC2086
    c0=$(cpu_seconds $peer_pids)
    t0=$(now)
    cp -r "$src/tree" "$mnt/"
    fusermount3 -u "$mnt"
    wait "$fs_pid" || die "fuse2fs failed"
    t1=$(now)
    # shellcheck disable=SC2086
    c1=$(cpu_seconds $peer_pids)
    fusermount3 -u "$fuse"
    wait "$fuse_pid" || true
    rm -f "$w/nbdfuse.pid"
    echo "$(calc "$t1 - $t0") $(calc "$c1 - $c0")"
}

for ((round = 1; round <= rounds; round++)); do
    echo "round $round of $rounds" >&2
    for server in $servers; do
        w=$(mktemp -d "$storage/nbd-fuse.XXXXXX")
        work_dirs+=("$w")
        write_passphrases "$w"
        case "$server" in
        veldra) start_veldra "$w" writeback veldra "${trees[0]}" ;;
        before) start_veldra "$w" writeback before "${trees[1]}" ;;
        serve) serve_filter=1 start_veldra "$w" writeback serve "${trees[0]}" ;;
        inhost) start_veldra_in_host "$w" writeback inhost "${trees[0]}" ;;
        raw) start_raw "$w" ;;
        luks) start_nbdkit_luks "$w" ;;
        *) die "no server $server here (servers: veldra before inhost serve raw luks)" ;;
        esac
        result=$(run_chain "$w") || die "the chain through $server failed"
        read -r t c <<<"$result"
        times[$server]="${times[$server]:-} $t"
        cpus[$server]="${cpus[$server]:-} $c"
        stop_peer
        rm -rf "$w"
    done
done

median() { printf '%s\n' $1 | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo
echo "nbdfuse $(nbdfuse --version | head -1 | cut -d' ' -f2)${connections:+ -C $connections} + fuse2fs, ${tree_mb} MiB in 128 KiB files copied in and unmounted, $(numfmt --to=iec "$bytes") images on $storage, medians of $rounds rounds, $(date -u +%Y-%m-%d)"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-10s %10s %10s %10s %10s\n' server seconds /raw /luks "CPU s"
ratio_to() {
    [[ " $servers " == *" $2 "* ]] || { echo -; return; }
    printf '%.2f' "$(calc "$1 / $(median "${times[$2]}")")"
}
for server in $servers; do
    t=$(median "${times[$server]}")
    printf '%-10s %10.2f %10s %10s %10.2f\n' "$server" "$t" "$(ratio_to "$t" raw)" "$(ratio_to "$t" luks)" \
        "$(median "${cpus[$server]}")"
done
