#!/usr/bin/env python3
"""Scans the library's server with the modern policy (scripts/testssl.sh,
which runs server and scanner in a network namespace of their own) and
checks what the policy decides: TLS 1.2 and 1.3 only, forward secrecy and
AEAD suites only, the server's order, none of the protocol attacks. The
scan's certificate is made for it and its HTTP answer is a stub, so their
findings are not the policy's and are left out.
    testssl_modern.py <scripts/testssl.sh> <tls_policy_server> <report dir>
"""
import json
import os
import subprocess
import sys

# id -> words the finding must contain
EXPECTED = {
    "SSLv2": "not offered", "SSLv3": "not offered", "TLS1": "not offered",
    "TLS1_1": "not offered", "TLS1_2": "offered", "TLS1_3": "offered",
    "PFS": "offered", "cipher_order": "server",
    "cipherlist_NULL": "not offered", "cipherlist_aNULL": "not offered",
    "cipherlist_EXPORT": "not offered", "cipherlist_LOW": "not offered",
    "cipherlist_3DES_IDEA": "not offered", "cipherlist_AVERAGE": "not offered",
    "cipherlist_STRONG": "offered",
}
# Findings about the scan's own certificate and HTTP stub.
NOT_THE_POLICY = ("cert", "intermediate_cert", "security_headers", "HSTS", "HPKP",
                  "banner", "cookie", "engine_problem", "DNS_CAArecord", "OCSP", "DROWN_hint")
SERIOUS = ("MEDIUM", "HIGH", "CRITICAL")


def main():
    script, server, out = sys.argv[1:4]
    env = dict(os.environ, TLS_POLICY="modern", TLS_POLICY_SERVER=server, TESTSSL_OUT=out)
    subprocess.run(["sh", script], env=env, stdout=subprocess.DEVNULL, check=False)
    with open(os.path.join(out, "testssl.json")) as f:
        findings = json.load(f)
    by_id = {f["id"]: f for f in findings}
    bad = []
    for fid, words in EXPECTED.items():
        f = by_id.get(fid)
        if f is None or words not in f["finding"] or (words == "not offered") != f["finding"].startswith("not"):
            bad.append(f"{fid}: {f['finding'] if f else 'missing'} (expected '{words}')")
    for f in findings:
        if f["severity"] in SERIOUS and not f["id"].startswith(NOT_THE_POLICY):
            bad.append(f"{f['id']} {f['severity']}: {f['finding']}")
    for line in bad:
        print(line)
    print(f"{len(findings)} findings, {len(bad)} against the policy; report in {out}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
