#!/usr/bin/env bash
# run-consumer.sh BUILD_DIR PROJECT_DIR
set -euo pipefail
build=$1 project=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
test -f "$prefix/include/VKDicom/VKDicom.h"
test -x "$prefix/bin/vkdicom"
"$prefix/bin/vkdicom" --version

echo "== find_package(VKDicom)"
cmake -S "$project" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/consumer_c"
"$work/cmake/consumer_cxx"

echo "== pkg-config vkdicom"
export PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name vkdicom.pc | head -1)")
flags=$(pkg-config --cflags --libs vkdicom)
cc -std=c11 -Wall -Wextra -Werror -o "$work/pc_c" "$project/consumer.c" $flags
c++ -std=c++20 -Wall -Wextra -Werror -o "$work/pc_cxx" "$project/consumer.cpp" $flags
"$work/pc_c"
"$work/pc_cxx"
echo "consumer: all four programs ran"
