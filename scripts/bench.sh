#!/usr/bin/env bash
# The benchmarks' figures as one table: the same as scripts/figures.sh, under its older name.
exec "$(dirname "$0")/figures.sh" "$@"
