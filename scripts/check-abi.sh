#!/bin/sh
# check-abi.sh <library.so> <public header> <export macro>
# Fails when the library exports a name its header does not declare, when a
# name declared with the export macro is missing, or when it depends on the
# C++ runtime (it must run where only the C library is installed).
set -eu
lib=$1 header=$2 macro=$3
fail=0
nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^_init$\|^_fini$' | sort -u >"$lib.exports"
# Declared: identifiers right before '(' or ';' or '[' on lines with the macro.
grep "$macro" "$header" | grep -v '#define' | sed 's/(.*//; s/\[.*//; s/;.*//' \
  | awk '{print $NF}' | tr -d '*' | sort -u >"$lib.declared"
extra=$(comm -23 "$lib.exports" "$lib.declared")
missing=$(comm -13 "$lib.exports" "$lib.declared")
if [ -n "$extra" ]; then echo "exported but not in $header:"; echo "$extra"; fail=1; fi
if [ -n "$missing" ]; then echo "declared but not exported:"; echo "$missing"; fail=1; fi
if readelf -d "$lib" | grep NEEDED | grep -E 'libstdc\+\+|libgcc_s'; then
  echo "$lib depends on the C++ runtime"; fail=1
fi
readelf -d "$lib" | grep -E 'NEEDED|SONAME'
exit $fail
