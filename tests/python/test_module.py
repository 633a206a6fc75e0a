import _korvante


def test_docstring():
    assert _korvante.__doc__ == (
        "Low-level core bindings for korvante.\n\n"
        "Import the public `korvante` package for normal use."
    )
