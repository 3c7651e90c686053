#!/bin/sh
# ippeveprinter -c hook: runs once per document; $1 is the spooled document and
# the IPP_* variables hold the job's attributes. Keeps both next to each other so
# tests can check what reached the printer (media, sides, media-source...).
out="${KALV_IPP_OUT:-$(dirname "$1")}"
base=$(basename "$1")
cp "$1" "$out/$base.doc" 2>/dev/null
env | grep -E '^(IPP_|CONTENT_TYPE|OUTPUT_TYPE)' | sort > "$out/$base.env"
exit 0
