#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need.
# Runs apt-get update only when something is missing, so a ready machine pays nothing.
# clang and its runtime build the libFuzzer targets that `make test` replays.
# tesseract-ocr (the command) and img2pdf make the scans the OCR tests and
# benchmarks compare against.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libsqlite3-dev libzip-dev libpoppler-cpp-dev libicu-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libseccomp-dev libxml2-dev libgmime-3.0-dev libgsf-1-dev
  libtesseract-dev tesseract-ocr-eng
  libgtest-dev googletest
  sqlite3 poppler-utils poppler-data python3 zip
  tesseract-ocr img2pdf
  dpkg-dev file lintian logrotate
  clang libclang-rt-14-dev
)
# `install-deps.sh bench` adds what the benchmarks draw their plots with, and
# the independent text extractors that `make words`, bench/words_found.py and
# bench/legacy_office.py compare the readers with.
if [ "${1:-}" = bench ]; then
  packages+=(gnuplot-nox mupdf-tools unrtf catdoc antiword wv)
fi
# The Office 97-2003 references of bench/words_found.py: LibreOffice without
# its desktop (.doc, .ppt) and xlrd (.xls).
if [ "${1:-}" = bench ]; then
  packages+=(libreoffice-writer-nogui libreoffice-impress-nogui python3-xlrd)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
