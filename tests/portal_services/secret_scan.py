#!/usr/bin/env python3
"""Runs a test program and fails when a known secret value shows anywhere in its output.

    secret_scan.py PROGRAM SECRET...

The program's own result counts too: a failing program fails the scan. Found secrets are named
by their position only, so the scan itself never prints one.
"""

import subprocess
import sys


def main():
    program, secrets = sys.argv[1], sys.argv[2:]
    run = subprocess.run([program], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=280)
    output = run.stdout
    found = [str(i) for i, secret in enumerate(secrets) if secret.encode() in output]
    if found:
        print("secret values number " + ", ".join(found) + " appear in the test output")
        return 1
    if run.returncode != 0:
        print("the test program failed (status %d)" % run.returncode)
        return 1
    print("%d bytes of output, none of the %d secret values in them" % (len(output), len(secrets)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
