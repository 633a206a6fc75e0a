#!/usr/bin/env bash
# Runs pytest against the module built with AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   tests/sanitizer/pytest_sanitized.sh PYTHON [PYTEST ARGS...]
#
# The sanitizer runtime, and libstdc++ whose exception functions it intercepts, are preloaded
# into the interpreter. Leaks are checked at every process's exit: Python objects are allocated
# with malloc (PYTHONMALLOC=malloc), so that LeakSanitizer scans them and counts as reachable
# what the interpreter still holds; the little that CPython drops on purpose at exit is named in
# lsan.supp. Every report goes to a log file, so a report from any process (a forked or spawned
# child included) fails the run even when pytest never sees it.
set -euo pipefail
cd "$(dirname "$0")/../.."
python=$1
shift
logs=$PWD/build/sanitizer-logs
rm -rf "$logs"
mkdir -p "$logs"
export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
export PYTHONMALLOC=malloc
# The interpreter has no frame pointers, so allocation stacks are unwound the slow way: deep
# enough to name the allocation site of a suppression.
export ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0:malloc_context_size=12:log_path=$logs/asan"
export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizer/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan"
# Tests whose cost is Python work do less of it here (tests/python/engine/netimage.py).
export KORVANTE_SANITIZED=1

# A deliberate overflow in the interpreter must leave a report, or the run would prove nothing.
if "$python" -c 'import ctypes; libc = ctypes.CDLL(None); libc.malloc.restype = ctypes.c_void_p
ctypes.string_at(libc.malloc(8), 64)' 2>/dev/null; then
  echo "the sanitizer runtime did not stop an overflow" >&2
  exit 1
fi
grep -qs "heap-buffer-overflow" "$logs"/asan.* || { echo "no sanitizer report was logged" >&2; exit 1; }
rm -f "$logs"/*
# So must memory that nothing points to any more.
"$python" -c 'import ctypes; libc = ctypes.CDLL(None); libc.malloc.restype = ctypes.c_void_p
for _ in range(64): libc.malloc(24)' 2>/dev/null || true
grep -qs "LeakSanitizer: detected memory leaks" "$logs"/asan.* || {
  echo "no leak report was logged" >&2; exit 1; }
rm -f "$logs"/*

status=0
"$python" -m pytest -q -p no:cacheprovider "$@" || status=$?
if compgen -G "$logs/*" >/dev/null; then
  echo "sanitizer reports:" >&2
  cat "$logs"/* >&2
  exit 1
fi
echo "sanitizer reports: none"
exit $status
