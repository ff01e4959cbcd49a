#!/usr/bin/env python3
"""Runs the whole-program tests: every function named test_* in e2e/test_*.py that runs against
the launcher given (a .exe runs under wine, and only the scenarios marked for it: see
harness.launchers), each with the shared fixture (harness.E2E). Prints one line per test and a
closing summary line."""

import argparse
import glob
import importlib.util
import os
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import harness  # noqa: E402


def collect(folder, selection, kind):
    """The tests of the folder's modules that run against this kind of launcher."""
    tests = []
    for path in sorted(glob.glob(os.path.join(folder, "test_*.py"))):
        name = os.path.splitext(os.path.basename(path))[0]
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        for attribute, value in vars(module).items():
            if (attribute.startswith("test_") and callable(value)
                    and kind in getattr(value, "launchers", ("linux",))):
                full = f"{name}.{attribute}"
                if not selection or any(s in full for s in selection):
                    tests.append((full, attribute, value))
    return tests


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--server-url", default="")
    parser.add_argument("--ca-file", default="")
    parser.add_argument("--updater-pubkey", default="", help="public key line the launcher trusts")
    parser.add_argument("--manifest-pubkey", default="",
                        help="public key line of the manifests the launcher trusts")
    parser.add_argument("--next-launcher", default="", help="a newer release of the launcher")
    parser.add_argument("--next-version", default="", help="the version it reports")
    parser.add_argument("--publisher", default="", help="vortelund-publish")
    parser.add_argument("--key-dir", default="",
                        help="folder of the key pairs (default: <build dir>/e2e)")
    parser.add_argument("--stand-in", default="", help="the Windows tests' stand-in program")
    parser.add_argument("--tests", default=HERE, help="folder of the test_*.py files")
    parser.add_argument("--no-skips", action="store_true", help="a skipped test fails the run")
    parser.add_argument("-k", action="append", default=[], help="run tests whose name has this")
    options = parser.parse_args()

    sys.path.insert(0, os.path.abspath(options.tests))
    tests = collect(options.tests, options.k, harness.kind_of(options.launcher))
    e2e = harness.E2E(options.launcher, options.build_dir, options.server_url, options.ca_file,
                      options.updater_pubkey, options.next_launcher, options.next_version,
                      options.publisher, options.manifest_pubkey, options.key_dir,
                      options.stand_in)
    passed = failed = skipped = 0
    try:
        for full, short, function in tests:
            started = time.monotonic()
            e2e.begin_test(short)
            try:
                function(e2e)
                outcome = "PASS"
                passed += 1
            except harness.Skip as reason:
                outcome = f"SKIP ({reason})"
                skipped += 1
            except Exception:
                outcome = "FAIL"
                failed += 1
                traceback.print_exc()
            finally:
                e2e.end_test()
            print(f"{outcome} {full} ({time.monotonic() - started:.1f} s)", flush=True)
    finally:
        e2e.close()
    print(f"{passed} passed, {failed} failed, {skipped} skipped", flush=True)
    return 1 if failed or not tests or (skipped and options.no_skips) else 0


if __name__ == "__main__":
    sys.exit(main())
