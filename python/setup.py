"""Builds the package. Its version is the project's one: from a
tarvo/_version.py that the build put there, else from the top
CMakeLists.txt beside this folder; the built package carries it in
tarvo/_version.py.

Where the folder holds tarvo/_speedups.c and the interpreter is 3.11 or
later, the package's compiled calls are built too, for the stable ABI of
3.11 on; where they fail to build (no compiler) the package is built
without them, and makes every call through ctypes."""

import runpy
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_py import build_py

HERE = Path(__file__).resolve().parent
GIVEN = HERE / "tarvo" / "_version.py"
if GIVEN.exists():
    VERSION = runpy.run_path(str(GIVEN))["__version__"]
else:
    VERSION = runpy.run_path(str(HERE / "tarvo" / "_project.py"))["source_version"](HERE.parent)


class BuildPy(build_py):
    def run(self) -> None:
        super().run()
        target = Path(self.build_lib) / "tarvo" / "_version.py"
        if not target.exists():
            template = (HERE / "version.py.in").read_text(encoding="utf-8")
            target.write_text(template.replace("@PROJECT_VERSION@", VERSION), encoding="utf-8")


SPEEDUPS = HERE / "tarvo" / "_speedups.c"
extensions = []
if SPEEDUPS.exists() and sys.version_info >= (3, 11):
    extensions.append(Extension("tarvo._speedups", ["tarvo/_speedups.c"], optional=True, py_limited_api=True,
                                define_macros=[("Py_LIMITED_API", "0x030B0000")]))

setup(version=VERSION, cmdclass={"build_py": BuildPy}, ext_modules=extensions)
