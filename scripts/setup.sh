#!/usr/bin/env bash
# Installs everything the build needs on a Debian 12 machine (run as root) and
# builds pjproject from the tree carried by Debian's "ring" source package.
# The pjproject result is cached outside the checkout, keyed by source version,
# our patches and our flags, so a second run takes seconds.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache_root=${SONOREL_DEPS_CACHE:-/var/cache/sonorel-deps}
jobs=${SONOREL_JOBS:-$(nproc)}

step=""
fail() { echo "setup: step '$step' failed${1:+: $1}" >&2; exit 1; }
trap 'fail "command exited with status $?"' ERR
begin() { step=$1; echo "setup: $step" >&2; }

packages=(
  build-essential cmake ninja-build pkg-config ca-certificates xz-utils
  qtbase5-dev libboost-dev libboost-regex-dev libboost-filesystem-dev
  libboost-system-dev libboost-thread-dev libboost-date-time-dev
  libboost-program-options-dev libboost-random-dev
  libfmt-dev libmsgpack-cxx-dev nlohmann-json3-dev
  libopus-dev libspeexdsp-dev libspeex-dev libgsm1-dev libsrtp2-dev
  libmpg123-dev libssl-dev libasound2-dev uuid-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev sox libfftw3-dev libspdlog-dev
  libpulse-dev pulseaudio pulseaudio-utils libasound2-plugins alsa-utils
  libspandsp-dev lame espeak-ng python3-matplotlib
)
# The echo test through a real RDP client and server; installed with their recommended
# packages, which the server's X session needs.
rdp_packages=(freerdp2-x11 xrdp xorgxrdp xvfb iproute2 procps)

# install_missing [apt-get options] -- packages: installs those not yet installed.
install_missing() {
  local opts=() missing=() p
  while [[ $1 != -- ]]; do opts+=("$1"); shift; done
  shift
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  [[ $(id -u) == 0 ]] || fail "must run as root to install: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if [[ -z ${apt_updated:-} ]]; then
    apt-get update -q >/dev/null || fail "apt-get update"
    apt_updated=1
  fi
  apt-get install -y -q "${opts[@]}" "${missing[@]}" >/dev/null || fail "apt-get install ${missing[*]}"
}

begin "install Debian packages"
install_missing --no-install-recommends -- "${packages[@]}"
install_missing -- "${rdp_packages[@]}"

# Everything that decides the pjproject build goes into the cache key.
pj_cflags="-O2 -fPIC -DNDEBUG"
# SONOREL_PJ_FLAVOUR builds a second pjproject beside the normal one (same patches, same
# configure line), in a folder and under a link of its own, so the normal build stays as it is:
# - "fuzz": clang, AddressSanitizer, UndefinedBehaviorSanitizer and libFuzzer's coverage, for
#   the fuzz targets (scripts/fuzz.sh), so that libFuzzer steers inside pjmedia too;
# - "asan": gcc with AddressSanitizer and UndefinedBehaviorSanitizer, no coverage (a candidate
#   for the sanitizer test build, whose gcc runtime the clang one does not mix with).
# Both make pjlib's pool allocate every block with malloc (PJ_POOL_DEBUG), so that the
# sanitizer sees an overrun of one pool allocation, not only one of a whole pool chunk.
flavour=${SONOREL_PJ_FLAVOUR:-}
pj_cc="" pj_cxx="" pj_ldflags="" config_site_extra="" link_name=pjproject-current
case $flavour in
  "") ;;
  fuzz|asan)
    # Not shift-base: pjmedia's reference codecs (G722) shift negative samples throughout, which
    # both compilers define as an arithmetic shift; left in, every G722 input stops the run.
    pj_cflags="-O1 -g -fPIC -DNDEBUG -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize=shift-base -fno-sanitize-recover=undefined"
    pj_ldflags="-fsanitize=address,undefined" pj_cc=gcc pj_cxx=g++
    if [[ $flavour == fuzz ]]; then
      pj_cc=clang pj_cxx=clang++ pj_cflags="$pj_cflags -fsanitize=fuzzer-no-link"
    fi
    config_site_extra="/* Every pool allocation its own malloc'ed block: the sanitizers see each one. */
#define PJ_POOL_DEBUG 1"
    link_name=pjproject-$flavour-current ;;
  *) fail "unknown SONOREL_PJ_FLAVOUR '$flavour' (fuzz or asan)" ;;
esac
pj_configure=(--disable-video --disable-ilbc-codec --disable-g7221-codec --with-external-speex
  --with-external-gsm --with-external-srtp --enable-libwebrtc-aec3 --disable-libwebrtc
  --disable-opus --disable-v4l2 --disable-openh264 --disable-ffmpeg
  --disable-libyuv --disable-ssl --disable-upnp --disable-pjsua2 --disable-bcg729 --disable-sdl)

# The source package comes through apt state of our own (sources, lists and caches under the
# cache folder): the machine's package sources stay as they are.
apt_src="$cache_root/apt-src"
apt_src_opts=(-o "Dir::Etc::SourceList=$apt_src/sources.list" -o "Dir::Etc::SourceParts=$apt_src/sources.list.d"
  -o "Dir::State::Lists=$apt_src/lists" -o "Dir::Cache=$apt_src/cache")
begin "a deb-src entry of our own, derived from the machine's Debian entry"
mkdir -p "$apt_src/sources.list.d" "$apt_src/lists/partial" "$apt_src/cache/archives/partial"
: > "$apt_src/sources.list"
if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
  sed -e 's/^Types:.*$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > "$apt_src/sources.list.d/debian-src.sources"
elif [[ -f /etc/apt/sources.list ]] && grep -q '^deb ' /etc/apt/sources.list; then
  grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' > "$apt_src/sources.list"
else
  fail "no Debian entry found in /etc/apt"
fi
# Read whole, not piped into a reader that stops early (that would fail the pipeline).
ring_version() { local info; info=$(apt-cache "${apt_src_opts[@]}" showsrc ring 2>/dev/null || true); awk '/^Version:/ {print $2; exit}' <<<"$info"; }
src_version=$(ring_version)
if [[ -z $src_version ]]; then
  apt-get "${apt_src_opts[@]}" update -q >/dev/null 2>&1 || fail "apt-get update of the deb-src entry"
  src_version=$(ring_version)
fi
[[ -n $src_version ]] || fail "no source version for ring"

patches=$(find "$here/patches/pjproject" -type f -name '*.patch' | sort)
# pjmedia's SILK wrapper is compiled against our SILK library's interface header; the library
# itself is our Silk module, which the engine's build links (cmake/Pjproject.cmake).
silk_header="$here/src/Silk/SKP_Silk_SDK_API.h"
[[ -f $silk_header ]] || fail "no $silk_header"
key_input=$(printf '%s\n' "$src_version" "$pj_cflags" "${pj_configure[*]}"; for p in $patches; do cat "$p"; done; cat "$silk_header")
# The normal build's key stays what it was; a flavour adds its compilers and config lines.
[[ -z $flavour ]] || key_input+=$(printf '\n%s' "$flavour" "$pj_cc" "$pj_cxx" "$pj_ldflags" "$config_site_extra")
key=$(printf '%s' "$key_input" | sha256sum | cut -c1-12)
prefix="$cache_root/pjproject-${flavour:+$flavour-}${src_version//[^A-Za-z0-9.+-]/_}-$key"

if [[ -f $prefix/.complete ]]; then
  echo "setup: pjproject cached at $prefix" >&2
else
  work="$cache_root/build-$key"
  rm -rf "$work" "$prefix"
  mkdir -p "$work"

  begin "download the ring source package"
  (cd "$work" && apt-get "${apt_src_opts[@]}" source --download-only -q ring >/dev/null 2>&1) || fail "apt-get source --download-only ring"
  orig=$(find "$work" -maxdepth 1 -name 'ring_*.orig.tar.*' -print -quit)
  [[ -n $orig ]] || fail "no orig tarball"

  begin "extract the pjproject tree"
  listing=$(tar tf "$orig") || fail "cannot list $orig"
  inner=$(grep -E '^[^/]+/daemon/contrib/tarballs-unpacked/pjproject-[^/]+/pjproject-[^/]+/$' <<<"$listing" | head -n1 || true)
  [[ -n $inner ]] || fail "pjproject tree not found in $orig"
  strip=$(( $(tr -cd '/' <<<"$inner" | wc -c) ))
  mkdir -p "$work/pjproject"
  tar xf "$orig" -C "$work/pjproject" --strip-components="$strip" "$inner"
  rm -f "$work"/ring_*

  begin "apply our pjproject patches"
  for p in $patches; do
    patch -d "$work/pjproject" -p1 --forward --batch < "$p" >/dev/null || fail "patch $(basename "$p")"
  done
  if [[ -n $config_site_extra ]]; then
    # Inside the guard of config_site.h, before its last line (#endif); the installed header
    # carries it, so what compiles against this build agrees on the pool's layout.
    site="$work/pjproject/pjlib/include/pj/config_site.h"
    [[ $(tail -n1 "$site") == "#endif" ]] || fail "config_site.h does not end with #endif"
    { sed '$d' "$site"; printf '%s\n\n#endif\n' "$config_site_extra"; } > "$site.new" && mv "$site.new" "$site"
  fi

  begin "configure pjproject"
  # configure looks for a SILK library to link its checks against; a stand-in with the one
  # function it probes serves there (the real library is our Silk module, which the engine's
  # build links). Both live in the work folder, so nothing can link the stand-in later.
  silk_dir="$work/silk"
  mkdir -p "$silk_dir/interface"
  cp "$silk_header" "$silk_dir/interface/"
  printf '#include "SKP_Silk_SDK_API.h"\nconst char* SKP_Silk_SDK_get_version(void) { return ""; }\n' > "$silk_dir/probe.c"
  (cd "$silk_dir" && cc -c -I interface probe.c -o probe.o && ar rcs libSKP_SILK_SDK.a probe.o) \
     || fail "SILK stand-in for configure"
  # The normal build takes the environment's compilers, as it always did; a flavour names its own.
  cc_env=(); [[ -z $flavour ]] || cc_env=(CC="$pj_cc" CXX="$pj_cxx" LDFLAGS="$pj_ldflags")
  (cd "$work/pjproject" && env "${cc_env[@]}" CFLAGS="$pj_cflags" CXXFLAGS="$pj_cflags" \
     ./configure --prefix="$prefix" "${pj_configure[@]}" --with-silk="$silk_dir" > "$work/configure.log" 2>&1) \
     || fail "see $work/configure.log"
  grep -q '^#define PJMEDIA_HAS_SILK_CODEC 1' "$work/pjproject/pjmedia/include/pjmedia-codec/config_auto.h" \
     || fail "pjmedia's SILK wrapper was not enabled (see $work/configure.log)"

  # No "make dep": its dependency lists serve rebuilds of a tree kept, and this one is built
  # once and removed (the step took three minutes of one core).
  begin "build pjproject (make lib)"
  (cd "$work/pjproject" && make -j"$jobs" lib > "$work/lib.log" 2>&1) || fail "see $work/lib.log"
  begin "install pjproject"
  (cd "$work/pjproject" && make install > "$work/install.log" 2>&1) || fail "see $work/install.log"

  begin "install the AEC3 library beside pjproject"
  ls "$prefix"/lib/libwebrtc-aec3-*.a >/dev/null 2>&1 || fail "AEC3 library was not installed"
  mkdir -p "$prefix/include/webrtc-aec3"
  (cd "$work/pjproject/third_party/webrtc_aec3/src" && find . -name '*.h' -exec cp --parents -t "$prefix/include/webrtc-aec3/" {} +)

  rm -rf "$work"
  touch "$prefix/.complete"
fi
ln -sfn "$prefix" "$cache_root/$link_name"
step=""
echo "$prefix"
