"""velk: networks of coupled phase oscillators.

The numerical core lives in the compiled extension ``velk._velk_core``.
"""

from . import _velk_core
from ._velk_core import __version__

__all__ = ["_velk_core", "__version__"]
