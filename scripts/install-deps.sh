#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing Kestrune need.
# Quick when everything is present: apt-get is only called for what dpkg reports missing.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config
  # libraries
  libboost1.81-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev
  libsqlite3-dev libsqlitecpp-dev librnp-dev libargon2-dev libgmime-3.0-dev
  libgumbo-dev libpugixml-dev libzip-dev uuid-dev libfmt-dev
  # GCC's libbacktrace (libbacktrace.a and backtrace.h) for "file:line" frames in crash reports
  libgcc-12-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  dovecot-imapd python3 python3-aiosmtpd python3-websockets gnupg sq curl sqlite3 openssl
  python3-argon2 python3-cryptography argon2
  # a network namespace of its own for the test run (scripts/run-tests.sh)
  iproute2 procps
  # the IMAP response fuzzer (libFuzzer) and the IMAP download benchmark peer
  clang-14 libclang-rt-14-dev isync
  # the local server benchmark: its load generator and its peer (bench/http)
  wrk nginx-light
  # the browser check of sanitised message markup (tests/integration/mailbox)
  chromium-headless-shell
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg -s "$p" 2>/dev/null | grep -q '^Status: install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
# Dovecot's package enables and may start its system service; our tests run their own instances.
if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable --now dovecot >/dev/null 2>&1 || true; fi
# The same for nginx: the HTTP benchmark starts its own instance on a free loopback port.
if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable --now nginx >/dev/null 2>&1 || true; fi
