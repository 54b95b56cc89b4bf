#!/bin/sh
# Runs a test program with the fault library (tests/core/fault_inject.c) preloaded:
#   with-fault-library.sh LIBRARY PROGRAM [ARGS...]
# The library comes before the sanitizer runtime in the load order, which the runtime is told to
# accept; it forwards every call it does not fail.
lib=$1
shift
LD_PRELOAD="$lib${LD_PRELOAD:+:$LD_PRELOAD}" \
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" exec "$@"
