"""ks-mcp driven by the reference MCP client (the npm SDK) over stdio."""
import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import KS_MCP_BIN, MASTER, WINE, program_env

CLIENT_DIR = Path(__file__).resolve().parent / "mcp_client"


@pytest.fixture
def client_env(tmp_path, prepared_vault):
    if shutil.which("node") is None:
        pytest.skip("node is not installed")
    if not (CLIENT_DIR / "node_modules" / "@modelcontextprotocol" / "sdk").is_dir():
        pytest.skip("tests/mcp_client/node_modules is missing; run tools/install-node-deps.sh")
    vault = tmp_path / "vault.json"
    shutil.copy(prepared_vault, vault)
    return program_env({
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": str(tmp_path),
        "KS_VAULT": str(vault),
        "KS_MASTER": MASTER,
        "KS_MCP_BIN": KS_MCP_BIN,
        "KS_WINE": WINE,
    })


def test_reference_client_lists_adds_and_reads(client_env):
    proc = subprocess.run(["node", "client.mjs"], cwd=CLIENT_DIR, env=client_env,
                          capture_output=True, timeout=120)
    assert proc.returncode == 0, proc.stderr.decode("utf-8", "replace")
    summary = json.loads(proc.stdout)
    assert summary["server"] == {"name": "kestrava", "version": "0.1.0"}
    assert summary["tools"] == ["list_entries", "get_entry", "add_entry", "update_entry"]
    m = re.fullmatch(r"saved ([0-9a-f]{24}) version 1", summary["added"])
    assert m, summary["added"]
    assert summary["listed"] == [{"id": m.group(1), "name": "GitHub", "url": "",
                                  "username": "bob", "version": 1}]
    got = summary["got"]
    assert (got["ID"], got["N"], got["name"], got["username"], got["password"]) == (
        m.group(1), 1, "GitHub", "bob", "s3cret&<>")
    assert summary["missing"] == {"isError": True, "text": 'no entry matches "nope"'}
    assert summary["pinged"] is True
