import pytest

from fixtures.bundle import make_bundle


@pytest.fixture(scope="session")
def bundle(tmp_path_factory):
    """Six stocks over two years, 64 rows a chunk: many chunks and a leftover."""
    return make_bundle(str(tmp_path_factory.mktemp("bundle") / "b"), n_stocks=6, years=2,
                       chunklen=64)


@pytest.fixture(scope="session")
def bundle_default(tmp_path_factory):
    """The chunk lengths bcolz picks itself (one chunk per small table)."""
    return make_bundle(str(tmp_path_factory.mktemp("bundle") / "d"), n_stocks=4, years=1,
                       public_funds=False, seed=3)
