"""Texts and identifiers the session tests share."""
import json

from helpers import raw_id

# Identifier texts of the wrong shape: a text that is no identifier at all, and a well-formed
# identifier of raw material (the session only takes structured identifiers).
MALFORMED_ID = "not-a-cid"
RAW_ID = raw_id(b"raw material")

ABORTED = "frame storage: session aborted after a failed journal append; restore a verified checkpoint"
FOREIGN = "run writer conflict: session belongs to another process or store; open a fresh session"


def config(**members):
    return json.dumps(members)


def message(role, content):
    return {"role": role, "content": content}


def assert_store_files(run_dir, session):
    """Every file of the store is named by the BLAKE3 identifier of its bytes (checked with PyPI
    blake3 and multiformats, not the library), and the run's head entry names the current head."""
    import blake3
    from multiformats import CID

    files = [p for p in run_dir.iterdir() if p.is_file()]
    assert files and not [p for p in files if p.name.startswith(".tmp")]
    for path in files:
        cid = CID.decode(path.name.removesuffix(".cbor"))
        assert (cid.version, cid.hashfun.name) == (1, "blake3")
        assert cid.codec.name == ("dag-cbor" if path.suffix == ".cbor" else "raw")
        assert cid.raw_digest == blake3.blake3(path.read_bytes()).digest(), path.name
        assert str(cid) + path.suffix == path.name
    assert (run_dir / f"{session.head()}.cbor").exists()
    assert (run_dir / "heads" / session.run_id()).read_text() == session.head() + "\n"
