#!/usr/bin/env bash
# Builds the Debian package and proves it in a fresh Debian 12 root: installs
# with apt-get, runs the agent, removes (configuration and data stay), purges
# (they go). Needs root and debootstrap; the base root is kept in /tmp.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls -t "$build"/durev-iziru_*.deb | head -n1)
echo "package: $deb"

base=/tmp/freshroot-base
mirror=$(grep -m1 -h '^URIs:' /etc/apt/sources.list.d/debian.sources | awk '{print $2}')
command -v debootstrap >/dev/null || apt-get install -y -qq debootstrap >/dev/null
[ -x "$base/bin/bash" ] || debootstrap --variant=minbase bookworm "$base" "$mirror" >/tmp/debootstrap.log 2>&1

work=$(mktemp -d); root=$work/root
cp -a "$base" "$root"
rm -f "$root/etc/apt/sources.list"; cp /etc/apt/sources.list.d/debian.sources "$root/etc/apt/sources.list.d/"
cp /etc/resolv.conf "$root/etc/resolv.conf"
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"; chmod +x "$root/usr/sbin/policy-rc.d"
cp "$deb" "$root/tmp/"
mount -t proc proc "$root/proc"
cleanup() { umount -l "$root/proc" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive /bin/sh -c "$1"; }
in_root "apt-get update -qq && apt-get install -y -qq /tmp/$(basename "$deb") >/dev/null"
in_root "durev-iziru version"
in_root "stat -c '%a %n' /etc/zirod-agent /var/lib/zirod-agent/data /var/lib/zirod-agent/data-update /lib/systemd/system/durev-iziru.service"
in_root "test ! -e /etc/systemd/system/multi-user.target.wants/durev-iziru.service && test ! -e /etc/systemd/system/timers.target.wants/durev-iziru-update.timer"
echo "units installed disabled"
in_root "echo 'allowlist: {}' > /etc/zirod-agent/config.yaml && echo x > /var/lib/zirod-agent/data/kept"
in_root "apt-get remove -y -qq durev-iziru >/dev/null"
in_root "! command -v durev-iziru && test -f /etc/zirod-agent/config.yaml && test -f /var/lib/zirod-agent/data/kept"
echo "removed: executable gone, configuration and data kept"
in_root "apt-get purge -y -qq durev-iziru >/dev/null"
in_root "test ! -e /etc/zirod-agent && test ! -e /var/lib/zirod-agent"
echo "purged: configuration and data gone"
echo "deb test passed"
