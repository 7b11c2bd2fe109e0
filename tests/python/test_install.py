"""Both ways of installing the package give one that works: `cmake
--install` beside the libraries, and pip from the source folder."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

PYTHON_SOURCE = Path(__file__).resolve().parents[2] / "python"
PROBE = """
import sys, tarvo
from tarvo import _calls, _library
with tarvo.connect(sys.argv[1]) as c:
    print(tarvo.library_path(), tarvo.__file__, c.get_int("py/int"), sep="\\n")
print("compiled" if _calls.of(_library.load()).compiled else "ctypes")
"""


def probe(env, channel):
    """The library and the package a fresh interpreter uses, and a value it
    reads through them."""
    out = subprocess.run([sys.executable, "-c", PROBE, channel], env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return out.stdout.split()


def test_cmake_install_puts_the_package_where_it_finds_the_libraries(tmp_path, standin):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", os.environ["TARVO_BUILD_DIR"], "--prefix", str(prefix)],
                   check=True, capture_output=True)
    site = prefix / os.environ["TARVO_PYTHON_SITE_DIR"]
    assert (site / "tarvo" / "py.typed").exists()
    env = {k: v for k, v in os.environ.items() if k not in ("TARVO_LIBRARY", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = str(site)
    # The Debian package and the prefix's are for any Python: no compiled calls.
    library, package, value, calls = probe(env, standin.channel)
    assert calls == "ctypes"
    assert Path(library).parent == (prefix / "lib").resolve()
    assert Path(package).parent == site / "tarvo"
    assert value == "7"
    assert run_version(env) == os.environ["TARVO_VERSION"]


def run_version(env):
    out = subprocess.run([sys.executable, "-c", "import tarvo; print(tarvo.__version__)"], env=env,
                         capture_output=True, text=True, check=True)
    return out.stdout.strip()


# With the interpreter's own compiler the compiled calls are built; with
# one that fails, as where there is none, the package still installs, and
# makes its calls through ctypes.
@pytest.mark.parametrize("compiler, calls", [(None, "compiled"), ("false", "ctypes")])
def test_pip_installs_from_the_source_folder_without_an_index(tmp_path, standin, compiler, calls):
    # From a copy, so that the build leaves nothing in the source tree; with
    # the top CMakeLists.txt beside it, which holds the version.
    source = tmp_path / "source" / "python"
    shutil.copytree(PYTHON_SOURCE, source, ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    shutil.copy(PYTHON_SOURCE.parent / "CMakeLists.txt", source.parent)
    target = tmp_path / "target"
    subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                    "--disable-pip-version-check", "--target", str(target), str(source)],
                   check=True, capture_output=True, env=dict(os.environ, **({"CC": compiler} if compiler else {})))
    assert (target / "tarvo" / "py.typed").exists()
    assert not (target / "tarvo" / "_layout.py").exists()
    # One release number for the libraries and the package.
    assert (target / f"tarvo-{os.environ['TARVO_VERSION']}.dist-info").is_dir()
    env = dict(os.environ, PYTHONPATH=str(target))
    library, package, value, made = probe(env, standin.channel)
    assert made == calls
    assert Path(library) == Path(os.environ["TARVO_LIBRARY"]).resolve()
    assert Path(package).parent == target / "tarvo"
    assert value == "7"
    assert run_version(env) == os.environ["TARVO_VERSION"]
