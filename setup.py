"""Builds the extension module of the Python package (metadata: pyproject.toml).

The module as136._engine is the target `as136_engine_module` of the project's own CMake build,
configured here with the project's compiler flags (no fused multiply-add, no fast math) for the
interpreter that runs the build, without the tests. CMake's build directory lies in setuptools'
build_temp, so that a second build of the same tree (a wheel after an install) only relinks
what changed. The version is the one of `project(as136 VERSION ...)` in CMakeLists.txt.
"""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.egg_info import egg_info

ROOT = Path(__file__).resolve().parent


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    found = re.search(r"project\(\s*as136\s+VERSION\s+([0-9][0-9.]*)", text)
    if not found:
        sys.exit("setup.py: no `project(as136 VERSION x.y.z)` in CMakeLists.txt")
    return found.group(1)


class CMakeExtension(Extension):
    """An extension module that a CMake target builds."""

    def __init__(self, name, target):
        super().__init__(name, sources=[])
        self.target = target


class MetadataInBuild(egg_info):
    """Writes the package's metadata (as136.egg-info) into setuptools' build directory, which
    the project's .gitignore names, instead of beside the Python sources."""

    def initialize_options(self):
        super().initialize_options()
        build = ROOT / "build"
        build.mkdir(exist_ok=True)
        self.egg_base = os.path.relpath(build)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        cmake = shutil.which("cmake")
        if cmake is None:
            sys.exit("setup.py: building as136 needs CMake 3.25 or later (Debian: apt-get "
                     "install cmake g++)")
        build_dir = Path(self.build_temp).resolve() / "cmake"
        options = ["-DCMAKE_BUILD_TYPE=Release", "-DAS136_TESTS=OFF", "-DAS136_PYTHON=ON",
                   f"-DPython3_EXECUTABLE={sys.executable}"]
        try:
            import pybind11
            options.append(f"-Dpybind11_DIR={pybind11.get_cmake_dir()}")
        except ImportError:
            pass  # CMake looks for pybind11's own installation (Debian: pybind11-dev)
        subprocess.run([cmake, "-S", str(ROOT), "-B", str(build_dir), *options], check=True)
        jobs = self.parallel or os.cpu_count() or 1
        subprocess.run([cmake, "--build", str(build_dir), "--target", ext.target,
                        "--parallel", str(jobs)], check=True)
        built = sorted((build_dir / "python" / "as136").glob("_engine.*"))
        if len(built) != 1:
            sys.exit(f"setup.py: expected one built module in {build_dir}, found {built}")
        destination = Path(self.get_ext_fullpath(ext.name))
        destination.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], destination)


setup(
    version=project_version(),
    ext_modules=[CMakeExtension("as136._engine", target="as136_engine_module")],
    cmdclass={"build_ext": CMakeBuild, "egg_info": MetadataInBuild},
)
