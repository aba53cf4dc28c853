# Starting and stopping the NBD servers that the benchmarks of this folder compare, sourced by
# them. The caller sets bench (its name, for messages), bytes (the image size), luks_cipher,
# passphrase and the arrays pids and work_dirs (what its clean-up ends and removes), and checks
# that the build and the tools exist.
#
# start_veldra W CACHE ROW BUILD [CIPHER [CREATE-OPTION]] | start_veldra_in_host (the same arguments) |
# start_qemu_nbd W | start_nbdkit_luks W | start_raw W
# each serve a fresh image in the work directory W and set
#   peer_uri      the export's URI
#   peer_image    the image file
#   peer_pids     the server's processes (veldra: the host and its nbdkit), space-separated
# and stop_peer ends what the last start began and removes its image.

die() { echo "$bench: $*" >&2; exit 1; }

# Checks the options both benchmarks take and sets bytes from size.
check_common_options() {
    bytes=$(numfmt --from=iec "${size%B}" 2>/dev/null) || die "bad --size $size"
    [ $((bytes % 1048576)) -eq 0 ] && [ "$bytes" -gt 0 ] || die "--size must be a positive multiple of 1M"
    case "$luks_cipher" in aes-128|aes-256) ;; *) die "--luks-cipher is aes-128 or aes-256" ;; esac
    case "$rounds" in ''|*[!0-9]*|0) die "--rounds must be a positive number" ;; esac
}

# Sets trees to the build directory and the one of --before (when given), each as an absolute
# path, after checking that each holds the tool, the host and the plugin.
check_trees() {
    trees=()
    local t f
    for t in "$build" ${before:+"$before"}; do
        t=$(cd "$t" && pwd) || die "no build directory $t"
        for f in tools/veldractl/veldractl tools/host/veldra-host tools/nbd/nbdkit-veldra-plugin.so; do
            [ -e "$t/$f" ] || die "$t/$f is missing: build veldractl, veldra-host and nbdkit-veldra-plugin first"
        done
        trees+=("$t")
    done
}

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
greater() { awk "BEGIN { exit !($1 > $2) }"; }
wait_socket() {
    for _ in $(seq 200); do [ -S "$1" ] && return 0; sleep 0.05; done
    die "nothing listens at $1"
}
# nbdkit writes its pid file once it listens, after it has gone into the background.
read_pidfile() {
    for _ in $(seq 200); do
        [ -s "$1" ] && { cat "$1"; return 0; }
        sleep 0.05
    done
    die "no pid in $1"
}
# Whether a process runs (a daemon's zombie that nobody reaped yet does not).
running() {
    local state
    state=$(sed -n 's/^State:[[:space:]]*\(.\).*/\1/p' "/proc/$1/status" 2>/dev/null) || return 1
    [ -n "$state" ] && [ "$state" != Z ]
}
stop_pid() {
    kill "$1" 2>/dev/null || true
    for _ in $(seq 200); do running "$1" || return 0; sleep 0.05; done
    kill -9 "$1" 2>/dev/null || true
}
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do
        for _ in $(seq 100); do running "$pid" || break; sleep 0.05; done
    done
    for d in "${work_dirs[@]}"; do rm -rf "$d"; done
}
# Writes the image's dirty pages and drops them from the page cache (no root needed).
drop_cache() {
    sync "$1"
    dd if="$1" iflag=nocache count=0 status=none 2>/dev/null || true
}
# The passphrase files of a work directory: with a newline for veldractl, without for qemu and nbdkit.
write_passphrases() {
    (umask 077; printf '%s\n' "$passphrase" > "$1/pass"; printf '%s' "$passphrase" > "$1/pass.raw")
}

luks_opts() {
    echo "key-secret=sec0,cipher-alg=$luks_cipher,cipher-mode=xts,ivgen-alg=plain64,hash-alg=sha256,iter-time=10"
}

# A fresh LUKS image. qemu-img times its key derivation by CPU use and now and then fails with
# "Unable to get accurate CPU usage" when that measures nothing; a few tries get past it.
make_luks() {
    local try
    for try in 1 2 3 4 5; do
        qemu-img create -q -f luks --object "$1" -o "$(luks_opts)" "$2" "$bytes" && return 0
        rm -f "$2"
    done
    die "qemu-img could not make $2"
}

peer_stop_kind=
peer_w=

# A private host of the tree, given the options after $6, with a fresh image (cipher $4, create
# option $5) mounted at E: with the cache mode $2. $1: work directory, $3: build tree.
start_veldra_host() {
    local w=$1 cache=$2 tree=$3 cipher=$4 create_option=$5
    shift 5
    local vctl=$tree/tools/veldractl/veldractl host_bin=$tree/tools/host/veldra-host
    mkdir -p -m 0700 "$w/run"
    "$host_bin" --socket "$w/run/host.sock" --log "$w/host.log" "$@" &
    peer_host_pid=$!
    pids+=("$peer_host_pid")
    wait_socket "$w/run/host.sock"
    peer_vc=("$vctl" --socket "$w/run/host.sock" --no-start)
    "${peer_vc[@]}" create "$w/veldra.img" --size "$bytes" --cipher "$cipher" ${create_option:+"$create_option"} \
        --progress=none --passphrase-file "$w/pass" >/dev/null
    "${peer_vc[@]}" mount "$w/veldra.img" E --passphrase-file "$w/pass" --cache="$cache" >/dev/null
    peer_image=$w/veldra.img
}

# veldra: a private host, a fresh AES image mounted with the cache mode, served by veldractl
# serve. $1: work directory, $2: cache mode, $3: row name (the socket's name), $4: build tree.
# Served without nbdkit's blocksize filter unless serve_filter=1 is set for the call (as
# `veldractl serve` runs by default).
start_veldra() {
    local w=$1 cache=$2 row=$3 tree=$4 cipher=${5:-aes} create_option=${6:-}
    local plugin_so=$tree/tools/nbd/nbdkit-veldra-plugin.so
    start_veldra_host "$w" "$cache" "$tree" "$cipher" "$create_option"
    local serving filter_option=--no-blocksize-filter
    [ "${serve_filter:-}" = 1 ] && filter_option=
    # It prints "serving URI (nbdkit process PID)".
    serving=$("${peer_vc[@]}" serve --background ${filter_option:+"$filter_option"} --unix "$w/$row.sock" --plugin "$plugin_so")
    peer_serve_pid=$(sed -n 's/.*(nbdkit process \([0-9][0-9]*\)).*/\1/p' <<<"$serving")
    [ -n "$peer_serve_pid" ] || die "veldractl serve did not say which nbdkit serves: $serving"
    pids+=("$peer_serve_pid")
    peer_uri="nbd+unix:///E?socket=$w/$row.sock"
    peer_pids="$peer_host_pid $peer_serve_pid"
    peer_stop_kind=veldra peer_w=$w peer_row=$row
}

# veldra-inhost: as veldra, but served by the host's own NBD server (--nbd-socket), with no
# nbdkit between client and host. Arguments as start_veldra's.
start_veldra_in_host() {
    local w=$1 cache=$2 row=$3 tree=$4 cipher=${5:-aes} create_option=${6:-}
    start_veldra_host "$w" "$cache" "$tree" "$cipher" "$create_option" --nbd-socket "$w/$row.sock"
    wait_socket "$w/$row.sock"
    peer_uri="nbd+unix:///E?socket=$w/$row.sock"
    peer_pids=$peer_host_pid
    peer_serve_pid=
    peer_stop_kind=veldra peer_w=$w peer_row=$row
}

start_qemu_nbd() {
    local w=$1
    local secret="secret,id=sec0,file=$w/pass.raw"
    make_luks "$secret" "$w/luks.img"
    qemu-nbd --object "$secret" --image-opts "driver=luks,key-secret=sec0,file.driver=file,file.filename=$w/luks.img" \
        -k "$w/qemu.sock" --shared=16 --persistent &
    local qemu_pid=$!
    pids+=("$qemu_pid")
    wait_socket "$w/qemu.sock"
    peer_uri="nbd+unix:///?socket=$w/qemu.sock"
    peer_image=$w/luks.img
    peer_pids=$qemu_pid
    peer_stop_kind=single peer_w=$w
    peer_files="$w/luks.img $w/qemu.sock"
}

# An nbdkit started in the background with the pid file W/NAME.pid and the socket
# W/NAME.sock serves the image: record it as the peer.
served_by_nbdkit() {
    local w=$1 name=$2
    peer_pids=$(read_pidfile "$w/$name.pid")
    pids+=("$peer_pids")
    peer_uri="nbd+unix:///?socket=$w/$name.sock"
    peer_image=$w/$name.img
    peer_stop_kind=single peer_w=$w
    peer_files="$w/$name.img $w/$name.pid $w/$name.sock"
}

start_nbdkit_luks() {
    local w=$1
    make_luks "secret,id=sec0,file=$w/pass.raw" "$w/luks.img"
    nbdkit -U "$w/luks.sock" -P "$w/luks.pid" --filter=luks file "$w/luks.img" passphrase=+"$w/pass.raw"
    served_by_nbdkit "$w" luks
}

start_raw() {
    local w=$1
    truncate -s "$bytes" "$w/raw.img"
    nbdkit -U "$w/raw.sock" -P "$w/raw.pid" file "$w/raw.img" cache=none
    served_by_nbdkit "$w" raw
}

# CPU seconds (user and system, of every thread that ran) the processes have used so far.
cpu_seconds() {
    local ticks=0 pid f
    for pid in "$@"; do
        # The fields after the command name, which is in parentheses and may hold spaces.
        f=$(sed 's/.*) //' "/proc/$pid/stat") || die "no process $pid"
        ticks=$((ticks + $(cut -d' ' -f12 <<<"$f") + $(cut -d' ' -f13 <<<"$f")))
    done
    calc "$ticks / $(getconf CLK_TCK)"
}

stop_peer() {
    case "$peer_stop_kind" in
    veldra)
        [ -z "$peer_serve_pid" ] || stop_pid "$peer_serve_pid"
        rm -f "$peer_w/$peer_row.sock" "$peer_w/$peer_row.sock.pid"
        "${peer_vc[@]}" unmount E --force >/dev/null
        stop_pid "$peer_host_pid"
        rm -rf "$peer_w/veldra.img" "$peer_w/run"
        ;;
    single)
        stop_pid "$peer_pids"
        # shellcheck disable=SC2086
        rm -f $peer_files
        ;;
    esac
    peer_stop_kind=
}
