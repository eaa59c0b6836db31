#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks the installed tree
# with check_tree.sh.
set -euo pipefail
build_dir=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
bash "$source_dir/tests/package/check_tree.sh" "$work/prefix" "$source_dir"
