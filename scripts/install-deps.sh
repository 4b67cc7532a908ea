#!/usr/bin/env bash
# Installs every Debian package needed to build and test the agent.
# Idempotent and non-interactive; safe to run on every build.
set -euo pipefail

packages=(
  build-essential g++ cmake git pkg-config ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libssl-dev openssl libcurl4-openssl-dev libyaml-dev libcli11-dev libicu-dev libfmt-dev
  firebird-dev firebird3.0-server tdsodbc unixodbc-dev
  python3 clang-format clang-tidy
  systemd dpkg-dev
  zlib1g-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  if printf '%s\n' "${missing[@]}" | grep -qx firebird3.0-server; then
    # The server package asks for a SYSDBA password: answer with a random
    # one, which Debian keeps in /etc/firebird/3.0/SYSDBA.password (root
    # only). Tests run a server of their own (scripts/firebird-test-server.sh).
    fbpw=$(head -c 48 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
    echo "firebird3.0-server shared/firebird/sysdba_password/first_install password ${fbpw:0:20}" |
      $SUDO debconf-set-selections
    unset fbpw
  fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
