#!/usr/bin/env bash
# Installs the build into a fresh prefix and checks the layout, then runs the installed programs
# with nothing from the build tree on their paths: the demo, the manual pages, the completion,
# the systemd units and the documents.
set -euo pipefail
build="$1"
prefix=$(mktemp -d)
host_pid=
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null
  rm -rf "$prefix"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in lib/veldra/korrin.so lib/libveldra_kernel_services.so include/kernel/ntddk.h include/korrin/protocol.h \
         include/cipher/module.h bin/veldra-demo bin/veldractl bin/veldra-host \
         share/man/man8/veldractl.8 share/man/man8/veldra-host.8 share/bash-completion/completions/veldractl \
         lib/systemd/system/veldra-host.service lib/systemd/system/veldra-host.socket \
         lib/systemd/system/veldra-mount@.service lib/systemd/system/veldra-serve@.service lib/systemd/system/veldra.target \
         lib/systemd/system-generators/veldra-tab-generator lib/systemd/user/veldra-host.service \
         lib/systemd/user/veldra-host.socket lib/systemd/user/veldra-mount@.service \
         lib/systemd/user/veldra-serve@.service share/doc/veldra/README.md share/doc/veldra/veldractl.md \
         share/doc/veldra/veldra-host.md share/doc/veldra/nbd.md; do
  [ -e "$prefix/$f" ] || fail "missing $f"
done
nm -D --defined-only "$prefix/lib/veldra/korrin.so" | awk '{print $3}' | grep -qx DriverEntry
[ "$(nm -D --defined-only "$prefix/lib/veldra/korrin.so" | wc -l)" -eq 1 ] || fail "korrin.so exports more than DriverEntry"
export LD_LIBRARY_PATH=
unset VELDRA_MODULE_DIR VELDRA_HOST VELDRA_SOCKET
"$prefix/bin/veldra-demo" | grep -q "Round trip exact" || fail "the installed demo"
tool="$prefix/bin/veldractl"

# The manual pages come from the programs' help: every verb has its section, every option of a
# verb is on the page, and the version is the program's.
version=$("$tool" --version | awk '{print $2}')
grep -q "veldractl $version" "$prefix/share/man/man8/veldractl.8" || fail "veldractl.8 is not of version $version"
verbs=$("$tool" --help | awk '/^Subcommands:$/ {on = 1; next} on && /^$/ {on = 0} on {print $1}')
[ -n "$verbs" ] || fail "no verbs in veldractl --help"
for verb in $verbs; do
  grep -qx ".SS $verb" "$prefix/share/man/man8/veldractl.8" || fail "veldractl.8 has no section for $verb"
  for option in $("$tool" "$verb" --help | awk '/^Options:$/ {on = 1; next} on && /^$/ {on = 0} on && /^  --/ && $1 != "--help-all" {print $1}'); do
    grep -q -- "\\\\fB${option//-/\\\\-}" "$prefix/share/man/man8/veldractl.8" || fail "veldractl.8 lacks $verb $option"
    # The document describes every verb and option too.
    grep -q -- "$option" "$prefix/share/doc/veldra/veldractl.md" || fail "veldractl.md lacks $verb $option"
  done
  grep -q -- "\`$verb" "$prefix/share/doc/veldra/veldractl.md" || fail "veldractl.md lacks the verb $verb"
done
if command -v man >/dev/null; then
  man -l "$prefix/share/man/man8/veldra-host.8" 2>/dev/null | grep -q -- "--socket" || fail "veldra-host.8 does not render"
  # Every line of the lists after the options (exit status, environment) is on the rendered page,
  # continuation lines too.
  for program in veldractl veldra-host; do
    page=$(MANWIDTH=1000 man -l "$prefix/share/man/man8/$program.8" 2>/dev/null | tr -s ' \n' '  ')
    while IFS= read -r line; do
      words=$(echo "$line" | tr -s ' ')
      [[ "$page" == *"$words"* ]] || fail "$program.8 lacks the help line '$words'"
    done < <("$prefix/bin/$program" --help | awk '/^(Exit status|Environment):$/ {on = 1; next} on && /^$/ {on = 0} on')
  done
fi
# The exit status and environment lists are on the page once, not again in each verb's section.
[ "$(grep -c '^\.SH EXIT STATUS$' "$prefix/share/man/man8/veldractl.8")" -eq 1 ] &&
  ! grep -q 'fIExit status' "$prefix/share/man/man8/veldractl.8" || fail "veldractl.8 repeats the exit status list"
grep -q "LISTEN_PID, LISTEN_FDS" "$prefix/share/man/man8/veldra-host.8" || fail "veldra-host.8 does not document socket activation"

# The service starts the installed host, the socket unit listens where the service's host
# would, and both point at installed documentation.
unit="$prefix/lib/systemd/system/veldra-host.service"
socket_unit="$prefix/lib/systemd/system/veldra-host.socket"
grep -qx "ExecStart=$prefix/bin/veldra-host --socket /run/veldra/host.sock" "$unit" || fail "ExecStart: $(grep ExecStart "$unit")"
grep -qx "RuntimeDirectoryPreserve=yes" "$unit" || fail "the service would remove the socket unit's directory at stop"
for line in ListenStream=/run/veldra/host.sock SocketMode=0600 DirectoryMode=0700 WantedBy=sockets.target; do
  grep -qx "$line" "$socket_unit" || fail "veldra-host.socket lacks $line"
done
for u in "$unit" "$socket_unit"; do
  doc=$(sed -n 's|^Documentation=.* file://\([^ ]*\)$|\1|p' "$u")
  [ "$doc" = "$prefix/share/doc/veldra/veldra-host.md" ] && [ -f "$doc" ] ||
    fail "the documentation of $(basename "$u") is '$doc', not the installed veldra-host.md"
done
if command -v systemd-analyze >/dev/null; then
  # It also looks up the man: pages of Documentation=, here the installed ones, and the service
  # the socket unit starts.
  out=$(MANPATH="$prefix/share/man" systemd-analyze verify "$unit" "$socket_unit" 2>&1) ||
    fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify warns: $out"
  # The boot table's units as the generator makes them from a table, beside the templates.
  units="$prefix/verify"
  mkdir -p "$units"
  cp "$prefix"/lib/systemd/system/* "$units/"
  printf '/srv/a.img K /etc/veldra/a.key read-only,serve\n/srv/b.img L none cache=none,nofail\n' > "$prefix/veldratab"
  VELDRA_TAB="$prefix/veldratab" "$prefix/lib/systemd/system-generators/veldra-tab-generator" "$units" "$units" "$units" ||
    fail "the generator failed"
  [ -f "$units/veldra-mount@L.service.d/veldratab.conf" ] || fail "the generator wrote no drop-in for L:"
  out=$(cd "$units" && SYSTEMD_UNIT_PATH="$units:" MANPATH="$prefix/share/man" systemd-analyze verify \
    veldra-mount@K.service veldra-mount@L.service veldra-serve@K.service veldra.target 2>&1) ||
    fail "systemd-analyze verify of the boot table's units: $out"
  [ -z "$out" ] || fail "systemd-analyze verify warns of the boot table's units: $out"
  # The user's host units, as systemctl --user loads them.
  mkdir -m 0700 "$prefix/xdg"
  out=$(XDG_RUNTIME_DIR="$prefix/xdg" MANPATH="$prefix/share/man" systemd-analyze --user verify "$prefix/lib/systemd/user/veldra-host.service" \
    "$prefix/lib/systemd/user/veldra-host.socket" 2>&1) || fail "systemd-analyze --user verify: $out"
  [ -z "$out" ] || fail "systemd-analyze --user verify warns: $out"
  # The user's mount and serve templates, instantiated for a letter whose settings exist.
  user_units="$prefix/verify-user"
  mkdir -p "$user_units" "$prefix/xdg-config/veldra"
  cp "$prefix"/lib/systemd/user/* "$user_units/"
  printf 'VELDRA_IMAGE=/srv/u.img\nVELDRA_OPTIONS=--key-file /srv/u.key --allow-discards\n' \
    > "$prefix/xdg-config/veldra/mount-U.conf"
  out=$(cd "$user_units" && XDG_RUNTIME_DIR="$prefix/xdg" XDG_CONFIG_HOME="$prefix/xdg-config" \
    SYSTEMD_UNIT_PATH="$user_units:" MANPATH="$prefix/share/man" systemd-analyze --user verify \
    veldra-mount@U.service veldra-serve@U.service 2>&1) || fail "systemd-analyze --user verify of the templates: $out"
  [ -z "$out" ] || fail "systemd-analyze --user verify warns of the templates: $out"
else
  echo "systemd-analyze is not installed (Debian package systemd): the units are not verified"
fi

# The completion offers verbs, a verb's options, and the letters a host has mounted.
complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _veldractl; echo "${COMPREPLY[*]}"' \
    _ "$prefix/share/bash-completion/completions/veldractl" "$@"
}
[ "$(complete_words "$tool" st)" = "status stop" ] || fail "verbs: '$(complete_words "$tool" st)'"
[ "$(complete_words "$tool" unmount --f)" = "--force" ] || fail "options: '$(complete_words "$tool" unmount --f)'"
[ "$(complete_words "$tool" create --cipher tw)" = "twofish-xts twofish" ] || fail "ciphers"
run="$prefix/run"
mkdir -m 0700 "$run"
"$prefix/bin/veldra-host" --socket "$run/host.sock" --log "$run/host.log" &
host_pid=$!
# Up to 60 s: a loaded machine may take long to start the host.
for _ in $(seq 1200); do [ -S "$run/host.sock" ] && break; sleep 0.05; done
printf 'ochre lantern quietly 83 vexes' > "$prefix/pass"
chmod 600 "$prefix/pass"
"$tool" --socket "$run/host.sock" --no-start create "$prefix/a.img" --size 64K --passphrase-file "$prefix/pass"
"$tool" --socket "$run/host.sock" --no-start mount "$prefix/a.img" K --passphrase-file "$prefix/pass"
[ "$(complete_words "$tool" --socket "$run/host.sock" unmount "")" = "K" ] || fail "letters"
# check takes a letter or, alone, an image; repair an image.
[ "$(complete_words "$tool" --socket "$run/host.sock" check "$prefix/a.i")" = "$prefix/a.img" ] || fail "check: images"
[ "$(complete_words "$tool" repair "$prefix/a.i")" = "$prefix/a.img" ] || fail "repair: images"
[ -z "$(complete_words "$tool" --socket "$run/host.sock" unmount K "")" ] || fail "a second letter for unmount"
free=$(complete_words "$tool" --socket "$run/host.sock" mount --passphrase-file "$prefix/pass" "$prefix/a.img" "")
[[ "$free" == "A B C D E F G H I J L "* && "$free" == *" Y" ]] || fail "free letters for mount: '$free'"
[ "$(complete_words "$tool" create x --cipher "")" = "aes-xts twofish-xts aes twofish blowfish 3des" ] || fail "secure ciphers"
[ "$(complete_words "$tool" create x --insecure-cipher --cipher n)" = "none" ] || fail "insecure ciphers"
"$tool" --socket "$run/host.sock" --no-start stop --force 2>/dev/null || fail "stop --force"
wait "$host_pid" || fail "the host did not stop cleanly"
host_pid=
[ ! -e "$run/host.sock" ] || fail "the host left its own socket behind"

# Socket activation as systemd does it: the socket is made first, the host starts at the first
# connection with it at fd 3, serves it and leaves its file, which is not the host's.
if command -v systemd-socket-activate >/dev/null; then
  systemd-socket-activate -l "$run/host.sock" "$prefix/bin/veldra-host" --socket "$run/host.sock" \
    --log "$run/activated.log" 2>"$run/activate.err" &
  host_pid=$!
  for _ in $(seq 1200); do [ -S "$run/host.sock" ] && break; sleep 0.05; done
  "$tool" --socket "$run/host.sock" --no-start mount "$prefix/a.img" K --passphrase-file "$prefix/pass" ||
    fail "mount through the activated host: $(cat "$run/activate.err" "$run/activated.log" 2>/dev/null)"
  grep -q "inherited the listening socket $run/host.sock (fd 3)" "$run/activated.log" ||
    fail "the activated host did not serve the passed socket: $(cat "$run/activated.log")"
  [ "$(complete_words "$tool" --socket "$run/host.sock" unmount "")" = "K" ] || fail "letters of the activated host"
  "$tool" --socket "$run/host.sock" --no-start stop --force 2>/dev/null || fail "stop --force of the activated host"
  wait "$host_pid" || fail "the activated host did not stop cleanly"
  host_pid=
  [ -S "$run/host.sock" ] || fail "the activated host removed the socket it was given"
else
  echo "systemd-socket-activate is not installed (Debian package systemd): socket activation is not run"
fi
echo "install layout ok"
