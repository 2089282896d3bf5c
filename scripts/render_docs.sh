#!/usr/bin/env bash
# Draws the pictures of lumoSh under docs/shell from the real widgets and
# StateReports recorded from a real service (tests/shell/fixtures), offscreen:
# the main window in its three states, the tray and context menus and every
# dialog. Usage: scripts/render_docs.sh [build-dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${1:-build}"
[ -d "$BUILD_DIR" ] || scripts/setup.sh "$BUILD_DIR"
cmake --build "$BUILD_DIR" -j"$(nproc)" --target render_docs
QT_QPA_PLATFORM=offscreen "$BUILD_DIR/tests/shell/render_docs" docs/shell
