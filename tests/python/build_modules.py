"""Finds the test-only extension modules (built with -DVELK_BUILD_TESTS=ON) that belong to the
package under test: first the build tree the imported `velk._velk_core` comes from, then the
tree pip builds in. Other trees (a sanitizer build, say) are never picked up by accident."""
import glob
import importlib.util
import os

HERE = os.path.dirname(os.path.abspath(__file__))

# Whether the package under test runs under the address sanitizer (make sanitize preloads it). Its
# allocator pads every block and keeps freed ones in quarantine, so resident and peak memory are
# only measured against the plain allocator.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def candidates(name):
    try:
        import velk._velk_core as core

        tree = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(core.__file__))))
        yield from glob.glob(os.path.join(tree, "testhooks", f"{name}*.so"))
    except ImportError:
        pass
    root = os.path.join(HERE, "..", "..", "build")
    yield from sorted(glob.glob(os.path.join(root, "cp3*", "testhooks", f"{name}*.so")), key=os.path.getmtime, reverse=True)


def load_test_module(name, needs=None):
    """The first module `name` found that has the attribute `needs` (any, when None), or None."""
    for path in candidates(name):
        spec = importlib.util.spec_from_file_location(name, path)
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        if needs is None or hasattr(mod, needs):
            return mod
    return None


def find_test_library(name):
    """The path of the first test-only shared library `name` (e.g. "libvelk_physical_memory")
    found the way load_test_module finds modules, or None."""
    return next(iter(candidates(name)), None)
