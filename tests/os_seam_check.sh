#!/usr/bin/env bash
# Every file call of the stores, the ticket file and the transfers goes
# through the OS seam (src/os/env.h), so that a test can fail any of them
# (an ACL's too, by libacl or by its extended attribute):
# a direct call in those files is named here, one line each, and fails.
set -euo pipefail
src="${1:?usage: os_seam_check.sh SOURCE_DIR}/src"
calls='open|openat|creat|close|read|pread|write|pwrite|fsync|fdatasync|sync_file_range|rename|renameat|unlink|unlinkat|fcntl|flock|fchown|fchmod|chmod|chown|fstat|stat|lstat|statx|realpath|faccessat|access|mkstemp|mkostemp|getrandom|madvise|opendir|readdir|closedir|fopen|fdopen|ftruncate|truncate|readlink|symlink|mkdir|rmdir|acl_\w+|[lf]?[gs]etxattr'
found=0
while IFS= read -r file; do
  # Comments and string literals say these words freely.
  while IFS= read -r hit; do
    echo "$file:$hit: a call to the OS outside the seam (use env() of os/env.h)"
    found=1
  done < <(sed -e 's://.*$::' -e 's/"\([^"\\]\|\\.\)*"/""/g' "$file" |
           grep -nP "(?<![\w.>:])(?:::)?(?:$calls)\s*\(" | cut -d: -f1)
done < <(find "$src/stores" "$src/tours/ticket_file.cpp" "$src/app/transfer.cpp" -name '*.cpp' ! -name '*_test.cpp' | sort)
exit $found
