#!/usr/bin/env bash
# Builds the two Debian packages, lumo (the client) and lumo-server, from a
# release build without tests. Usage: scripts/package.sh [build-dir] [extra cmake args...]
# (for example -DLUMO_UPDATE_PUBLIC_KEY=<64 hex digits> to build the update
# key into lumo). The .deb files land in the build directory.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${1:-build-package}"
shift || true
scripts/setup.sh "$BUILD_DIR" -DLUMO_BUILD_TESTS=OFF -DLUMO_BUILD_BENCH=OFF "$@"
(cd "$BUILD_DIR" && cpack -G DEB >/dev/null)
ls "$BUILD_DIR"/*.deb
