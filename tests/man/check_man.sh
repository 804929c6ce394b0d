#!/bin/sh
# check_man.sh PAGE...: each page must render without a single warning.
# Exit status 77 (skipped) when neither man nor groff is installed.
set -u
if command -v man >/dev/null 2>&1; then
  render() { LC_ALL=C.UTF-8 MANWIDTH=80 man -l --warnings -E UTF-8 "$1" 2>&1 >/dev/null; }
elif command -v groff >/dev/null 2>&1; then
  render() { groff -man -ww -z "$1" 2>&1; }
else
  echo "check_man: neither man nor groff is installed" >&2
  exit 77
fi
status=0
for page in "$@"; do
  warnings=$(render "$page")
  if [ -n "$warnings" ]; then
    echo "check_man: $page:" >&2
    echo "$warnings" >&2
    status=1
  fi
done
exit $status
