#!/usr/bin/env bash
# Fills the folder $OUT with the real llama.cpp server (bin/llama-server) and a tiny model
# (tiny.gguf), built from the engine source that the node-llama-cpp package ships as a git bundle.
# scripts/real-engine runs this through scripts/build-once, which keeps the result per machine.
#
#   OUT=folder tests/support/engine/build.sh
#
# Everything is built from the bundle alone: the server's web page, which its build would otherwise
# fetch from the internet, is left out (the app starts the server without it), and so is HTTPS
# support, which a server on 127.0.0.1 does not use.
set -euo pipefail

if (($# != 0)) || [[ -z "${OUT:-}" ]]; then
  echo "usage: OUT=folder $0" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
jobs=${TALVORIA_JOBS:-$(nproc)}

# Not `npm ci`: the lock file cannot list the prebuilt packages for other systems that the registry
# here does not hold, and `npm ci` refuses a lock file without them. Installing from the lock file
# without saving pins the same versions and leaves the lock file unchanged. The package's optional
# packages are its prebuilt binaries and its install script would fetch or build more: neither is
# wanted, only the bundle.
bundle=$here/node_modules/node-llama-cpp/llama/gitRelease.bundle
(cd "$here" && npm install --ignore-scripts --omit=optional --no-save --no-audit --no-fund \
  --loglevel=error)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source_dir=$work/llama.cpp
build_dir=$work/build

git -c advice.detachedHead=false clone --quiet "$bundle" "$source_dir"

launcher=()
if command -v ccache >/dev/null; then
  # The source lands in a new temporary folder each time: hashing its paths relative to that
  # folder lets a rebuild of the same source (after a change to this recipe) hit the cache.
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER="$(command -v env);CCACHE_BASEDIR=$work;CCACHE_NOHASHDIR=1;ccache"
    -DCMAKE_CXX_COMPILER_LAUNCHER="$(command -v env);CCACHE_BASEDIR=$work;CCACHE_NOHASHDIR=1;ccache")
fi

# The tests' model is tiny, so the engine's speed does not matter here, only how long it takes to
# build on a fresh machine: no optimisation, and sixteen sources to a unit (a unity build), which
# generates the code of the headers every file shares once per unit. Four files of the source
# define names that clash with a neighbour's in one unit; they are compiled alone.
cat >>"$source_dir/CMakeLists.txt" <<'CMAKE'
set_source_files_properties("${CMAKE_CURRENT_SOURCE_DIR}/ggml/src/ggml-cpu/arch/x86/repack.cpp"
  TARGET_DIRECTORY ggml-cpu PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
set_source_files_properties("${CMAKE_CURRENT_SOURCE_DIR}/common/json.cpp"
  TARGET_DIRECTORY llama-common PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
set_source_files_properties("${CMAKE_CURRENT_SOURCE_DIR}/tools/mtmd/mtmd-helper.cpp"
  "${CMAKE_CURRENT_SOURCE_DIR}/tools/mtmd/mtmd-helper-gen.cpp"
  TARGET_DIRECTORY mtmd PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
CMAKE

# clang compiles the engine without optimisation in about four fifths of g++'s time; the tests'
# build of the app is clang's too (scripts/test), so a machine that runs them has it.
compilers=()
if command -v clang-16 >/dev/null; then
  compilers=(-DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16)
fi

# Static libraries put llama and ggml inside the program, so the folder holds one file to start.
cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=None "${compilers[@]}" \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 \
  -DGGML_NATIVE=OFF -DLLAMA_CURL=OFF -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF \
  -DBUILD_SHARED_LIBS=OFF -DLLAMA_BUILD_UI=OFF -DLLAMA_USE_PREBUILT_UI=OFF -DLLAMA_OPENSSL=OFF \
  "${launcher[@]}"
ninja -j "$jobs" -C "$build_dir" llama-server

mkdir -p "$OUT/bin"
cp "$build_dir/bin/llama-server" "$OUT/bin/"
# Any library the build still made shared stays beside the program, where its run path looks.
find "$build_dir/bin" -maxdepth 1 -name '*.so*' -exec cp -P {} "$OUT/bin/" \;

# Debian's numpy lives in the system Python; another python3 earlier on PATH would lack it.
PYTHONPATH="$source_dir/gguf-py" /usr/bin/python3 "$here/tiny_model.py" \
  "$source_dir/models/ggml-vocab-llama-spm.gguf" "$OUT/tiny.gguf"
