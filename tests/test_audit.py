"""ks audit: weak, reused, old and breached passwords, breaches asked of a
fake Pwned Passwords range server on 127.0.0.1 or read from a small sorted
file; never a password in the output."""
import hashlib
import http.server
import json
import re
import threading
from datetime import datetime, timedelta, timezone

import pytest

from conftest import ON_WINE

WEAK = "password1"
REUSED = "Gx8!mQ2#vL9$pT4&kZ7w"
STRONG = "vQ7#kP2m!xZ9@wL4$rT8"
SEEN = 2427683
NOTE = "note: this build has no strength estimator; weak passwords are not reported\n"


def sha1(pw):
    return hashlib.sha1(pw.encode()).hexdigest().upper()


@pytest.fixture
def audited(ks_cheap, tmp_path):
    """A vault of one weak and breached password, one used twice and one
    unchanged since 2020 (imported with the times of the JSON export)."""
    recent = (datetime.now(timezone.utc) - timedelta(days=3)).strftime("%Y-%m-%dT%H:%M:%SZ")
    entries = [
        {"At": recent, "name": "forum", "password": WEAK},
        {"At": "2020-01-02T03:04:05Z", "name": "old-site", "password": STRONG},
        {"At": recent, "name": "shop1", "password": REUSED},
        {"At": recent, "name": "shop2", "password": REUSED},
    ]
    f = tmp_path / "entries.json"
    f.write_text(json.dumps(entries))
    ks_cheap.ok("import", str(f))
    return ks_cheap


def lines_of(r):
    """name: detail of each finding line, in order, with libzxcvbn's
    estimate as N."""
    out = []
    for line in r.out.splitlines():
        _, name, detail = line.split(None, 2)
        out.append(re.sub(r"estimated \d+ bits", "estimated N bits", f"{name}: {detail}"))
    return out


def expected(breach):
    weak = [] if ON_WINE else ["forum: weak: an estimated N bits of guessing, below 50"]
    return weak + ([f"forum: breached: seen {SEEN} times in breaches"] if breach else []) + [
        "old-site: old: unchanged since 2020-01-02",
        "shop1: reused: also in shop2",
        "shop2: reused: also in shop1",
    ]


def no_password_in(r):
    for pw in (WEAK, REUSED, STRONG):
        assert pw not in r.out and pw not in r.err


class RangeServer(http.server.BaseHTTPRequestHandler):
    """Pwned Passwords' range API: every range padded with decoys of count 0,
    the weak password's suffix with its count."""
    requests = []

    def do_GET(self):
        RangeServer.requests.append((self.path, self.headers.get("Add-Padding")))
        prefix = self.path.rsplit("/", 1)[-1]
        lines = [f"{i:035X}:0" for i in range(3)]
        if prefix == sha1(WEAK)[:5]:
            lines.append(f"{sha1(WEAK)[5:]}:{SEEN}")
        body = "\r\n".join(lines).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture
def range_server():
    RangeServer.requests = []
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), RangeServer)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


def test_findings_without_a_breach_list(audited):
    r = audited.ok("audit")
    assert lines_of(r) == expected(breach=False)
    assert r.err == (NOTE if ON_WINE else "")
    no_password_in(r)


def test_breaches_from_the_range_api_with_only_five_hex_digits_sent(audited, range_server):
    r = audited.ok("audit", "--hibp", env={"KS_HIBP_URL": range_server + "/"})
    assert lines_of(r) == expected(breach=True)
    no_password_in(r)
    # One request per distinct password, each for its range alone.
    asked = sorted(RangeServer.requests)
    assert asked == sorted((f"/range/{sha1(pw)[:5]}", "true") for pw in (WEAK, REUSED, STRONG))


def test_breaches_from_the_sorted_file(audited, tmp_path):
    hashes = sorted([sha1(WEAK)] + [f"{i:040X}" for i in (1, 2 ** 100, 2 ** 159)])
    f = tmp_path / "pwned.txt"
    f.write_bytes("".join(f"{h}:{SEEN if h == sha1(WEAK) else 7}\r\n" for h in hashes).encode())
    r = audited.ok("audit", "--hibp-file", str(f))
    assert lines_of(r) == expected(breach=True)
    no_password_in(r)

    records = json.loads(audited.ok("audit", "--hibp-file", str(f), "--json").out)
    assert [(x["name"], x["kind"]) for x in records] == [
        (line.split(":")[0], line.split(": ")[1]) for line in expected(breach=True)]
    shop2 = records[-1]["id"]
    assert records[-2]["sharedWith"] == [{"id": shop2, "name": "shop2"}]
    assert records[-3]["since"] == "2020-01-02T03:04:05Z"
    if not ON_WINE:
        assert 0 <= records[0]["bits"] < 50


def test_a_failing_breach_list_fails_after_the_other_findings(audited, tmp_path):
    f = tmp_path / "ntlm.txt"
    f.write_text("0123:4\n")
    r = audited("audit", "--hibp-file", str(f))
    assert r.code == 1
    assert lines_of(r) == expected(breach=False)
    assert r.err.endswith(f"ks: {f}: byte 0: not a line of SHA-1:count\n"), r.err
