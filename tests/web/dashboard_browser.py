#!/usr/bin/env python3
"""The dashboard in a real browser: headless Chromium driven by chromedriver (selenium).

Run by tests/web/dashboard_process_test.cpp inside its network namespace, against rfid-log
--http serving a simulator that plays a scenario of known tags:

  dashboard_browser.py --url URL --epcs E1,E2,... --sim-pid PID --reader NAME

Checks that the rows equal the tags, that a header click sorts and the filter hides, that the
page has no horizontal scroll at 375 px, that killing the simulator turns its reader red
within 2 s, and that the browser's console shows no errors. With --measure it prints the
longest draw and the longest animation frame (Performance API) instead of checking the tags.
Every wait is bounded; the exit status is 0 when all checks passed.
"""

import argparse
import os
import shutil
import signal
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

KILL_TO_RED_S = 2.0


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def wait_for(what, condition, timeout=10.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            fail("timed out waiting for " + what)
        time.sleep(interval)


def browser(user_data):
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    driver_path = shutil.which("chromedriver")
    if not chromium or not driver_path:
        fail("chromium and chromedriver must be on the PATH")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in (
        "--headless=new",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-dev-shm-usage",
        "--window-size=1280,1000",
        "--user-data-dir=" + user_data,
    ):
        options.add_argument(flag)
    # Chromium will not start as root without it; an ordinary user keeps the sandbox.
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = Service(executable_path=driver_path, log_output=os.devnull)
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_page_load_timeout(20)
    driver.set_script_timeout(10)
    return driver


def rows(driver):
    return driver.execute_script(
        "return [...document.querySelectorAll('#tags tbody tr[data-epc]')].map(r => r.dataset.epc);"
    )


def console_errors(driver):
    return [e for e in driver.get_log("browser") if e.get("level") == "SEVERE"]


def reader_state(driver, name):
    return driver.execute_script(
        """
        const row = [...document.querySelectorAll('#readers tbody tr')]
            .find(r => r.dataset.reader === arguments[0]);
        if (!row) return null;
        const badge = row.cells[1].firstChild;
        return {state: row.dataset.state, className: badge.className,
                colour: getComputedStyle(badge).color};
        """,
        name,
    )


def is_red(colour):
    # "rgb(r, g, b)": red clearly above the others.
    parts = colour[colour.index("(") + 1 : colour.index(")")].split(",")
    r, g, b = (float(p) for p in parts[:3])
    return r > 150 and g < 100 and b < 100


def click_header(driver, key):
    driver.find_element(By.CSS_SELECTOR, '#tags th[data-key="%s"] button' % key).click()


def check(driver, args):
    expected = sorted(args.epcs.split(","))
    wait_for(
        "the rows to be the simulator's tags",
        lambda: sorted(rows(driver)) == expected,
    )

    click_header(driver, "epc")
    wait_for("ascending EPC order", lambda: rows(driver) == expected, timeout=3)
    click_header(driver, "epc")
    wait_for("descending EPC order", lambda: rows(driver) == expected[::-1], timeout=3)
    click_header(driver, "reads")
    reads = driver.execute_script(
        "return [...document.querySelectorAll('#tags tbody tr[data-epc]')]"
        ".map(r => Number(r.cells[1].textContent.replace(/[^0-9]/g, '')));"
    )
    if reads != sorted(reads, reverse=True):
        fail("a click on Reads did not sort by reads: %s" % reads)

    prefix = expected[0][:-1]
    matching = [e for e in expected if e.startswith(prefix)]
    box = driver.find_element(By.ID, "filter")
    box.send_keys(prefix.lower())
    wait_for(
        "the filter to leave only %s" % matching,
        lambda: sorted(rows(driver)) == matching,
        timeout=3,
    )
    box.clear()
    box.send_keys(" ")
    wait_for("every row back", lambda: sorted(rows(driver)) == expected, timeout=3)

    if args.screenshots:
        driver.save_screenshot(os.path.join(args.screenshots, "wide.png"))
    driver.execute_cdp_cmd(
        "Emulation.setDeviceMetricsOverride",
        {"width": 375, "height": 800, "deviceScaleFactor": 1, "mobile": True},
    )
    time.sleep(0.6)  # two draws at the new width
    if args.screenshots:
        driver.save_screenshot(os.path.join(args.screenshots, "narrow.png"))
    widths = driver.execute_script(
        "const e = document.documentElement;"
        "return [e.scrollWidth, e.clientWidth, document.body.scrollWidth];"
    )
    if max(widths[0], widths[2]) > widths[1]:
        fail("at 375 px the page scrolls sideways: %s" % widths)
    driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

    if args.events:
        placed = wait_for(
            "the tags by location",
            lambda: driver.execute_script(
                "const s = document.getElementById('presence');"
                "if (s.hidden) return 0;"
                "return [...document.querySelectorAll('#locations tbody tr')]"
                ".reduce((n, r) => n + Number(r.cells[1].textContent), 0);"
            )
            == len(expected),
            timeout=3,
        )
        arrived = driver.execute_script(
            "return [...document.querySelectorAll('#events tbody tr')]"
            ".filter(r => r.cells[1].textContent === 'arrived').length;"
        )
        if not placed or arrived != len(expected):
            fail("the events show %d arrivals, not %d" % (arrived, len(expected)))

    before = reader_state(driver, args.reader)
    if not before or before["state"] != "connected" or "ok" not in before["className"]:
        fail("the reader is not shown connected before the kill: %s" % before)
    os.kill(args.sim_pid, signal.SIGKILL)
    killed = time.monotonic()
    shown = wait_for(
        "the reader to turn red",
        lambda: (lambda s: s if s and "bad" in s["className"] and is_red(s["colour"]) else None)(
            reader_state(driver, args.reader)
        ),
        timeout=KILL_TO_RED_S + 3,
        interval=0.02,
    )
    took = time.monotonic() - killed
    print("reader red after %.2f s (%s)" % (took, shown["state"]), flush=True)
    if took > KILL_TO_RED_S:
        fail("the reader turned red after %.2f s, more than %.1f s" % (took, KILL_TO_RED_S))


def measure(driver, seconds):
    time.sleep(seconds)
    figures = driver.execute_script(
        """
        // After the first draw, which builds every row at once.
        const all = performance.getEntriesByName('draw');
        const since = all.length ? all[0].startTime + all[0].duration : 0;
        const draws = all.slice(1).map(e => e.duration);
        const frames = performance.getEntriesByType('long-animation-frame')
            .filter(e => e.startTime > since).map(e => e.duration);
        draws.sort((a, b) => a - b);
        const gaps = (window.frameGaps || []).filter(g => g[0] > since).map(g => g[1]);
        return {draws: draws.length, longestDraw: Math.max(0, ...draws),
                medianDraw: draws.length ? draws[Math.floor(draws.length / 2)] : 0,
                firstDraw: all.length ? all[0].duration : 0,
                frames: gaps.length, longestGap: Math.max(0, ...gaps),
                longFrames: frames.length, longestFrame: Math.max(0, ...frames),
                rows: Number(document.getElementById('tag-count').textContent
                    .replace(/[^0-9].*/, '').replace('(', '')) ||
                    Number(document.getElementById('tag-count').textContent.slice(1, -1)),
                inPage: document.querySelectorAll('#tags tbody tr[data-epc]').length};
        """
    )
    print(
        "dashboard: %d tags (%d rows in the page); first draw %.1f ms; then %d draws, median %.1f ms, longest %.1f ms;"
        " %d frames, the longest %.1f ms apart; %d frames over 50 ms (long-animation-frame),"
        " the longest %.1f ms"
        % (
            figures["rows"],
            figures["inPage"],
            figures["firstDraw"],
            figures["draws"],
            figures["medianDraw"],
            figures["longestDraw"],
            figures["frames"],
            figures["longestGap"],
            figures["longFrames"],
            figures["longestFrame"],
        ),
        flush=True,
    )


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--epcs", default="")
    parser.add_argument("--sim-pid", type=int, default=0)
    parser.add_argument("--reader", default="")
    parser.add_argument("--measure", type=float, default=0)
    parser.add_argument("--events", action="store_true", help="the run has --events")
    parser.add_argument("--screenshots", default="", help="a folder for wide.png and narrow.png")
    args = parser.parse_args()

    user_data = tempfile.mkdtemp(prefix="rfid-dashboard-")
    driver = None
    try:
        driver = browser(user_data)
        # The long-animation-frame entries are kept only for an observer that asked.
        driver.execute_cdp_cmd(
            "Page.addScriptToEvaluateOnNewDocument",
            {
                "source": "try { new PerformanceObserver(() => {}).observe("
                "{type: 'long-animation-frame', buffered: true}); } catch (e) {}"
                # Every frame's distance from the one before, whatever its length.
                "window.frameGaps = []; (function tick(last) { requestAnimationFrame((t) => {"
                " if (last) window.frameGaps.push([t, t - last]); tick(t); }); })(0);"
            },
        )
        driver.get(args.url)
        wait_for(
            "the dashboard to show a reader",
            lambda: driver.execute_script(
                "return document.querySelectorAll('#readers tbody tr').length;"
            ),
            timeout=15,
        )
        if args.measure:
            measure(driver, args.measure)
        else:
            check(driver, args)
        errors = console_errors(driver)
        if errors:
            fail("the browser's console shows errors: %s" % errors)
        print("PASS", flush=True)
    finally:
        if driver is not None:
            driver.quit()
        shutil.rmtree(user_data, ignore_errors=True)


if __name__ == "__main__":
    main()
