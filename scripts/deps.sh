#!/usr/bin/env bash
# Installs the Debian packages that building, playing and testing need, when missing.
set -euo pipefail
pkgs=(cmake g++ make pkg-config python3 libsdl2-dev libpng-dev libgtest-dev console-setup-linux gzip
      xvfb xauth xdotool imagemagick nlohmann-json3-dev parallel lld)
# The tests also render pictures and make ssh hosts in network namespaces (GNU parallel
# sends files to them with rsync).
[ "${1:-}" = "--test" ] && pkgs+=(clang libclang-rt-14-dev librsvg2-bin openssh-server openssh-client
                                  iproute2 rsync)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
  --no-install-recommends "${missing[@]}"
