#!/usr/bin/env bash
# Builds the client service's tests with ThreadSanitizer and runs them: the
# engine, its data path, send workers and adapter threads against real
# sockets, the service against the real server program, and the program
# itself. Any report of a data race or a lock-order inversion fails the run.
# Usage: scripts/tsan.sh [build-dir]   (default build-tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${1:-build-tsan}"
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMO_TSAN=ON -DLUMO_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target client_test client_server_test lumo_program_test
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
for test in client_test client_server_test lumo_program_test; do
  echo "== $test under ThreadSanitizer"
  "$BUILD_DIR/tests/client/$test" --gtest_brief=1
done
