"""The fixture's own servers, which later whole-program tests build on."""

import os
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
