#!/usr/bin/env bash
# The README's test command, exactly.
set -euo pipefail
cmake --workflow --preset default
