#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR under the prefix /usr and checks what a
# Linux desktop needs: the program with its private libraries found through its
# RUNPATH, the assets, a valid desktop entry and the icon at every hicolor size. Then
# starts the installed program offscreen and sees that it stays up.
#   check_install.sh <build folder> <source folder>
set -euo pipefail
build=$1
source=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null
prefix=$root/usr

for file in bin/quorra share/applications/quorra.desktop \
  share/quorra/assets/sounds/calling.mp3 share/quorra/assets/sounds/ringing.mp3 \
  share/quorra/assets/icon/app_icon_login.png; do
  [ -f "$prefix/$file" ] || fail "$file is not installed"
done
[ -x "$prefix/bin/quorra" ] || fail "bin/quorra is not executable"

libdir=$(dirname "$(find "$prefix" -name libquorra_app.so -print -quit)")
[ "$libdir" != . ] || fail "libquorra_app.so is not installed"
[ "${libdir#"$prefix"/lib}" != "$libdir" ] || fail "the libraries are outside lib: $libdir"
for layer in core rtc services widgets screens app; do
  [ -f "$libdir/libquorra_$layer.so" ] || fail "libquorra_$layer.so is not beside the others"
done

# The icon at each size, a PNG of that size (width and height in its IHDR chunk).
for size in 16 22 24 32 48 64 128 256 512; do
  png=$prefix/share/icons/hicolor/${size}x${size}/apps/quorra.png
  [ -f "$png" ] || fail "no ${size}px icon"
  read -r width height < <(od -An -tu1 -j16 -N8 "$png" |
    awk '{print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}')
  [ "$width" = "$size" ] && [ "$height" = "$size" ] || fail "the ${size}px icon is ${width}x${height}"
done

entry=$prefix/share/applications/quorra.desktop
desktop-file-validate "$entry" || fail "the desktop entry does not validate"
for line in 'Name=岚讯' 'Exec=quorra' 'Icon=quorra' 'Categories=Network;InstantMessaging;'; do
  grep -qxF "$line" "$entry" || fail "the desktop entry lacks $line"
done

# Found through the RUNPATH, relative to the program: nothing points into the build.
runpath=$(readelf -d "$prefix/bin/quorra" | grep -E 'R(UN)?PATH' || true)
grep -qF '$ORIGIN/' <<<"$runpath" || fail "no \$ORIGIN-relative RUNPATH: $runpath"
! grep -qF "$(cd "$build" && pwd)" <<<"$runpath" || fail "RUNPATH points into the build: $runpath"
for lib in "$libdir"/libquorra_*.so; do
  ! readelf -d "$lib" | grep -E 'R(UN)?PATH' | grep -qF "$(cd "$build" && pwd)" ||
    fail "$(basename "$lib") has a RUNPATH into the build"
done
linked=$(env -u LD_LIBRARY_PATH ldd "$prefix/bin/quorra")
! grep -q 'not found' <<<"$linked" || fail "unresolved libraries: $(grep 'not found' <<<"$linked")"
for layer in core rtc services widgets screens app; do
  resolved=$(awk -v lib="libquorra_$layer.so" '$1 == lib {print $3}' <<<"$linked")
  [ -n "$resolved" ] && [ "$(dirname "$(realpath "$resolved")")" = "$(realpath "$libdir")" ] ||
    fail "libquorra_$layer.so resolves to '$resolved', not into the installed folder"
done

# Started from the installed tree, in a session and keyring of its own (its own
# process group, ended as a whole), the program stays up.
mkdir -p "$root/home" "$root/run"
chmod 700 "$root/run"
log=$root/quorra.log
env -u LD_LIBRARY_PATH QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$root/run" \
  KEYRING_HOME="$root/home" QUORRA_DATA_DIR="$root/home/data" \
  setsid dbus-run-session -- bash "$source/scripts/keyring-session" "$prefix/bin/quorra" \
  >"$log" 2>&1 &
group=$!
sleep 3
alive=yes
pgrep -g "$group" -x quorra >/dev/null || alive=no
kill -TERM -- "-$group" 2>/dev/null || true
wait "$group" || true
if [ $alive = no ]; then
  cat "$log" >&2
  fail "the installed program did not stay up"
fi
echo "installed layout, desktop entry, icons and start-up: fine"
