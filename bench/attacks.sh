#!/usr/bin/env bash
# Hostile clients against the Release binary in a private network namespace: per attack, the
# service's peak and settled RSS, the time to the attack's answer, and another client's p99.
#
#   bench/attacks.sh [BINARY]        (default build/hostprobe; CHUNKS, HALF_HEADS, BATCH_ITEMS, SILENT_*, BODY_CONNECTIONS, REDIRECT_HOPS shrink the attacks;
#                                     ATTACKS=chunks,half-heads,batch,silent,bodies,redirects,batches,metrics,worst3,redis picks some)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
binary="$(realpath "${1:-$here/../build/hostprobe}")"
[ -x "$binary" ] || { echo "no binary at $binary (build first: scripts/build)" >&2; exit 1; }
# The attacking client needs as many descriptors as the flood it opens.
ulimit -n "$(ulimit -Hn)"
exec "$here/../tests/e2e/in_netns" env HOSTPROBE_BIN="$binary" PYTHONDONTWRITEBYTECODE=1 python3 -u "$here/attacks.py"
