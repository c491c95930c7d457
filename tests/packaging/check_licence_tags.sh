#!/bin/sh
# SPDX-License-Identifier: MIT
# Every source file of the tree names its licence in its first three lines
# (SPDX-License-Identifier: MIT). Not the examples, which the README shows
# whole for programs to start from, nor the vendored page library, the fuzz
# corpora or build trees.
#   check_licence_tags.sh SOURCE_DIR
set -eu
cd "$1"
untagged=$(find . \( -path ./build -o -path ./examples -o -path ./web/vendor -o -path ./fuzz/corpus -o -name .git \) -prune -o \
  -type f \( -name '*.c' -o -name '*.h' -o -name '*.cpp' -o -name '*.py' -o -name '*.sh' \
    -o -name '*.js' -o -name '*.css' -o -name '*.html' -o -name '*.cmake' -o -name CMakeLists.txt \) \
  -print | sort | while read -r file; do
    head -n 3 "$file" | grep -q 'SPDX-License-Identifier: MIT' || echo "$file"
  done)
if [ -n "$untagged" ]; then
  echo "no SPDX-License-Identifier line at the top of:" >&2
  echo "$untagged" >&2
  exit 1
fi
