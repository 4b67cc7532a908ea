#!/usr/bin/env bash
# Prepares the Windows (x86_64-w64-mingw32) cross build: installs Debian's
# mingw-w64 compiler (posix threads), Wine and the header-only libraries, and
# builds, statically, the libraries Debian does not ship for mingw from
# Debian's own source packages. Each library lands in a prefix of its own,
# named by its Debian version, under $DUREV_WINDOWS_DEPS (outside the
# repository) and is rebuilt only when that prefix is missing. The list of
# prefixes in use is written to $DUREV_WINDOWS_DEPS/prefixes.cmake, which
# cmake/toolchain-mingw64.cmake reads.
set -euo pipefail

root=${DUREV_WINDOWS_DEPS:-/var/cache/durev-iziru/windows-deps}
triple=x86_64-w64-mingw32
jobs=${DUREV_WINDOWS_JOBS:-2}
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

log() { printf 'windows-deps: %s\n' "$*" >&2; }

# ---- Debian packages ----
packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  libz-mingw-w64-dev wine wine64 dpkg-dev cmake make perl python3 pkg-config unicode-data
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev libcli11-dev
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  log "installing ${missing[*]}"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# ---- source entries: the same mirrors and suites as the binary ones ----
srcfile=/etc/apt/sources.list.d/durev-iziru-deb-src.sources
have_src() {
  grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/
}
if ! have_src; then
  tmp=$(mktemp)
  # deb822 files: every stanza that lists "deb" gets a twin with "deb-src".
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -e $f ]] || continue
    awk 'BEGIN{RS=""; ORS="\n\n"} /Types:[^\n]*deb([ \n]|$)/ && /debian/ {
           sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f" >>"$tmp"
  done
  # one-line files
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -e $f ]] || continue
    sed -n 's/^deb \(.*debian.*\)$/deb-src \1/p' "$f" >>"$tmp"
  done
  if [[ ! -s $tmp ]]; then
    rm -f "$tmp"
    log "no Debian source entry could be derived from the apt sources"
    exit 1
  fi
  if grep -q '^deb-src ' "$tmp"; then srcfile=${srcfile%.sources}.list; fi
  log "adding the source entries in $srcfile"
  $SUDO install -m 0644 "$tmp" "$srcfile"
  rm -f "$tmp"
  $SUDO apt-get update -qq
fi

mkdir -p "$root/src"
work=$root/src

# source_versions <source package>: the versions the source entries offer, newest first.
source_versions() {
  local v sorted=() i
  for v in $(apt-cache showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -u); do
    for ((i = ${#sorted[@]}; i > 0; i--)); do
      dpkg --compare-versions "${sorted[i - 1]}" ge "$v" && break
      sorted[i]=${sorted[i - 1]}
    done
    sorted[i]=$v
  done
  printf '%s\n' "${sorted[@]}"
}

# fetch <source package> <version>: unpacks the patched source into $work.
fetch() {
  local pkg=$1 ver=$2 dir=$work/$1-$2
  [[ -d $dir ]] && return 0
  local tmp unpacked
  tmp=$(mktemp -d "$work/.fetch-XXXXXX")
  if ! (cd "$tmp" && apt-get source -qq "$pkg=$ver" >/dev/null 2>&1); then
    rm -rf "$tmp"
    return 1
  fi
  unpacked=$(find "$tmp" -mindepth 1 -maxdepth 1 -type d | head -n1)
  mv "$unpacked" "$dir"
  rm -rf "$tmp"
}

prefixes=()
# need <name> <source package>: picks the newest version that is either built
# already or can be fetched (a mirror may lack the newest source files); sets
# $ver, $prefix and $src and returns 1 when that version is built already.
need() {
  local v
  for v in $(source_versions "$2"); do
    prefix=$root/$1-${v//[:~+]/_}
    ver=$v
    src=$work/$2-$v
    if [[ -f $prefix/.complete ]]; then
      prefixes+=("$prefix")
      return 1
    fi
    if fetch "$2" "$v"; then
      prefixes+=("$prefix")
      return 0
    fi
    log "source $2=$v not available, trying an older one"
  done
  log "no source of $2 could be fetched"
  exit 1
}

cross_cmake=(
  -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64
  -DCMAKE_C_COMPILER=$triple-gcc-posix -DCMAKE_CXX_COMPILER=$triple-g++-posix
  -DCMAKE_RC_COMPILER=$triple-windres -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY
  -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY
  -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=OFF
)

# cmake_dep <source dir> <prefix> <find roots> [cmake options...]
cmake_dep() {
  local src=$1 pfx=$2 roots=$3
  shift 3
  local b=$src/build-windows
  rm -rf "$b" "$pfx"
  nice -n 10 cmake -S "$src" -B "$b" -G "Unix Makefiles" "${cross_cmake[@]}" \
    -DCMAKE_FIND_ROOT_PATH="/usr/$triple;$roots" -DCMAKE_INSTALL_PREFIX="$pfx" "$@" >"$b.log" 2>&1 ||
    { tail -n 30 "$b.log"; return 1; }
  nice -n 10 cmake --build "$b" -j"$jobs" >>"$b.log" 2>&1 || { tail -n 30 "$b.log"; return 1; }
  cmake --install "$b" >>"$b.log" 2>&1 || { tail -n 30 "$b.log"; return 1; }
  rm -rf "$b"
}

# ---- OpenSSL ----
if need openssl openssl; then
  log "building OpenSSL $ver"
  rm -rf "$prefix"
  (
    cd "$src"
    make distclean >/dev/null 2>&1 || true
    CC=gcc-posix nice -n 10 ./Configure mingw64 no-shared no-tests no-module --cross-compile-prefix=$triple- \
      --prefix="$prefix" --libdir=lib --openssldir="$prefix/ssl" >"$src.log" 2>&1 &&
      nice -n 10 make -j"$jobs" build_libs >>"$src.log" 2>&1 &&
      make install_dev >>"$src.log" 2>&1
  ) || { tail -n 30 "$src.log"; exit 1; }
  touch "$prefix/.complete"
fi
openssl_prefix=$prefix

# ---- zlib: Debian ships it for mingw (libz-mingw-w64-dev, in /usr/x86_64-w64-mingw32) ----

# ---- libcurl: http and https only, over OpenSSL ----
# "curl-p1": curl 7.88 connects again a socket that the open-socket callback
# hands over already connected; Linux lets it pass, Windows refuses it
# (WSAEISCONN) and every request of the executor fails. The fix curl made in
# 8.0 is applied to the source; the prefix's name changes with it so a build
# without it is not reused.
if need curl-p1 curl; then
  log "building libcurl $ver (with the already-connected socket fix)"
  cf=$src/lib/cf-socket.c
  if ! grep -q 'durev-iziru: already connected' "$cf"; then
    perl -0pi -e 's{(    result = cf_socket_open\(cf, data\);\n    if\(result\)\n      goto out;\n)}{$1\n    if(cf->connected) { /* durev-iziru: already connected */\n      *done = TRUE;\n      return CURLE_OK;\n    }\n}' "$cf"
    grep -q 'durev-iziru: already connected' "$cf" || { log "the curl fix did not apply to $cf"; exit 1; }
  fi
  cmake_dep "$src" "$prefix" "$openssl_prefix" \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON \
    -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DCURL_WINDOWS_SSPI=OFF -DCURL_USE_LIBSSH2=OFF \
    -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_ZLIB=ON \
    -DZLIB_USE_STATIC_LIBS=ON -DOPENSSL_USE_STATIC_LIBS=ON -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DENABLE_MANUAL=OFF
  touch "$prefix/.complete"
fi

# ---- libyaml ----
if need libyaml libyaml; then
  log "building libyaml $ver"
  cmake_dep "$src" "$prefix" "" -DBUILD_TESTING=OFF -DINSTALL_CMAKE_DIR=lib/cmake/yaml
  # The static library needs YAML_DECLARE_STATIC in every user.
  mkdir -p "$prefix/lib/pkgconfig"
  cat >"$prefix/lib/pkgconfig/yaml-0.1.pc" <<PC
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: LibYAML
Description: Library to parse and emit YAML
Version: ${ver%%-*}
Cflags: -I\${includedir} -DYAML_DECLARE_STATIC
Libs: -L\${libdir} -lyaml
PC
  touch "$prefix/.complete"
fi

# ---- fmt ----
if need fmt fmtlib; then
  log "building fmt $ver"
  cmake_dep "$src" "$prefix" "" -DFMT_TEST=OFF -DFMT_DOC=OFF
  touch "$prefix/.complete"
fi

# ---- GoogleTest and GoogleMock ----
if need googletest googletest; then
  log "building GoogleTest $ver"
  cmake_dep "$src" "$prefix" "" -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON
  touch "$prefix/.complete"
fi

# ---- Google Benchmark ----
if need benchmark benchmark; then
  log "building Google Benchmark $ver"
  # Its version comes from git, or from GIT_VERSION outside a checkout.
  cmake_dep "$src" "$prefix" "" -DGIT_VERSION="${ver%%-*}" -DBENCHMARK_ENABLE_TESTING=OFF -DBENCHMARK_ENABLE_GTEST_TESTS=OFF \
    -DBENCHMARK_ENABLE_WERROR=OFF -DBENCHMARK_INSTALL_DOCS=OFF
  touch "$prefix/.complete"
fi

# ---- header-only libraries: only their own folders, never /usr/include ----
headers() { # headers <name> <version> <entry>...
  local pfx=$root/$1-${2//[:~+]/_}
  shift 2
  mkdir -p "$pfx/include"
  local e
  for e in "$@"; do ln -sfn "/usr/include/$e" "$pfx/include/$e"; done
  prefixes+=("$pfx")
}
headers boost "$(dpkg-query -W -f='${Version}' libboost1.81-dev)" boost
headers cli11 "$(dpkg-query -W -f='${Version}' libcli11-dev)" CLI

{
  echo "# Written by scripts/windows-deps.sh: the prefixes of the Windows libraries."
  echo "set(DUREV_WINDOWS_PREFIXES"
  printf '  "%s"\n' "${prefixes[@]}"
  echo ")"
  echo "set(DUREV_UNICODE_DATA_DIR \"/usr/share/unicode\")"
} >"$root/prefixes.cmake.tmp"
mv "$root/prefixes.cmake.tmp" "$root/prefixes.cmake"
log "ready: $root/prefixes.cmake"
