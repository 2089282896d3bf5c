#!/usr/bin/env bash
# Sets up (packages, sanitizer build) and runs the whole test suite.
# Usage: scripts/test.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${1:-build-asan}"
scripts/setup.sh "$BUILD_DIR" -DLUMO_SANITIZE=ON
cd "$BUILD_DIR"
ctest --output-on-failure -j"$(nproc)" --timeout 900
