#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing Kelvadrin needs.
# Does nothing when all of them are present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev qt6-qpa-plugins libqt6svg6
  qt6-translations-l10n  # Qt's own dialogs in Japanese
  qt6-base-private-dev  # tests deliver window-manager events
  libopencv-dev
  libheif-dev  # HEIC and AVIF photos (libheif1 brings x265, libde265, aom and dav1d)
  libjpeg62-turbo-dev  # JPEG photos read and copied through libjpeg's coefficients
  libavformat-dev libavcodec-dev libswscale-dev libswresample-dev libavutil-dev  # videos (libavcodec brings x264, x265, libvpx, libopus)
  libcurl4-openssl-dev libssl-dev ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev
  fonts-noto-cjk fonts-noto-color-emoji
  xvfb xauth x11-utils
  openssl python3
  time  # bench/measure_video_memory.sh reads peak memory with /usr/bin/time -v
  desktop-file-utils dpkg-dev file
  lintian man-db  # the package's check: Debian's checker, and man for the manual pages
  clang libclang-rt-14-dev  # the fuzz targets: libFuzzer with the sanitizers
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if ((EUID != 0)); then sudo_cmd=(sudo); fi
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
