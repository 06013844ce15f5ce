#!/bin/sh
# Builds the Debian package of the agent, the installer and the delivered
# files. Usage: build-deb.sh OUT.deb WORKDIR VERSION DELIVERED_DIR DEBIAN_SRC_DIR
set -eu
out=$1 work=$2 version=$3 delivered=$4 src=$5
pkg=tembra-wardix

rm -rf "$work"
# dpkg-shlibdeps wants to run from a source tree, with the files to analyse
# under debian/<package>/.
mkdir -p "$work/debian"
: >"$work/debian/control"
root=$work/debian/$pkg

# Every mode is set explicitly: the package must not depend on the umask of
# whoever builds it.
install -d -m 0755 "$root" "$root/DEBIAN" "$root/opt" "$root/opt/dorvane" \
	"$root/lib" "$root/lib/systemd" "$root/lib/systemd/system"
install -m 0755 "$delivered/Dorvane" "$root/opt/dorvane/Dorvane"
install -m 0755 "$delivered/installer" "$root/opt/dorvane/installer"
install -m 0600 "$delivered/securitydb" "$root/opt/dorvane/securitydb"
install -m 0600 "$delivered/dorvane.db" "$root/opt/dorvane/dorvane.db"
install -m 0644 "$delivered/tembra.service" "$root/lib/systemd/system/tembra.service"
install -m 0755 "$src/postinst" "$src/postrm" "$root/DEBIAN/"
install -m 0644 "$src/conffiles" "$root/DEBIAN/conffiles"

depends=$(cd "$work" && dpkg-shlibdeps -O "debian/$pkg/opt/dorvane/Dorvane" \
	"debian/$pkg/opt/dorvane/installer" | sed -n 's/^shlibs:Depends=//p')
if [ -z "$depends" ]; then
	echo "build-deb.sh: dpkg-shlibdeps found no dependencies" >&2
	exit 1
fi
size=$(du -sk --apparent-size --exclude=DEBIAN "$root" | cut -f1)
sed -e "s|@VERSION@|$version|" -e "s|@ARCH@|$(dpkg --print-architecture)|" \
	-e "s|@SIZE@|$size|" -e "s|@DEPENDS@|$depends|" "$src/control.in" >"$root/DEBIAN/control"
chmod 0644 "$root/DEBIAN/control"

rm -f "$out"
dpkg-deb --root-owner-group -Zxz --build "$root" "$out" >/dev/null
