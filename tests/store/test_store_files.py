"""Files written by the directory record store, checked by independent implementations: every
`.cbor` file decodes with PyPI dag-cbor and re-encodes to the same bytes, and BLAKE3 (PyPI blake3)
of every file's bytes is the digest named by its file name (parsed with PyPI multiformats)."""
import os
import subprocess

import blake3
import dag_cbor
import pytest
from multiformats import CID

from helpers import built_program

# The fixture writers: the journal's test program writes every record kind, the store's its own.
FIXTURE_WRITERS = [built_program("zirm_journal_tests"), built_program("zirm_store_tests")]


@pytest.fixture(scope="module")
def store_dir(tmp_path_factory):
    if None in FIXTURE_WRITERS:
        pytest.skip("the unit tests are not built (scripts/test.sh builds them before running pytest)")
    directory = tmp_path_factory.mktemp("store")
    for writer in FIXTURE_WRITERS:
        run = subprocess.run(
            [writer, "--gtest_filter=*Fixture*"],
            env={**os.environ, "ZIRM_STORE_FIXTURE_DIR": str(directory)},
            check=True,
            capture_output=True,
            text=True,
        )
        assert "[  PASSED  ] 1 test." in run.stdout, f"{writer} lacks its store fixture test; rebuild it"
    return directory


def test_store_wrote_records_and_material(store_dir):
    names = sorted(p.name for p in store_dir.iterdir())
    # Three records of the store's own fixture, a chain of journal nodes of every record kind, and
    # the other record types.
    assert len([n for n in names if n.endswith(".cbor")]) >= 3 + 25 + 6
    assert len([n for n in names if not n.endswith(".cbor")]) == 1
    assert not [n for n in names if n.startswith(".tmp")]


def test_records_are_canonical_dag_cbor(store_dir):
    for path in store_dir.glob("*.cbor"):
        data = path.read_bytes()
        assert dag_cbor.encode(dag_cbor.decode(data)) == data, path.name


def test_file_names_are_the_blake3_identifiers_of_the_bytes(store_dir):
    for path in store_dir.iterdir():
        cid = CID.decode(path.name.removesuffix(".cbor"))
        assert cid.version == 1
        assert cid.hashfun.name == "blake3"
        assert cid.codec.name == ("dag-cbor" if path.suffix == ".cbor" else "raw")
        assert cid.raw_digest == blake3.blake3(path.read_bytes()).digest(), path.name
        assert str(cid) + path.suffix == path.name  # the canonical text names the file
