#!/usr/bin/env bash
# The Debian package, made by cpack from a build directory: its control
# fields and contents, the same files as `make install`, folder and file
# modes that do not depend on the umask of whoever packages or installs, an
# install into a temporary root that leaves an administrator's configuration
# alone, the installed executable answering on a server tree, and lintian
# without error.
#
#   package_test.sh <build directory>
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/norrith-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
helper_home=opt/Velmora/Helpers/norrith-helper

for tool in cpack dpkg dpkg-deb dpkg-shlibdeps file lintian; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done

# The package, in a directory of its own so that `make package` is not
# disturbed; made under the loosest umask, which must not reach its modes.
(umask 000 && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; })
arch=$(dpkg --print-architecture)
deb="$work/out/norrith-helper_1.0.0_$arch.deb"
[ -f "$deb" ] || { ls "$work/out"; fail "no $deb"; }

echo "== control fields"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = norrith-helper ] || fail "Package: $(field Package)"
[ "$(field Version)" = 1.0.0 ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
for name in Maintainer Section Priority Description Installed-Size; do
  [ -n "$(field $name)" ] || fail "no $name field"
done
depends=$(field Depends)
echo "Depends: $depends"
# Computed from the linked libraries: each library the executable links, by
# its runtime package, with a version from the library's symbols.
for library in 'libc6' 'libstdc\+\+6' 'libsqlite3-0' 'libzip[0-9a-z]*' 'libpoppler-cpp[0-9a-z]*' \
               'libicu[0-9a-z]*' 'libcurl[0-9a-z]*' 'libssl[0-9a-z]*' 'libxml2' 'libgmime-3\.0-0' \
               'libgsf-1-114' 'libtesseract[0-9]*'; do
  grep -Eq "(^|, )$library \(>= [^)]+\)" <<<"$depends" || fail "Depends lacks $library"
done
! grep -q -- '-dev' <<<"$depends" || fail "Depends names a development package"
# poppler's data files, which only PDFs in CJK fonts that are not embedded need.
[ "$(field Recommends)" = "poppler-data, tesseract-ocr-eng" ] || fail "Recommends: $(field Recommends)"

echo "== contents"
dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' | sort -k3 >"$work/contents"
cat "$work/contents"
expect_entry() {
  grep -qxF -- "$1" "$work/contents" || fail "the package lacks: $1"
}
expect_entry "-rwxr-xr-x root/root ./$helper_home/norrith-helper"
expect_entry "-rw-r--r-- root/root ./$helper_home/norrith-helper.cfg.sample"
expect_entry "-rw-r--r-- root/root ./usr/share/doc/norrith-helper/copyright"
expect_entry "-rw-r--r-- root/root ./usr/share/doc/norrith-helper/changelog.gz"
expect_entry "drwxr-xr-x root/root ./$helper_home/"
loose=$(awk '$1 ~ /^d/ && $1 != "drwxr-xr-x"' "$work/contents")
[ -z "$loose" ] || fail "folders not 0755 in the package: $loose"
! grep -Eq 'norrith-helper\.cfg$|norrith\.log' "$work/contents" ||
  fail "the package carries a configuration or a log, which an upgrade would overwrite"

# The same files, byte for byte, as `make install` puts under the prefix,
# which leaves an existing configuration alone too.
mkdir -p "$work/install/$helper_home"
echo "loglevel = 1" >"$work/install/$helper_home/norrith-helper.cfg"
DESTDIR="$work/install" cmake --install "$build" --prefix /opt/Velmora --component helper --strip >/dev/null
[ "$(cat "$work/install/$helper_home/norrith-helper.cfg")" = "loglevel = 1" ] ||
  fail "make install changed the existing norrith-helper.cfg"
rm "$work/install/$helper_home/norrith-helper.cfg"
dpkg-deb -x "$deb" "$work/extracted"
(cd "$work/install" && find . -type f | sort) >"$work/installed-files"
(cd "$work/extracted" && find ./opt -type f | sort) >"$work/package-files"
diff -u "$work/installed-files" "$work/package-files" || fail "the package and make install differ in files"
while read -r file; do
  cmp -s "$work/install/$file" "$work/extracted/$file" || fail "$file differs from make install's"
done <"$work/installed-files"
cmp -s "$source_dir/packaging/norrith-helper.cfg.sample" "$work/extracted/$helper_home/norrith-helper.cfg.sample" ||
  fail "the sample configuration differs from the source's"
file -b "$work/extracted/$helper_home/norrith-helper" | grep -q ', stripped' || fail "the executable is not stripped"

echo "== make install under umask 000"
# Into an empty root, so that every folder is made by the install.
(umask 000 && DESTDIR="$work/fresh" cmake --install "$build" --prefix /opt/Velmora --component helper --strip >/dev/null)
(cd "$work/fresh" && find . -mindepth 1 -printf '%m %p\n' | sort -k2) >"$work/fresh-modes"
cat "$work/fresh-modes"
expected_modes="755 ./opt
755 ./opt/Velmora
755 ./opt/Velmora/Helpers
755 ./$helper_home
755 ./$helper_home/norrith-helper
644 ./$helper_home/norrith-helper.cfg.sample"
[ "$(cat "$work/fresh-modes")" = "$expected_modes" ] || fail "make install under umask 000 gave other modes"

echo "== install into a temporary root"
root="$work/root"
# An administrator's configuration, there before the package.
mkdir -p "$root/$helper_home" "$root/srv/Accounts"
config="$root/$helper_home/norrith-helper.cfg"
printf 'basedir = %s\nloglevel = 3\n' "$root/srv" >"$config"
cp "$config" "$work/config.before"
if [ "$(id -u)" -eq 0 ]; then
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  touch "$root/var/lib/dpkg/status"
  # The root holds no libraries, so their packages are missing there.
  install_package() {
    dpkg --root="$root" --log=/dev/null --force-depends -i "$deb" >"$work/dpkg.log" 2>&1 ||
      { cat "$work/dpkg.log"; fail "dpkg -i failed"; }
  }
  install_package
  install_package  # a reinstall, as an upgrade does
  dpkg --root="$root" -s norrith-helper | grep -qx 'Status: install ok installed' || fail "dpkg does not list it installed"
else
  dpkg -x "$deb" "$root"
fi
cmp -s "$work/config.before" "$config" || fail "installing changed the existing norrith-helper.cfg"

echo "== the installed executable on a server tree"
answers=$(printf '1 INTF\n2 QUIT\n' | timeout 60 "$root/$helper_home/norrith-helper" | tr -d '\r' | grep -v '^\* keepalive$' || true)
[ "$answers" = $'1 INTF 1\n2 OK' ] || fail "answers: $answers"
log="$root/$helper_home/norrith.log"
grep -q "INFO ovrel Norrith Helper v1.0.0 " "$log" || fail "the executable logs another version than the package's"
grep -qF "INFO basedir: $root/srv" "$log" || fail "the installed executable did not read the configuration beside it"

if [ "$(id -u)" -eq 0 ]; then
  dpkg --root="$root" --log=/dev/null -r norrith-helper >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log"; fail "dpkg -r failed"; }
  [ ! -e "$root/$helper_home/norrith-helper" ] || fail "removing left the executable"
  cmp -s "$work/config.before" "$config" || fail "removing the package touched norrith-helper.cfg"
fi

echo "== lintian"
# Overridden tags (packaging/lintian-overrides) are left out of the count and the output.
lintian --fail-on error --display-info "$deb" 2>&1 | { grep -v '^running with root privileges' || true; } ||
  fail "lintian reports an error"
echo "package test passed"
