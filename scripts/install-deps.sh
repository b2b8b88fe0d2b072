#!/usr/bin/env bash
# Installs the Debian packages that building and running the system need;
# with --tests also those of the tests, benchmarks and fuzz targets; with
# --bench those and the programs only the benchmarks compare against
# (scripts/install-bench-deps.sh; never the build's or the tests').
# Idempotent and quiet; fast when everything is already there.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build ccache pkg-config
  # platform layer; libcurl for the HTTP cameras
  libsqlite3-dev libjpeg-dev libcurl4-openssl-dev
  # the capture devices (linux/videodev2.h)
  linux-libc-dev
  # the capture devices' frame conversion (libv4lconvert)
  libv4l-dev
  # the camera's time stamp
  fonts-dejavu-core libfreetype-dev
  # the web server's content types (/etc/mime.types)
  media-types
  # the central server's message formats (CRC-32)
  zlib1g-dev
  # the web server's GIF pictures for phones
  libgif-dev
  # the update files' signature check (OpenSSL's Ed25519)
  libssl-dev
  # the windows and dialogs (Qt 6 Widgets; the offscreen and xcb platform plugins come with libqt6gui6)
  qt6-base-dev
  # the system's dialler: the modem back-end of the dial-up line runs pppd
  ppp
  # the sounds (ALSA)
  libasound2-dev
  # the start and stop programs (and the links run as administrator) restart as root through pkexec
  pkexec
  # log-on as another user (PAM)
  libpam0g-dev
)

test_packages=(
  # the stream parser's fuzz target (libFuzzer and its sanitizers)
  clang libclang-rt-dev
  # the sanitizer build's linker
  lld
  # tests and benchmarks (ffmpeg and libjpeg-turbo's programs make the test pictures)
  googletest libgtest-dev libgmock-dev libbenchmark-dev ffmpeg libjpeg-turbo-progs
  # curl as the web server's test client
  curl
  # headless Chromium for the web server's browser tests (tests/support/browser_driver.py)
  chromium chromium-driver python3-selenium
  # the test peers' records (JSON), the FTP test peer and its TLS certificates
  nlohmann-json3-dev python3-pyftpdlib python3-openssl openssl
  # the SMTP test peer
  python3-aiosmtpd
  # the windows' smoke test on the xcb platform
  xvfb
  # the shell links' check (desktop-file-validate)
  desktop-file-utils
  # log-on tests: a PAM service folder and password file of the test's own
  # (pam_wrapper with pam_matrix) and passwd and group files (nss_wrapper)
  libpam-wrapper libnss-wrapper
)

# wrk (the web server's load) and Motion (the camera path's CPU per frame,
# the web server's live pictures); the benchmarks start Motion by hand, and
# install-bench-deps.sh stops and disables the service its package starts.
bench_packages=(wrk motion)

case "${1:-}" in
  "") ;;
  --tests) packages+=("${test_packages[@]}") ;;
  --bench) packages+=("${test_packages[@]}" "${bench_packages[@]}") ;;
  *) echo "usage: $0 [--tests | --bench]" >&2; exit 2 ;;
esac

# One question to dpkg for every package (a second run must be quick).
installed=" $( (dpkg-query -W -f='${Package}:${Status}\n' "${packages[@]}" 2>/dev/null || true) | sed -n 's/:install ok installed$//p' | tr '\n' ' ') "
missing=()
for package in "${packages[@]}"; do
  [[ "$installed" == *" $package "* ]] || missing+=("$package")
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "install-deps: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
