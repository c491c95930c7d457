# SPDX-License-Identifier: MIT
# cmake -DVERSION=X.Y.Z -DSOURCE=<checkout> -P check_version.cmake
function(expect file pattern what)
  file(STRINGS ${SOURCE}/${file} lines REGEX "${pattern}")
  if(NOT lines)
    message(SEND_ERROR "${file}: ${what} is not ${VERSION} (no line matches '${pattern}')")
  endif()
endfunction()
string(REPLACE "." "\\." version_pattern ${VERSION})
expect(python/korlin_can/__init__.py "^__version__ = \"${version_pattern}\"$" "__version__")
# The changelog names the version in its release heading, or is on the way
# to it: its newest heading is [Unreleased] and no older release has it.
file(STRINGS ${SOURCE}/CHANGELOG.md headings REGEX "^## \\[")
list(GET headings 0 newest)
if(newest STREQUAL "## [Unreleased]")
  if(headings MATCHES "## \\[${version_pattern}\\]")
    message(SEND_ERROR "CHANGELOG.md: ${VERSION} is released already, below [Unreleased]")
  endif()
else()
  expect(CHANGELOG.md "^## \\[${version_pattern}\\] - [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$"
    "a release heading")
endif()
foreach(page man/korlinctl.1 man/korlin-sim.1)
  expect(${page} "^\\.TH [A-Z-]+ 1 \"[0-9-]+\" \"Korlin ${version_pattern}\" " "the version on the title line")
endforeach()
