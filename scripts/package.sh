#!/usr/bin/env bash
# Makes the Debian package tovo_<version>_<arch>.deb from this checkout, from
# the release build that scripts/run.sh uses, and checks it with lintian.
# Usage: scripts/package.sh [ARCH] [OUT_DIR]
#   ARCH     the machine's own architecture (default), or arm64 built here
#            with Debian's cross toolchain (for the Raspberry Pi)
#   OUT_DIR  where the package goes (default ./build-package)
# Prints the package's path as its last line.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
native="$(dpkg --print-architecture)"
arch="${1:-$native}"
out="${2:-$top/build-package}"

case "$arch" in
  "$native")
    "$top/scripts/deps.sh" package
    build="$top/build-release"
    cross=()
    strip=strip
    ;;
  arm64)
    "$top/scripts/deps.sh" arm64
    build="$top/build-release-arm64"
    cross=(-DCMAKE_TOOLCHAIN_FILE="$top/packaging/aarch64-linux-gnu.cmake")
    strip=aarch64-linux-gnu-strip
    export DEB_HOST_ARCH=arm64 DEB_HOST_MULTIARCH=aarch64-linux-gnu
    ;;
  *)
    echo "package.sh: can make packages for $native and arm64, not $arch" >&2
    exit 2
    ;;
esac

"$top/scripts/release-build.sh" "$build" "${cross[@]}"

version="$(sed -n 's/^project(tovo VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")"
[ -n "$version" ] || { echo "package.sh: no version in CMakeLists.txt" >&2; exit 1; }
# Time stamps of the files in the package: the last commit's, so that the same
# checkout makes the same package.
export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git -C "$top" log -1 --format=%ct 2>/dev/null || date +%s)}"
maintainer="${TOVO_MAINTAINER:-Tovo maintainers <maintainers@users.noreply.c-seed-edb45f50.example>}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
umask 022
root="$work/debian/tovo"
doc="$root/usr/share/doc/tovo"
install -d "$root/DEBIAN" "$root/usr/lib/tovo" "$root/lib/systemd/system" "$doc"
install -m 0755 "$build/tovo" "$root/usr/lib/tovo/tovo"
"$strip" --strip-unneeded --remove-section=.comment --remove-section=.note \
  "$root/usr/lib/tovo/tovo"
for f in "$top"/www/*; do
  install -m 0644 "$f" "$root/usr/lib/tovo/"
done
install -m 0644 "$top/packaging/tovo.service" "$root/lib/systemd/system/tovo.service"
install -m 0644 "$top/packaging/deb/copyright" "$top/packaging/deb/README.Debian" "$doc/"
{
  echo "tovo ($version) unstable; urgency=medium"
  echo
  echo "  * Built from the Tovo repository$(git -C "$top" log -1 --format=' at commit %h' 2>/dev/null || true)."
  echo
  echo " -- $maintainer  $(date -u -R -d "@$SOURCE_DATE_EPOCH")"
} | gzip -9n > "$doc/changelog.gz"
chmod 0644 "$doc/changelog.gz"
for f in postinst prerm postrm; do
  install -m 0755 "$top/packaging/deb/$f" "$root/DEBIAN/$f"
done

# Libraries the program links, as package dependencies; adduser for the
# maintainer scripts' user.
printf 'Source: tovo\n\nPackage: tovo\nArchitecture: any\n' > "$work/debian/control"
depends="$(cd "$work" && dpkg-shlibdeps -O -e debian/tovo/usr/lib/tovo/tovo 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')"
[ -n "$depends" ] || { echo "package.sh: dpkg-shlibdeps found no libraries" >&2; exit 1; }
depends="adduser, $depends"

(cd "$root" && find usr lib -type f -print0 | sort -z | xargs -0 md5sum > DEBIAN/md5sums)
chmod 0644 "$root/DEBIAN/md5sums"
installed_size="$(du -k -s --apparent-size --exclude=DEBIAN "$root" | cut -f1)"
sed -e "s|@VERSION@|$version|" -e "s|@ARCH@|$arch|" -e "s|@MAINTAINER@|$maintainer|" \
  -e "s|@INSTALLED_SIZE@|$installed_size|" -e "s|@DEPENDS@|$depends|" \
  "$top/packaging/deb/control.in" > "$root/DEBIAN/control"
find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

mkdir -p "$out"
deb="$out/tovo_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null

echo "== lintian"
# No error and no warning; the informational tags are shown and explained in
# the README.
lintian --fail-on error,warning --display-info "$deb"
echo "$deb"
