"""A stored value whose rebuilding (unpickling, in whichever process reads it back) is steered by
the file "mode" in a directory: "wait" waits until the mode changes (an interrupt ends the
wait), "refuse" raises OSError, anything else gives the value back. Rebuilding touches the file
"rebuilding" first, so a test knows that a reader is inside it."""

import errno
import time
from pathlib import Path


class Steered:
    def __init__(self, directory, value):
        self.directory = directory
        self.value = value

    def __reduce__(self):
        return (rebuild, (self.directory, self.value))


def set_mode(directory, mode):
    Path(directory, "mode").write_text(mode)


def rebuild(directory, value):
    mode_file = Path(directory, "mode")
    Path(directory, "rebuilding").touch()
    while True:
        mode = mode_file.read_text() if mode_file.exists() else ""
        if mode == "refuse":
            raise OSError(errno.EIO, "the value's source cannot be read")
        if mode != "wait":
            return Steered(directory, value)
        time.sleep(0.01)
