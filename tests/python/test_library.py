"""Where the package finds libtarvo-0, and what it refuses."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from tarvo import _library

REAL = Path(os.environ["TARVO_LIBRARY"]).resolve()
PACKAGE = Path(__file__).resolve().parents[2] / "python" / "tarvo"
HEADER = Path(__file__).resolve().parents[2] / "include" / "tarvo" / "tarvo.h"
NAME = _library.FILE_NAME


def run(package_root, env_library=None, ld_path=None):
    """What a fresh interpreter that imports the package from package_root
    loads, or why it loads nothing."""
    env = {k: v for k, v in os.environ.items() if k not in ("TARVO_LIBRARY", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = str(package_root)
    if env_library is not None:
        env["TARVO_LIBRARY"] = str(env_library)
    if ld_path is not None:
        env["LD_LIBRARY_PATH"] = str(ld_path)
    code = "import tarvo\ntry:\n print(tarvo.library_path())\nexcept tarvo.LibraryError as e:\n print('refused:', e)"
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    return out.stdout.strip()


@pytest.fixture
def copies(tmp_path):
    """A copy of the package, and libraries in folders of their own (each
    beside the transport library it needs)."""
    shutil.copytree(PACKAGE, tmp_path / "site" / "tarvo", ignore=shutil.ignore_patterns("__pycache__"))
    nubo = next(REAL.parents[1].glob("nubo/io/libnubo-0.so.0"), None)
    folders = {}
    for where in ("env", "system", "beside"):
        folder = tmp_path / "site" / "tarvo" if where == "beside" else tmp_path / where
        folder.mkdir(exist_ok=True)
        shutil.copy(REAL, folder / NAME)
        if nubo is not None:
            shutil.copy(nubo, folder / nubo.name)
        folders[where] = folder
    return tmp_path / "site", folders


def test_the_packages_own_comes_first_then_the_variable_then_the_system(copies):
    site, folders = copies
    system = folders["system"]
    # The library inside the package, as a wheel carries it, wins over all.
    assert run(site, folders["env"] / NAME, system) == str(folders["beside"] / NAME)
    assert run(site, None, system) == str(folders["beside"] / NAME)
    (folders["beside"] / NAME).unlink()
    assert run(site, folders["env"] / NAME, system) == str(folders["env"] / NAME)
    # A folder names the library in it.
    assert run(site, folders["env"], system) == str(folders["env"] / NAME)
    assert run(site, None, system) == str(system / NAME)
    assert run(site).startswith("refused: cannot find libtarvo-0: set TARVO_LIBRARY")


def test_the_installed_layout_is_found_from_the_package(copies, tmp_path):
    site, folders = copies
    (folders["beside"] / NAME).unlink()
    rel = os.path.relpath(folders["env"], site / "tarvo")
    (site / "tarvo" / "_layout.py").write_text(f'LIBRARY_DIR = "{rel}"\n')
    assert run(site, None, folders["system"]) == str(folders["env"] / NAME)


def test_a_named_library_is_not_passed_over_for_a_searched_one(copies, tmp_path):
    site, folders = copies
    (folders["beside"] / NAME).unlink()
    out = run(site, tmp_path / "nowhere" / NAME, folders["system"])
    assert out.startswith(f"refused: cannot load {tmp_path / 'nowhere' / NAME} (TARVO_LIBRARY)")


def test_a_library_with_other_exports_is_refused(copies):
    site, folders = copies
    fake = Path(os.environ["TARVO_FAKE_LIBRARY"])
    (folders["beside"] / NAME).unlink()
    out = run(site, fake)
    assert out.startswith(f"refused: {fake} is not a libtarvo-0 this package can use")
    assert re.search(r"does not export \d+ of the functions the package calls \(tarvo_connect_tcp_port, ", out)
    # Also when it lies inside the package.
    shutil.copy(fake, folders["beside"] / NAME)
    assert run(site, None, folders["system"]).startswith("refused:")


def declared_functions():
    """name -> number of parameters, for every function tarvo.h declares."""
    text = re.sub(r"/\*.*?\*/", "", HEADER.read_text(), flags=re.S)
    found = {}
    for m in re.finditer(r"TARVO_C_API\s+[^;(]*?\b(tarvo_\w+)\s*\(([^)]*)\)\s*;", text):
        params = m.group(2).strip()
        found[m.group(1)] = 0 if params in ("", "void") else params.count(",") + 1
    return found


def test_the_package_binds_every_function_of_the_header_as_declared():
    declared = declared_functions()
    assert len(declared) > 60
    bound = {name: len(args) for name, (_, args) in _library.PROTOTYPES.items()}
    assert bound == declared


@pytest.mark.parametrize("how, added", [("inside the package", True), (_library.LIBRARY_ENV, True),
                                        ("system search", False)])
def test_on_windows_the_librarys_folder_is_searched_for_its_dependencies(monkeypatch, tmp_path, how, added):
    # Since Python 3.8 Windows looks for libnubo-0.dll beside libtarvo-0.dll
    # only in folders the process adds; nothing here runs Windows, so the
    # calls are recorded.
    calls = []
    monkeypatch.setattr(_library.sys, "platform", "win32")
    monkeypatch.setattr(_library.os, "add_dll_directory", lambda folder: calls.append(("add", folder)) or folder,
                        raising=False)
    monkeypatch.setattr(_library.ctypes, "CDLL", lambda what: calls.append(("load", what)) or what)
    monkeypatch.setattr(_library, "_dll_folders", [])
    what = str(tmp_path / "libtarvo-0.dll") if added else "libtarvo-0.dll"
    assert _library._open_library(how, what) == what
    expected = [("add", str(tmp_path.resolve()))] if added else []
    assert calls == expected + [("load", what)]
    # Kept open: closing one would take the folder off the search again.
    assert _library._dll_folders == [str(tmp_path.resolve())] * added
