#!/usr/bin/env bash
# Sets up (packages, sanitizer build) and runs the whole test suite, then
# builds the Debian packages from a release build, checks them on a
# throwaway root (tests/packaging/package_test.sh), and runs the self-update
# end to end with that build's programs (tests/netns/update_test.sh: the
# programs it hands out must fit 2 MiB, which sanitizer builds do not).
# Usage: scripts/test.sh [build-dir] [package-build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${1:-build-asan}"
PACKAGE_DIR="${2:-$BUILD_DIR-package}"
scripts/setup.sh "$BUILD_DIR" -DLUMO_SANITIZE=ON
status=0
(cd "$BUILD_DIR" && ctest --output-on-failure -j"$(nproc)" --timeout 900) || status=$?
echo "== Debian packages"
scripts/package.sh "$PACKAGE_DIR"
package_status=0
tests/packaging/package_test.sh "$PACKAGE_DIR" || package_status=$?
# 77: this machine cannot make the throwaway root or namespaces; the
# suite's result stands.
if [ "$package_status" -ne 0 ] && [ "$package_status" -ne 77 ]; then status=$package_status; fi
echo "== Self-update end to end"
update_status=0
LUMO_PROBE="$BUILD_DIR/tests/netns/netns_probe" tests/netns/update_test.sh --build "$PACKAGE_DIR" all || update_status=$?
if [ "$update_status" -ne 0 ] && [ "$update_status" -ne 77 ]; then status=$update_status; fi
exit "$status"
