#!/usr/bin/env bash
# Builds the browser build (scripts/web.sh --test) and runs its browser test
# in Debian's headless Chromium against the page served on 127.0.0.1. The
# native game the test compares with is the first of build-test-plain/run and
# build/run that exists, or TK_NATIVE_RUN.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/web.sh --test
native=${TK_NATIVE_RUN:-}
for candidate in build-test-plain/run build/run; do
    [ -z "$native" ] && [ -x "$candidate" ] && native=$candidate
done
[ -n "$native" ] || { echo "web-test.sh: build the native game first (scripts/test.sh)" >&2; exit 1; }
[[ $native = /* ]] || native=$PWD/$native
TK_WEB_DIR=$PWD/build-web TK_NATIVE_RUN=$native \
    node --test --test-concurrency=1 tests/web/
