#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing Norvane needs.
# Non-interactive and idempotent: packages already present are left as they are.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git clang lld libclang-rt-14-dev
  # Qt 6 and the QML runtime modules the interface loads
  qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-declarative-dev-tools
  qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools qt6-translations-l10n
  qt6-svg-dev libqt6svg6 qt6-qpa-plugins libgl-dev
  qml6-module-qtqml qml6-module-qtqml-models qml6-module-qtqml-workerscript
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates
  qml6-module-qtquick-layouts qml6-module-qtquick-window qml6-module-qtquick-dialogs
  qml6-module-qtquick-shapes qml6-module-qt5compat-graphicaleffects
  qml6-module-qt-labs-folderlistmodel qml6-module-qt-labs-platform qml6-module-qttest
  qml6-module-qtcore
  # libraries
  qcoro-qt6-dev libboost-json1.81-dev libyaml-cpp-dev
  # the core service: TLS and AEAD, HTTP/2 for gRPC, linear-time regular expressions, netlink for
  # TUN routes, a user-space TCP/IP stack, capabilities, zlib for binary rule sets, SHAKE128 read as a
  # stream (VMess length masks)
  libboost1.81-dev libssl-dev libnghttp2-dev libre2-dev libmnl-dev liblwip-dev libcap-dev zlib1g-dev
  libgcrypt20-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth x11-utils dbus-x11 trayer dante-server curl
  # real servers the core is tested and measured against, and load for the busy-machine runs
  shadowsocks-libev v2ray trojan simple-obfs shadowsocks-v2ray-plugin iproute2 python3 stress-ng
  # a WebSocket client that reads the Clash API streams as dashboards do
  python3-websocket
  # a DNS server for the resolver tests
  dnsmasq-base
  # baselines of the JSON benchmarks, and checks of the installed desktop entry and metadata
  nodejs desktop-file-utils appstream
  # fonts: Latin, CJK and the flags people put in node names
  fonts-dejavu-core fonts-wqy-microhei fonts-noto-color-emoji
  # desktop integration used at run time
  xdg-utils policykit-1 procps
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  $SUDO apt-get update -qq
  installable=()
  for p in "${missing[@]}"; do
    policy=$(apt-cache policy "$p" 2>/dev/null || true)
    if [[ "$policy" == *"Candidate: "* && "$policy" != *"Candidate: (none)"* ]]; then
      installable+=("$p")
    else
      echo "setup: package $p is not available here, skipped" >&2
    fi
  done
  if ((${#installable[@]})); then
    $SUDO apt-get install -y -qq --no-install-recommends "${installable[@]}"
  fi
fi
echo "setup: all packages present"
