"""A small WebDriver client (W3C protocol over HTTP, standard library only). Every request has
its own time limit, so a launcher that never answers fails the test instead of hanging it."""

import base64
import json
import urllib.error
import urllib.request

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


class WebDriverError(Exception):
    def __init__(self, status, error, message):
        super().__init__(f"{status} {error}: {message}")
        self.error = error


def request(base_url, method, path, body=None, timeout=30):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base_url + path, data=data, method=method,
                                 headers={"Content-Type": "application/json; charset=utf-8"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as response:
            return json.loads(response.read().decode() or "{}").get("value")
    except urllib.error.HTTPError as failure:
        try:
            value = json.loads(failure.read().decode()).get("value", {})
        except (ValueError, AttributeError):
            value = {}
        raise WebDriverError(failure.code, value.get("error", "unknown error"),
                             value.get("message", "")) from None


class Session:
    """One browsing session of the launcher's window."""

    def __init__(self, base_url, capabilities, timeout=60):
        self.base_url = base_url
        value = request(base_url, "POST", "/session",
                        {"capabilities": {"alwaysMatch": capabilities}}, timeout=timeout)
        self.id = value["sessionId"]
        self.capabilities = value.get("capabilities", {})

    def call(self, method, path, body=None, timeout=30):
        return request(self.base_url, method, f"/session/{self.id}{path}", body, timeout)

    def execute(self, script, *args, timeout=30):
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)}, timeout)

    def execute_async(self, script, *args, timeout=30):
        """Runs `script` with a callback as its last argument; waits at most `timeout` seconds."""
        self.call("POST", "/timeouts", {"script": int(timeout * 1000)})
        return self.call("POST", "/execute/async", {"script": script, "args": list(args)},
                         timeout + 10)

    def url(self):
        return self.call("GET", "/url")

    def screenshot(self):
        return base64.b64decode(self.call("GET", "/screenshot", timeout=60))

    def find(self, css):
        return self.call("POST", "/element", {"using": "css selector", "value": css})[ELEMENT_KEY]

    def click(self, element):
        self.call("POST", f"/element/{element}/click", {})

    def window_rect(self):
        return self.call("GET", "/window/rect")

    def delete(self, timeout=15):
        request(self.base_url, "DELETE", f"/session/{self.id}", timeout=timeout)

