"""The background video as the player sees it: it plays, stops while the window is minimised
(unmapped, as a window manager does it) and goes on from the same frame when it shows again."""

import time

from harness import wait_for
from x11_windows import Display

VIDEO = """const v = document.getElementById('bgVideo');
    return { visibility: document.visibilityState, paused: v.paused, time: v.currentTime,
             duration: v.duration };"""


def test_video_stops_while_minimised_and_resumes_where_it_was(e2e):
    launcher = e2e.launch(e2e.launcher_folder())
    state = lambda: launcher.session.execute(VIDEO)  # noqa: E731
    wait_for(lambda: not state()["paused"] and state()["time"] > 0.5, 60,
             what="the background video to play")
    display = Display(e2e.xvfb.display)
    try:
        display.set_mapped(launcher.launcher_pids(), False)
        wait_for(lambda: state()["visibility"] == "hidden", 15, what="the page to turn hidden")
        hidden = state()
        time.sleep(1.5)
        later = state()
        assert hidden["paused"] and later["paused"], (hidden, later)
        assert later["time"] == hidden["time"], f"the video moved while hidden: {hidden} {later}"

        display.set_mapped(launcher.launcher_pids(), True)
        wait_for(lambda: state()["visibility"] == "visible" and not state()["paused"], 15,
                 what="the video to play again")
        shown = state()
        # From where it stopped, not from the start (the video loops, so modulo its length).
        moved = (shown["time"] - hidden["time"]) % shown["duration"]
        assert moved < 1.5, (hidden, shown)
    finally:
        display.close()
