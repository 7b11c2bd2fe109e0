"""tarvo-sim in a process of its own, on a free port and a channel of its own
name, with its console on a pipe."""

from __future__ import annotations

import itertools
import os
import queue
import re
import subprocess
import threading
from pathlib import Path
from typing import List, Optional

HERE = Path(__file__).resolve().parent
_serial = itertools.count()


def unique_channel() -> str:
    return f"tarvo-py-{os.getpid()}-{next(_serial)}"


class StandIn:
    def __init__(self, situations: Path, channel: Optional[str] = None, port: int = 0,
                 datarefs: Optional[Path] = HERE / "datarefs.json") -> None:
        self.channel = channel or unique_channel()
        self.situations = situations
        self.datarefs = datarefs
        self.port = port
        self.process: Optional[subprocess.Popen] = None
        self.lines: "queue.Queue[Optional[str]]" = queue.Queue()
        self.log: List[str] = []

    def start(self) -> "StandIn":
        self.situations.mkdir(parents=True, exist_ok=True)
        self.lines = queue.Queue()
        args = [os.environ["TARVO_SIM"], "--port", str(self.port), "--channel", self.channel,
                "--situations", str(self.situations)]
        if self.datarefs is not None:
            args += ["--datarefs", str(self.datarefs)]
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True, bufsize=1)
        threading.Thread(target=self._read, args=(self.process,), daemon=True).start()
        first = self.expect("serving")
        self.port = int(re.search(r"127\.0\.0\.1:(\d+)", first).group(1))
        return self

    def _read(self, process: subprocess.Popen) -> None:
        for line in process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def expect(self, text: str, timeout: float = 10.0) -> str:
        """The next line of output holding text; earlier lines are kept in log."""
        while True:
            try:
                line = self.lines.get(timeout=timeout)
            except queue.Empty:
                line = None
            if line is None:
                raise AssertionError(f"tarvo-sim said no {text!r}; it said {self.log}")
            self.log.append(line)
            if text in line:
                return line

    def say(self, line: str) -> None:
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def value(self, name: str, index: Optional[int] = None) -> str:
        """What the stand-in's store holds: the text after '=' (a byte
        array without index: its text in quotes)."""
        self.say(f"get {name}" if index is None else f"get {name} {index}")
        # "NAME[INDEX] = VALUE", or 'NAME = "TEXT"' for a byte array.
        while True:
            line = self.expect(name)
            if " = " in line:
                return line.split(" = ", 1)[1]

    def stop(self) -> None:
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)
            self.process.stdout.close()
            self.process.stdin.close()
        self.process = None

    def restart(self) -> None:
        """Stops and starts again on the same port and channel."""
        self.stop()
        self.start()
