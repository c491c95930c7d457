# SPDX-License-Identifier: MIT
"""Writes the python package's dist-info directory into OUT_DIR, made from the
pyproject.toml in the working directory by setuptools' build hook (the one
pip calls), and marks it as installed by cmake.

    python3 cmake/python_dist_info.py OUT_DIR
"""

import contextlib
import io
import sys
import warnings
from pathlib import Path

from setuptools import build_meta

out = Path(sys.argv[1])
log = io.StringIO()
with warnings.catch_warnings(), contextlib.redirect_stdout(log), contextlib.redirect_stderr(log):
    warnings.simplefilter("ignore")  # setuptools calls its pyproject.toml support beta
    try:
        name = build_meta.prepare_metadata_for_build_wheel(str(out))
    except BaseException:
        sys.__stderr__.write(log.getvalue())
        raise
(out / name / "INSTALLER").write_text("cmake\n")
