"""A vault big enough to get a name cache beside it: lookups by name give the
same answers whatever became of that file."""
import os
from pathlib import Path

from conftest import ON_WINE


def test_get_by_name_with_a_stale_garbled_or_deleted_name_cache(ks_cheap, tmp_path):
    ks = ks_cheap
    rows = ["name,username,password,url"] + [
        f"entry-{i},user{i},pw-{i},https://e{i}.example" for i in range(1000)]
    big = tmp_path / "big.csv"
    big.write_text("\n".join(rows) + "\n")
    ks.ok("import", str(big))
    cache = Path(str(ks.vault) + ".cache")

    def password(name):
        return ks.ok("get", name, "--field", "password").out

    assert password("entry-7") == "pw-7\n"
    assert cache.exists()
    if not ON_WINE:  # Windows has the profile's access rules, not mode bits
        assert oct(os.stat(cache).st_mode & 0o777) == "0o600"

    # Stale: written before entry-7 went to the trash.
    before = cache.read_bytes()
    ks.ok("rm", "entry-7")
    cache.write_bytes(before)
    r = ks("get", "entry-7")
    assert (r.code, r.err) == (1, 'ks: no entry matches "entry-7"\n')
    assert password("entry-8") == "pw-8\n"
    listed = ks.ok("list").out.splitlines()
    assert len(listed) == 999 and not any(" entry-7 " in l for l in listed)

    garbled = bytearray(cache.read_bytes())
    garbled[len(garbled) // 2] ^= 0xFF
    cache.write_bytes(bytes(garbled))
    assert password("entry-9") == "pw-9\n"

    cache.unlink()
    assert password("entry-10") == "pw-10\n"
    assert cache.exists()
    assert ks.ok("list").out.splitlines() == listed
