"""Networks: a network file as a whole, on top of the tables.

`Network` and `write_network` (network), the readers of a file's header, of the whole network and
of one table (read), sources and targets (sources: paths, bytes, file objects, compression,
URLs), outputs written whole or not at all (outputs), the `threads=` keyword (threads), and what
every map, picture and GIS file builds on: the node fields holding coordinates (coords) and links
as straight segments between them (segments).

Imports: `korvante._tables` and below. The convenience methods of `Network` (`to_folder`,
`explore`, `to_networkx`, ...) import the module above that does the work, in one line, when
called.
"""
