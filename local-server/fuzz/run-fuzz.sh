#!/bin/sh
# Builds the singer-protocol reader fuzz target with clang and libFuzzer (ASan + UBSan)
# and runs it for a bounded time. Not part of the normal build or of CI.
#   local-server/fuzz/run-fuzz.sh [seconds]      (default 60; FUZZ_JOBS=n runs n jobs)
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-60}
out="$root/build/fuzz"
mkdir -p "$out/corpus" "$out/findings"

clang++ -std=c++20 -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/common/include" -I"$root/local-server/include" -I"$root/local-server/src" \
  "$here/codec_fuzz.cpp" "$root"/local-server/src/*.cpp \
  "$root/common/src/json_reader.cpp" "$root/common/src/json_writer.cpp" \
  -lfmt -o "$out/codec_fuzz"

# The seeds are copied so that the checked-in corpus stays as it is.
cp "$here"/corpus/* "$out/corpus/"
cd "$out"  # libFuzzer writes its job logs into the working folder
exec "$out/codec_fuzz" "$out/corpus" \
  -dict="$here/codec.dict" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -jobs="${FUZZ_JOBS:-1}" -workers="${FUZZ_JOBS:-1}" \
  -artifact_prefix="$out/findings/" -print_final_stats=1
