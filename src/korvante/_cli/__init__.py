"""The `korvante` command, the top layer: a module per subcommand or family of them, each adding
its own parsers and run functions (info, convert, edit, check, compare, draw), what they share
(common, many_files), and `main`, which assembles them.

Imports: anything of the package, inside the run functions, so that `korvante --help` loads
neither NumPy nor the layers below.
"""
