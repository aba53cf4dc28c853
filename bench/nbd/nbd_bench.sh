#!/usr/bin/env bash
# Sequential durable write and read through NBD, side by side on the same storage:
#   veldra       an AES image mounted with veldractl (--cache=writeback, the default), served by
#                `veldractl serve`
#   veldra-inhost the veldra image served by the host's own NBD server (veldra-host --nbd-socket)
#   veldra-none  the same with --cache=none (the image opened with O_DIRECT)
#   veldra-xts   an aes-xts image (XTS-AES-256, the volume at 4096), otherwise as veldra
#   veldra-int   an aes-xts image made with --integrity (a tag per sector), otherwise as veldra-xts
#   veldra-int1  the same with the first tag kind (keyed BLAKE2b, --cipher aes-xts+integrity)
#   qemu-nbd     qemu-nbd serving a LUKS image (aes-xts-plain64)
#   nbdkit-luks  nbdkit's luks filter over a LUKS image of the same format
#   raw          the raw image file served by nbdkit's file plugin with cache=none (the storage's limit)
#   dd-qd1       dd with direct I/O, 256 KiB at a time at the image layout (volume 512 bytes in), one
#                transfer at a time, without any encryption, then fdatasync
# on a tmpfs file (/dev/shm) and on the disk (a directory under /var/tmp). Each write is one
# `nbdcopy --flush` run onto a fresh image (random data from a tmpfs file; the flush at the end
# makes the data durable, and its time counts); each read is one nbdcopy run from the export into
# null:, after the image's pages were written out and dropped from the page cache, so reads on
# the disk come from the disk. Every peer runs once per round, the peers one after the other, for
# ROUNDS rounds; the figures are the medians.
#
#   bench/nbd/nbd_bench.sh [--size SIZE] [--rounds N] [--build DIR] [--before DIR]
#                          [--storage "DIR ..."] [--luks-cipher aes-128|aes-256] [--rows "ROW ..."]
#
# SIZE: bytes with K, M or G (default 1G). N: rounds, at least 1 (default 3). DIR: the build tree
# with veldractl, veldra-host and the plugin (default ./build); --before adds a row "before",
# the veldra row's server from that other tree, "before-inhost", veldra-inhost's, and
# "before-int", veldra-int's, for a before/after in one run. --rows runs only the rows named (the table's names; raw always runs,
# since the ratios need it). Not part of `make test`.
set -euo pipefail
export LC_ALL=C

size=1G
rounds=3
build=build
before=
storage="/dev/shm /var/tmp"
luks_cipher=aes-256
rows=
while [ $# -gt 0 ]; do
    case "$1" in
    --size) size=$2; shift 2 ;;
    --size=*) size=${1#*=}; shift ;;
    --rounds) rounds=$2; shift 2 ;;
    --rounds=*) rounds=${1#*=}; shift ;;
    --build) build=$2; shift 2 ;;
    --build=*) build=${1#*=}; shift ;;
    --before) before=$2; shift 2 ;;
    --before=*) before=${1#*=}; shift ;;
    --storage) storage=$2; shift 2 ;;
    --storage=*) storage=${1#*=}; shift ;;
    --luks-cipher) luks_cipher=$2; shift 2 ;;
    --luks-cipher=*) luks_cipher=${1#*=}; shift ;;
    --rows) rows=$2; shift 2 ;;
    --rows=*) rows=${1#*=}; shift ;;
    -h|--help) sed -n '2,29p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "nbd_bench: unknown argument $1" >&2; exit 2 ;;
    esac
done

bench=nbd_bench
source "$(dirname "$0")/peers.sh"

check_common_options

build=$(cd "$build" && pwd) || die "no build directory $build"
veldractl=$build/tools/veldractl/veldractl
host=$build/tools/host/veldra-host
plugin=$build/tools/nbd/nbdkit-veldra-plugin.so
for f in "$veldractl" "$host" "$plugin"; do
    [ -e "$f" ] || die "$f is missing: build veldractl, veldra-host and nbdkit-veldra-plugin first"
done
if [ -n "$before" ]; then
    before=$(cd "$before" && pwd) || die "no build directory $before"
    for f in tools/veldractl/veldractl tools/host/veldra-host tools/nbd/nbdkit-veldra-plugin.so; do
        [ -e "$before/$f" ] || die "$before/$f is missing"
    done
fi
for p in nbdkit nbdcopy qemu-img qemu-nbd numfmt; do
    command -v "$p" >/dev/null || die "$p is not installed (scripts/install-deps.sh)"
done
filterdir=$(nbdkit --dump-config | sed -n 's/^filterdir=//p')
have_luks_filter=no
[ -e "$filterdir/nbdkit-luks-filter.so" ] && have_luks_filter=yes

work_dirs=()
pids=()
trap cleanup EXIT

# The source of every write: random bytes on tmpfs, so reading it costs next to nothing.
src_dir=$(mktemp -d /dev/shm/nbd-bench-src.XXXXXX)
work_dirs+=("$src_dir")
source_file=$src_dir/random.bin
head -c "$bytes" /dev/urandom > "$source_file"

declare -A write_s read_s  # space-separated seconds of every round

record() { write_s[$1]="${write_s[$1]:-} $2"; read_s[$1]="${read_s[$1]:-} $3"; }

# One durable write and one read. $1: key, $2: URI, $3: image file.
measure() {
    local key=$1 uri=$2 image=$3 t0 t1 t2 t3
    t0=$(now)
    nbdcopy --flush "$source_file" "$uri" || die "nbdcopy write to $uri failed"
    t1=$(now)
    drop_cache "$image"
    t2=$(now)
    nbdcopy "$uri" null: || die "nbdcopy read from $uri failed"
    t3=$(now)
    record "$key" "$(calc "$t1 - $t0")" "$(calc "$t3 - $t2")"
}

passphrase=bench-passphrase-1

# $1: storage, $2: work directory, then the start function and its arguments; the row's key
# is the storage and $3 (the function's name without start_, or the veldra row).
run_peer() {
    local base=$1 w=$2 key=$3
    shift 3
    "$@"
    measure "$base,$key" "$peer_uri" "$peer_image"
    stop_peer
}
# Whether the row $1 is to run.
wanted() { [ -z "$rows" ] || [ "$1" = raw ] || [[ " $rows " == *" $1 "* ]]; }
run_veldra() { wanted "$4" || return 0; run_peer "$1" "$2" "$4" start_veldra "$2" "$3" "$4" "${7:-$build}" "$5" "${6:-}"; }
run_veldra_in_host() { wanted "$4" || return 0; run_peer "$1" "$2" "$4" start_veldra_in_host "$2" "$3" "$4" "${6:-$build}" "$5"; }
run_qemu_nbd() { wanted qemu-nbd || return 0; run_peer "$1" "$2" qemu-nbd start_qemu_nbd "$2"; }
run_nbdkit_luks() { wanted nbdkit-luks || return 0; run_peer "$1" "$2" nbdkit-luks start_nbdkit_luks "$2"; }
run_raw() { run_peer "$1" "$2" raw start_raw "$2"; }

# One 256 KiB direct transfer at a time with the volume 512 bytes into a fresh file, then
# fdatasync (dd; buffered where the file system refuses O_DIRECT, as tmpfs does).
run_dd() {
    local base=$1 w=$2
    wanted dd-qd1 || return 0
    truncate -s $((bytes + 512)) "$w/raw.img"
    local flag=direct t0 t1 t2 t3
    dd if=/dev/zero of="$w/probe" bs=4096 count=1 oflag=direct status=none 2>/dev/null || flag=
    rm -f "$w/probe"
    t0=$(now)
    dd if="$source_file" of="$w/raw.img" bs=256K oflag=${flag:+$flag,}seek_bytes seek=512 conv=notrunc,fdatasync \
        status=none || die "dd write to $w/raw.img failed"
    t1=$(now)
    drop_cache "$w/raw.img"
    t2=$(now)
    dd if="$w/raw.img" of=/dev/null bs=256K count=$((bytes / 262144)) iflag=${flag:+$flag,}skip_bytes skip=512 \
        status=none || die "dd read of $w/raw.img failed"
    t3=$(now)
    record "$base,dd-qd1" "$(calc "$t1 - $t0")" "$(calc "$t3 - $t2")"
    rm -f "$w/raw.img"
}

run_storage() {
    local base=$1 w
    w=$(mktemp -d "$base/nbd-bench.XXXXXX")
    work_dirs+=("$w")
    write_passphrases "$w"
    run_veldra "$base" "$w" writeback veldra aes
    run_veldra_in_host "$base" "$w" writeback veldra-inhost aes
    [ -n "$before" ] && run_veldra "$base" "$w" writeback before aes "" "$before"
    [ -n "$before" ] && run_veldra_in_host "$base" "$w" writeback before-inhost aes "$before"
    run_veldra "$base" "$w" writeback veldra-xts aes-xts
    run_veldra "$base" "$w" writeback veldra-int aes-xts --integrity
    run_veldra "$base" "$w" writeback veldra-int1 aes-xts+integrity
    [ -n "$before" ] && run_veldra "$base" "$w" writeback before-int aes-xts --integrity "$before"
    run_veldra "$base" "$w" none veldra-none aes
    run_qemu_nbd "$base" "$w"
    [ "$have_luks_filter" = yes ] && run_nbdkit_luks "$base" "$w"
    run_raw "$base" "$w"
    run_dd "$base" "$w"
    rm -rf "$w"
}

for s in $storage; do
    [ -d "$s" ] || die "no directory $s"
done
for ((round = 1; round <= rounds; round++)); do
    for s in $storage; do
        echo "round $round of $rounds: $s" >&2
        run_storage "$s"
    done
done

# The median of the listed seconds.
median() { printf '%s\n' $1 | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
mbps() { calc "$bytes / $(median "$1") / 1000000"; }
ratio() { if [ "$2" = nan ]; then echo nan; else calc "$1 / $2"; fi; }

echo
echo "Sequential transfer of $(numfmt --to=iec "$bytes") through NBD (nbdcopy defaults), durable writes (--flush), medians of $rounds rounds, $(date -u +%Y-%m-%d)"
echo "$(nproc) x $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1), nbdkit $(nbdkit --version | cut -d' ' -f2), qemu $(qemu-img --version | head -1 | cut -d' ' -f3), load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "LUKS: $luks_cipher-xts-plain64; veldra: aes (AES-128, ECB per sector with whitening); veldra-xts: aes-xts (XTS-AES-256)"
[ "$have_luks_filter" = yes ] || echo "nbdkit's luks filter is not installed ($filterdir/nbdkit-luks-filter.so): its rows are left out"
for s in $storage; do
    echo
    echo "storage: $s ($(df --output=fstype "$s" | tail -1))"
    # The fastest encrypting peer in each direction.
    best_w=; best_r=
    for p in qemu-nbd nbdkit-luks; do
        [ -n "${write_s[$s,$p]:-}" ] || continue
        wm=$(mbps "${write_s[$s,$p]}"); rm_=$(mbps "${read_s[$s,$p]}")
        if [ -z "$best_w" ] || greater "$wm" "$best_w"; then best_w=$wm; fi
        if [ -z "$best_r" ] || greater "$rm_" "$best_r"; then best_r=$rm_; fi
    done
    raw_w=$(mbps "${write_s[$s,raw]}"); raw_r=$(mbps "${read_s[$s,raw]}")
    printf '%-13s %10s %10s %12s %12s %10s %10s\n' peer "write MB/s" "read MB/s" "write/peer" "read/peer" "write/raw" "read/raw"
    for p in veldra veldra-inhost ${before:+before before-inhost} veldra-xts veldra-int veldra-int1 ${before:+before-int} veldra-none qemu-nbd \
        nbdkit-luks raw dd-qd1; do
        [ -n "${write_s[$s,$p]:-}" ] || { printf '%-13s %10s\n' "$p" "(not run)"; continue; }
        wm=$(mbps "${write_s[$s,$p]}"); rm_=$(mbps "${read_s[$s,$p]}")
        printf '%-13s %10.0f %10.0f %12.2f %12.2f %10.2f %10.2f\n' "$p" "$wm" "$rm_" \
            "$(ratio "$wm" "${best_w:-nan}")" "$(ratio "$rm_" "${best_r:-nan}")" "$(ratio "$wm" "$raw_w")" \
            "$(ratio "$rm_" "$raw_r")"
    done
    for p in veldra-int veldra-int1 before-int; do
        [ -n "${write_s[$s,$p]:-}" ] && [ -n "${write_s[$s,veldra-xts]:-}" ] || continue
        printf '%s against veldra-xts: write %.2f, read %.2f\n' "$p" \
            "$(ratio "$(mbps "${write_s[$s,$p]}")" "$(mbps "${write_s[$s,veldra-xts]}")")" \
            "$(ratio "$(mbps "${read_s[$s,$p]}")" "$(mbps "${read_s[$s,veldra-xts]}")")"
    done
    if [ -n "${write_s[$s,veldra-inhost]:-}" ]; then
        printf 'veldra-inhost against veldra: write %.2f, read %.2f\n' \
            "$(ratio "$(mbps "${write_s[$s,veldra-inhost]}")" "$(mbps "${write_s[$s,veldra]}")")" \
            "$(ratio "$(mbps "${read_s[$s,veldra-inhost]}")" "$(mbps "${read_s[$s,veldra]}")")"
    fi
done
if [ -n "$before" ]; then
    echo
    for s in $storage; do
        for pair in veldra:before veldra-inhost:before-inhost veldra-int:before-int; do
            a=${pair%%:*} b=${pair#*:}
            [ -n "${write_s[$s,$a]:-}" ] && [ -n "${write_s[$s,$b]:-}" ] || continue
            printf '%s / %s on %s: write %.2f, read %.2f\n' "$a" "$b" "$s" \
                "$(ratio "$(mbps "${write_s[$s,$a]}")" "$(mbps "${write_s[$s,$b]}")")" \
                "$(ratio "$(mbps "${read_s[$s,$a]}")" "$(mbps "${read_s[$s,$b]}")")"
        done
    done
    echo "before: $before"
fi
echo
echo "write/peer, read/peer: against the faster of qemu-nbd and nbdkit-luks in that direction; /raw: against the raw file."
echo "dd-qd1: dd moving 256 KiB at a time with direct I/O at the image's layout (volume 512 bytes in), one"
echo "transfer at a time, then fdatasync: what the storage gives for that pattern."
