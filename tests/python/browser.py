"""Headless Chromium for testing map pages, driven through its DevTools protocol on a pipe.

Every host name resolves to nothing, and every request the page makes is recorded, so a test can
prove that a page needs nothing from outside. Screenshots are the compositor's own; they are
decoded to RGBA pixels by the browser itself (in a blank page of their own), so that the tests
need nothing beyond NumPy.

    python tests/python/browser.py PAGE.html OUT.png [--width 1200 --height 900]

writes a screenshot of a page once it has marked itself drawn (``make demo`` uses it).
"""

from __future__ import annotations

import argparse
import base64
import fcntl
import json
import os
import select
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import numpy as np

FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--use-angle=swiftshader",
         "--enable-unsafe-swiftshader", "--host-resolver-rules=MAP * ~NOTFOUND",
         "--remote-debugging-pipe", "--no-first-run", "--mute-audio"]

# Decodes a PNG given in base64 to RGBA bytes in base64, without loading any URL.
DECODE_PNG = """
(async (png) => {
  const bytes = Uint8Array.from(atob(png), (c) => c.charCodeAt(0));
  const image = await createImageBitmap(new Blob([bytes], {type: "image/png"}));
  const canvas = new OffscreenCanvas(image.width, image.height);
  const context = canvas.getContext("2d");
  context.drawImage(image, 0, 0);
  const rgba = context.getImageData(0, 0, image.width, image.height).data;
  let text = "";
  for (let i = 0; i < rgba.length; i += 0x8000) {
    text += String.fromCharCode.apply(null, rgba.subarray(i, i + 0x8000));
  }
  return [image.width, image.height, btoa(text)];
})
"""


def chromium() -> str | None:
    return shutil.which("chromium")


# What the sanitized test run preloads into its own processes; the browser (a shell script
# starting Chromium) runs without it, since its leaks are not ours to report.
SANITIZER_VARIABLES = ("LD_PRELOAD", "PYTHONMALLOC", "ASAN_OPTIONS", "LSAN_OPTIONS",
                       "UBSAN_OPTIONS")


def browser_environment() -> dict[str, str]:
    return {k: v for k, v in os.environ.items() if k not in SANITIZER_VARIABLES}


class BrowserError(RuntimeError):
    pass


class Browser:
    """One Chromium process; ``open`` gives a Page."""

    def __init__(self) -> None:
        executable = chromium()
        if executable is None:
            raise BrowserError("chromium is not installed (make chromium installs it)")
        self.profile = tempfile.mkdtemp(prefix="korvante-chromium-")
        to_browser, self._writer = os.pipe()
        self._reader, from_browser = os.pipe()

        def pipes() -> None:
            # The protocol reads file descriptor 3 and writes 4; copies above both come first,
            # so that neither pipe end is overwritten before it is moved.
            high = [fcntl.fcntl(fd, fcntl.F_DUPFD, 10) for fd in (to_browser, from_browser)]
            os.dup2(high[0], 3)
            os.dup2(high[1], 4)

        self.process = subprocess.Popen(
            [executable, *FLAGS, f"--user-data-dir={self.profile}", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            close_fds=False, preexec_fn=pipes, env=browser_environment())
        os.close(to_browser)
        os.close(from_browser)
        self._buffer = b""
        self._next_id = 0
        self.events: list[dict] = []

    def close(self) -> None:
        try:
            self.call("Browser.close")
            self.process.wait(timeout=10)
        except (BrowserError, OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()
        for fd in (self._reader, self._writer):
            os.close(fd)
        shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self) -> Browser:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # ---- the protocol ---------------------------------------------------------------------------

    def call(self, method: str, session: str | None = None, timeout: float = 60,
             **params: object) -> dict:
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        os.write(self._writer, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            reply = self._receive(deadline)
            if reply.get("id") == self._next_id:
                if "error" in reply:
                    raise BrowserError(f"{method}: {reply['error']}")
                return reply.get("result", {})
            self.events.append(reply)

    def _receive(self, deadline: float) -> dict:
        while b"\0" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self._reader], [], [], left)[0]:
                raise BrowserError("the browser did not answer in time")
            chunk = os.read(self._reader, 1 << 20)
            if not chunk:
                raise BrowserError("the browser went away")
            self._buffer += chunk
        message, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(message)

    # ---- pages ----------------------------------------------------------------------------------

    def open(self, path: str | os.PathLike[str], width: int = 900, height: int = 600,
             timeout: float = 60, before: str | None = None) -> Page:
        """The page at path, shown at width × height CSS pixels, once it has marked itself
        drawn (data-rendered) or failed (data-error). ``before`` is a script run ahead of the
        page's own."""
        page = self.blank(width, height)
        page.call("Network.enable")
        page.call("Runtime.enable")
        if before is not None:
            page.call("Page.enable")
            page.call("Page.addScriptToEvaluateOnNewDocument", source=before)
        url = Path(path).resolve().as_uri()
        page.url = url
        page.call("Page.navigate", url=url)
        page.wait_until_drawn(timeout)
        return page

    def blank(self, width: int = 900, height: int = 600) -> Page:
        target = self.call("Target.createTarget", url="about:blank")["targetId"]
        session = self.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        page = Page(self, target, session)
        page.call("Emulation.setDeviceMetricsOverride", width=width, height=height,
                  deviceScaleFactor=1, mobile=False)
        return page


class Page:
    def __init__(self, browser: Browser, target: str, session: str) -> None:
        self.browser, self.target, self.session = browser, target, session
        self.url = "about:blank"

    def call(self, method: str, timeout: float = 60, **params: object) -> dict:
        return self.browser.call(method, self.session, timeout, **params)

    def evaluate(self, expression: str, timeout: float = 60) -> object:
        result = self.call("Runtime.evaluate", timeout, expression=expression,
                           returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in result:
            raise BrowserError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def wait_until_drawn(self, timeout: float) -> None:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            state = self.evaluate("(() => { const root = document.documentElement; return root ? "
                                  "[root.dataset.rendered || null, root.dataset.error || null] "
                                  ": [null, null]; })()")
            if state[1]:
                raise BrowserError(f"the page failed: {state[1]}")
            if state[0]:
                return
            time.sleep(0.05)
        raise BrowserError(f"the page did not mark itself drawn within {timeout} s")

    def requests(self) -> list[str]:
        """The URL of every request the page made."""
        return [event["params"]["request"]["url"] for event in self.browser.events
                if event.get("sessionId") == self.session
                and event.get("method") == "Network.requestWillBeSent"]

    def exceptions(self) -> list[str]:
        return [json.dumps(event["params"]) for event in self.browser.events
                if event.get("sessionId") == self.session
                and event.get("method") == "Runtime.exceptionThrown"]

    def mouse(self, kind: str, x: float, y: float, **more: object) -> None:
        self.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, **more)

    def screenshot_png(self) -> bytes:
        return base64.b64decode(self.call("Page.captureScreenshot", format="png")["data"])

    def screenshot(self) -> np.ndarray:
        """The page as an (height, width, 3) uint8 array."""
        png = base64.b64encode(self.screenshot_png()).decode("ascii")
        decoder = self.browser.blank(16, 16)
        try:
            width, height, rgba = decoder.evaluate(f"{DECODE_PNG}({json.dumps(png)})")
        finally:
            self.browser.call("Target.closeTarget", targetId=decoder.target)
        pixels = np.frombuffer(base64.b64decode(rgba), dtype=np.uint8)
        return pixels.reshape(height, width, 4)[:, :, :3]

    def close(self) -> None:
        self.browser.call("Target.closeTarget", targetId=self.target)


def main() -> None:
    parser = argparse.ArgumentParser(description="A screenshot of a map page once it is drawn.")
    parser.add_argument("page")
    parser.add_argument("output")
    parser.add_argument("--width", type=int, default=1200)
    parser.add_argument("--height", type=int, default=900)
    args = parser.parse_args()
    with Browser() as browser:
        page = browser.open(args.page, args.width, args.height, timeout=120)
        Path(args.output).write_bytes(page.screenshot_png())
    print(args.output)


if __name__ == "__main__":
    main()
