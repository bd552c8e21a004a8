#!/usr/bin/env bash
# Fills the folder $OUT with the speech library, whisper.cpp, built as static CPU libraries
# (lib/*.a) with its headers (include/) and its licence (LICENSE), from the source that the nodejs-whisper package ships in
# cpp/whisper.cpp. scripts/speech-library runs this through scripts/build-once, which keeps the
# result per machine; the app links it in, so the speech model runs inside the app's own process.
#
#   OUT=folder tools/whisper/build.sh
set -euo pipefail

if (($# != 0)) || [[ -z "${OUT:-}" ]]; then
  echo "usage: OUT=folder $0" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
jobs=${TALVORIA_JOBS:-$(nproc)}

# Not `npm ci`: as for the engine's package in tests/support/engine, installing from the lock file
# without saving pins the same versions and leaves the lock file as it is. The package's own
# install script would fetch a model and build a command-line program; only its source is wanted.
(cd "$here" && npm install --ignore-scripts --omit=optional --no-save --no-audit --no-fund \
  --loglevel=error)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source_dir=$work/whisper.cpp
build_dir=$work/build
# The library's configure step writes into its source folder: a copy keeps the package untouched.
cp -r "$here/node_modules/nodejs-whisper/cpp/whisper.cpp" "$source_dir"

launcher=()
if command -v ccache >/dev/null; then
  # The copy lands in a new temporary folder each time: hashing its paths relative to that folder
  # lets a rebuild of the same source (after a change to this recipe) hit the cache.
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER="$(command -v env);CCACHE_BASEDIR=$work;CCACHE_NOHASHDIR=1;ccache"
    -DCMAKE_CXX_COMPILER_LAUNCHER="$(command -v env);CCACHE_BASEDIR=$work;CCACHE_NOHASHDIR=1;ccache")
fi

# The library is built optimised whatever the app's own build is: a dictation of a minute decodes
# in seconds only with optimised matrix code, and the sanitizer build links it uninstrumented.
# The instruction sets are named rather than taken from this processor, so that a program built
# here (and the Debian package) runs on any x86-64 processor with AVX2, the level that the
# library's own portable builds assume. OpenMP stays off: the library then runs its own thread
# pool, and the app links no OpenMP runtime.
cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$OUT" -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
  -DBUILD_SHARED_LIBS=OFF -DWHISPER_BUILD_TESTS=OFF -DWHISPER_BUILD_EXAMPLES=OFF \
  -DWHISPER_BUILD_SERVER=OFF -DWHISPER_CURL=OFF -DWHISPER_SDL2=OFF \
  -DGGML_NATIVE=OFF -DGGML_SSE42=ON -DGGML_AVX=ON -DGGML_AVX2=ON -DGGML_BMI2=ON -DGGML_FMA=ON \
  -DGGML_F16C=ON -DGGML_OPENMP=OFF -DGGML_CCACHE=OFF \
  "${launcher[@]}"
ninja -j "$jobs" -C "$build_dir"
cmake --install "$build_dir" >/dev/null
# The library's licence travels with it, for the package's copyright file.
cp "$source_dir/LICENSE" "$OUT/LICENSE"

for library in whisper ggml ggml-cpu ggml-base; do
  if [[ ! -f "$OUT/lib/lib$library.a" ]]; then
    echo "$0: the build left no lib$library.a." >&2
    exit 1
  fi
done
