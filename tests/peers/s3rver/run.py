"""Runs the S3 peer (start.js over the pinned package) in place of this process, so that
the process id the tests hold is the peer's own. Usage: run.py <directory> <bucket> [processes]."""
import os
import shutil
import sys

here = os.path.dirname(os.path.abspath(__file__))
if not os.path.isdir(os.path.join(here, "node_modules", "s3rver")):
    print("NOPEER the package is not installed: run scripts/setup (npm ci in tests/peers/s3rver)", flush=True)
    sys.exit(1)
node = shutil.which("node") or shutil.which("nodejs")
if not node:
    print("NOPEER node is not installed: run scripts/setup", flush=True)
    sys.exit(1)
os.execv(node, [node, os.path.join(here, "start.js"), *sys.argv[1:3], "0", *sys.argv[3:4]])
