"""The browser half of bench/bench_view.py: Debian's chromium, headless, driven by Playwright (which
installs under CPython only, so this runs from .venv/cpython whatever interpreter runs the server).

It reads one JSON command a line on standard input and answers each with one JSON line:

    {"open": URL, "tabs": N}          N pages of the event display, each showing its first event
    {"eval": EXPR, "tab": K}          the value of EXPR in tab K
    {"keys": N, "tab": K}             N presses of the arrow keys, one after the other as each event
                                      is painted (right, then left at the end, and so on); answers
                                      the page's own key-to-paint times (ms)
    {"hammer": [K, ...]}              those tabs step through the events as fast as they can
    {"quit": true}

The page measures a key press to paint itself (the key's timestamp to the frame after the event
was drawn), so Playwright's own round trips do not count.
"""

import json
import sys
import time

from playwright.sync_api import sync_playwright

CHROMIUM = "/usr/bin/chromium"

# Steps without end: the next event as soon as the last one is painted, back to 0 at the end.
HAMMER = """() => {
  const next = () => {
    const at = tavview.shownEvent ?? 0;
    const events = tavview.status ? tavview.status.events : 1;
    const painted = tavview.painted;
    load(at + 1 < events ? at + 1 : 0);
    const wait = () => (tavview.painted > painted ? next() : setTimeout(wait, 1));
    setTimeout(wait, 1);
  };
  next();
}"""


def wait(page, expression, timeout=60.0):
    end = time.monotonic() + timeout
    while not page.evaluate(expression):
        if time.monotonic() > end:
            raise TimeoutError(expression)
        time.sleep(0.002)


def main():
    with sync_playwright() as p:
        browser = p.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox"])
        context = browser.new_context(viewport={"width": 1400, "height": 1000})
        tabs = []
        for line in sys.stdin:
            command = json.loads(line)
            answer = None
            if "open" in command:
                for page in tabs:
                    page.close()
                tabs = []
                for _ in range(command.get("tabs", 1)):
                    page = (browser.new_context(viewport={"width": 1400, "height": 1000}) if command.get("windows")
                            else context).new_page()
                    page.goto(command["open"])
                    wait(page, "window.tavview && tavview.painted > 0 && tavview.status")
                    tabs.append(page)
                answer = len(tabs)
            elif "eval" in command:
                answer = tabs[command.get("tab", 0)].evaluate(command["eval"])
            elif "front" in command:
                tabs[command["front"]].bring_to_front()
            elif "keys" in command:
                page = tabs[command.get("tab", 0)]
                events = page.evaluate("tavview.status.events")
                key, first = "ArrowRight", len(page.evaluate("tavview.latencies"))
                for _ in range(command["keys"]):
                    at = page.evaluate("tavview.shownEvent")
                    if at >= events - 1:
                        key = "ArrowLeft"
                    elif at <= 0:
                        key = "ArrowRight"
                    before = page.evaluate("tavview.painted")
                    page.keyboard.press(key)
                    wait(page, f"tavview.painted > {before}")
                answer = page.evaluate(f"tavview.latencies.slice({first})")
            elif "hammer" in command:
                for k in command["hammer"]:
                    tabs[k].evaluate(HAMMER)
                answer = True
            elif "quit" in command:
                print(json.dumps(True), flush=True)
                break
            print(json.dumps(answer), flush=True)
        browser.close()


if __name__ == "__main__":
    main()
