"""The fixture's own servers and waits, which later whole-program tests build on."""

import os
import types
import urllib.request


def test_nginx_serves_a_tree_over_tls_trusted_through_the_test_ca(e2e):
    root = os.path.join(e2e.test_dir, "dist")
    os.makedirs(os.path.join(root, "repo", "client"))
    with open(os.path.join(root, "repo", "client", "install-manifest.json"), "w") as f:
        f.write('{"files":{}}')
    server = e2e.nginx(root)
    context = e2e.certificate_authority().client_context()
    with urllib.request.urlopen(server.url + "/repo/client/install-manifest.json",
                                context=context, timeout=10) as response:
        assert response.read() == b'{"files":{}}'


def test_distribution_server_answers_where_the_launcher_looks(e2e):
    root = os.path.join(e2e.test_dir, "dist")
    os.makedirs(os.path.join(root, "repo"))
    with open(os.path.join(root, "repo", "ping.txt"), "w") as f:
        f.write("pong")
    server = e2e.distribution_server(root)
    assert server.url == e2e.server_url
    context = e2e.certificate_authority(e2e.ca_file).client_context()
    with urllib.request.urlopen(e2e.server_url + "/repo/ping.txt", context=context,
                                timeout=10) as response:
        assert response.read() == b"pong"


def test_a_page_wait_gives_up_only_on_failures_shown_while_it_waits(e2e):
    """The page's state at each poll, as wait_for_page reads it: an alert or an ERREUR label
    already there when the wait begins belongs to what came before (a repair's summary) and must
    not end a wait that the page is about to meet."""
    from test_client_flows import wait_for_page

    class Page:
        def __init__(self, states):
            self.states = states
            self.polls = 0

        def execute(self, _script):
            state = self.states[min(self.polls, len(self.states) - 1)]
            self.polls += 1
            return {"met": state[0] == "JOUER", "label": state[0], "alerts": state[1]}

    summary = ["Réparation terminée"]
    cases = [  # (polls: (label, alerts)), met, polls made
        ([("Chargement...", summary), ("Chargement...", summary), ("JOUER", summary)], True, 3),
        ([("ERREUR", []), ("Chargement...", []), ("JOUER", [])], True, 3),
        ([("Chargement...", []), ("Chargement...", ["Erreur réseau"])], False, 2),
        ([("Chargement...", summary), ("ERREUR", summary)], False, 2),
    ]
    for polls, met, made in cases:
        page = Page(polls)
        try:
            wait_for_page(types.SimpleNamespace(session=page), "", "label 'JOUER'", timeout=5)
            outcome = True
        except AssertionError:
            outcome = False
        assert (outcome, page.polls) == (met, made), (polls, outcome, page.polls)
