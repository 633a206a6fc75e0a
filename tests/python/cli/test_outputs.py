"""Every writer of the package and of the command against every kind of target: what is on disk
afterwards, and the text of the error.

A regular file or nothing is replaced whole; a symbolic link is followed (the link stays, its
final target is replaced); a device or a named pipe is written into, never replaced; a folder
output replaces only a folder of its own files. Errors name the path the caller gave, and no
temporary name is left anywhere, beside the target or in the system's temporary folder.
"""

import ast
import contextlib
import errno
import io
import os
import pickle
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import traceback
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pytest

import korvante
from korvante._io import folders
from clirun import Done, run, size_limited, town


@dataclass
class Writer:
    name: str
    folder: bool  # writes a folder, else one file
    needs: str | None
    # (network file, target) -> the error's text, None when the output was written
    write: Callable[[Path, Path], str | None]
    wrote: Callable[[Path], bool]  # the path holds what this writer writes of the town

    def __repr__(self) -> str:
        return self.name


def python(call):
    def write(source, target):
        try:
            call(korvante.read_network(source), target)
        except Exception as error:
            return f"{type(error).__name__}: {error}"
        return None
    return write


def command(*words):
    """The command with {source} and {target} filled in; its one line of error, if any. It runs
    in a new process (with limit, a file-size limit), or with here=True in this one."""
    def write(source, target, limit=None, here=False):
        argv = [w.format(source=source, target=target, csv=csv_folder(source)) for w in words]
        done = in_this_process(argv) if here else run(*argv, limit=limit)
        if done.status == 0:
            assert done.err == "" and done.out.split()[0].startswith(str(target)), done
            return None
        assert done.status == 2 and done.err.count("\n") == 1, done
        assert done.err.startswith("korvante: error: "), done.err
        return done.err[len("korvante: error: "):].rstrip("\n")
    write.command = True
    return write


def in_this_process(argv: list[str]) -> Done:
    """The command run by its main function, its streams captured (main sets up warnings for
    the whole process: only for a child process that ends after it)."""
    from korvante._cli.main import main

    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = main(argv)
    return Done(status, out.getvalue(), err.getvalue())


def csv_folder(source: Path) -> Path:
    """A folder of tables of the network file, for import to read."""
    folder = source.with_suffix(".tables")
    if not folder.exists():
        folders.write_tables(korvante.read_network(source), str(folder), "csv")
    return folder


def same_network(path):
    return korvante.read_network(path).equals(town())


def gis_layers(path):
    import pyogrio

    return [pyogrio.read_info(path, layer=layer)["features"]
            for layer in ("nodes", "links")] == [4, 4]


WRITERS = [
    Writer("Network.write", False, None, python(lambda net, t: net.write(t)), same_network),
    Writer("write_network", False, None, python(lambda net, t: korvante.write_network(
        t, net.nodes, net.links, speed=net.speed, banner=net.banner, zones=net.zones)),
        same_network),
    Writer("export_gis", False, "pyogrio",
           python(lambda net, t: korvante.export_gis(net, t, crs="EPSG:3857")), gis_layers),
    Writer("to_gmns", True, None, python(korvante.to_gmns),
           lambda p: korvante.from_gmns(p).equals(town())),
    Writer("export csv", True, None, command("export", "{source}", "{target}", "--format", "csv",
                                             "--force"),
           lambda p: folders.read_tables(str(p), "csv").equals(town())),
    Writer("export parquet", True, "pyarrow",
           command("export", "{source}", "{target}", "--format", "parquet", "--force"),
           lambda p: folders.read_tables(str(p), "parquet").equals(town())),
    Writer("export gmns", True, None, command("export", "{source}", "{target}", "--format",
                                              "gmns", "--force"),
           lambda p: korvante.from_gmns(p).equals(town())),
    Writer("export gpkg", False, "pyogrio",
           command("export", "{source}", "{target}", "--format", "gpkg", "--crs", "EPSG:3857",
                   "--force"), gis_layers),
    Writer("import", False, None, command("import", "{csv}", "{target}", "--force"),
           same_network),
    Writer("plot", False, "matplotlib", command("plot", "{source}", "-o", "{target}", "--force"),
           lambda p: Path(p).read_bytes().startswith(b"\x89PNG\r\n\x1a\n")),
    Writer("view", False, None, command("view", "{source}", "-o", "{target}", "--force"),
           lambda p: Path(p).read_bytes().startswith(b"<!DOCTYPE html>")),
    Writer("subset", False, None, command("subset", "{source}", "{target}", "--bbox=-1,-1,2,2",
                                          "--force"), same_network),
    Writer("merge", False, None, command("merge", "{source}", "{source}", "{target}",
                                         "--on-conflict", "first", "--force"), same_network),
]
FILE_WRITERS = [w for w in WRITERS if not w.folder]
FOLDER_WRITERS = [w for w in WRITERS if w.folder]


def target_name(writer: Writer, stem: str = "out") -> str:
    """GIS outputs take their format from the extension; the others need none."""
    return f"{stem}.gpkg" if writer.needs == "pyogrio" else stem


@dataclass
class Place:
    """A folder for one case, with the network file to write from and a system temporary folder
    of its own, so that anything left behind is seen."""

    root: Path
    source: Path
    system_temporary: Path

    def leftovers(self):
        return ([p for p in self.root.rglob("*") if ".korvante-" in p.name]
                + list(self.system_temporary.iterdir()))


@pytest.fixture
def place(tmp_path, monkeypatch):
    system_temporary = tmp_path / "system-temporary"
    system_temporary.mkdir()
    monkeypatch.setenv("TMPDIR", str(system_temporary))  # the command's
    monkeypatch.setattr(tempfile, "tempdir", str(system_temporary))  # this process's
    root = tmp_path / "case"
    root.mkdir()
    source = tmp_path / "town.net"
    town().write(source)
    yield Place(root, source, system_temporary)


def writing(writer: Writer, place: Place, target: Path) -> str | None:
    if writer.needs:
        pytest.importorskip(writer.needs)
    return writer.write(place.source, target)


def names_only(error: str, target: Path) -> None:
    """The error names the path given, and no temporary one."""
    assert str(target) in error and ".korvante-" not in error and ".tmp" not in error, error


@pytest.mark.parametrize("writer", WRITERS, ids=repr)
def test_a_new_output_then_the_same_again(writer, place):
    target = place.root / target_name(writer)
    assert writing(writer, place, target) is None
    assert writer.wrote(target)
    if not writer.folder:
        target.write_bytes(b"old")
    assert writing(writer, place, target) is None
    assert writer.wrote(target)
    assert place.leftovers() == []


@pytest.mark.parametrize("writer", WRITERS, ids=repr)
def test_a_symbolic_link_stays_and_its_target_is_replaced(writer, place):
    final = place.root / "elsewhere" / target_name(writer)
    final.parent.mkdir()
    if writer.folder:
        final.mkdir()
    else:
        final.write_bytes(b"old")
    old_inode = final.stat().st_ino
    middle = place.root / "middle"
    middle.symlink_to(Path("elsewhere") / final.name)  # relative: from the link's own folder
    target = place.root / target_name(writer, "link")
    target.symlink_to(middle.name)
    assert writing(writer, place, target) is None
    assert os.readlink(target) == "middle" and os.readlink(middle) == f"elsewhere/{final.name}"
    assert writer.wrote(final)
    # Replaced whole, never written through the link in place.
    assert final.stat().st_ino != old_inode and not os.path.islink(final)
    assert place.leftovers() == []


@pytest.mark.parametrize("writer", WRITERS, ids=repr)
def test_a_link_to_the_other_kind_is_refused(writer, place):
    other = place.root / "other"
    if writer.folder:
        other.write_bytes(b"a user's file")
        expected = "exists and is not a folder"
    else:
        other.mkdir()
        (other / "kept").write_bytes(b"a user's file")
        expected = "Is a directory"
    target = place.root / target_name(writer)
    target.symlink_to(other.name)
    error = writing(writer, place, target)
    assert error is not None and expected in error
    names_only(error, target)
    assert os.readlink(target) == "other"
    assert (other if writer.folder else other / "kept").read_bytes() == b"a user's file"
    assert place.leftovers() == []


def a_folder_of_a_users_file(path: Path) -> None:
    path.mkdir()
    (path / "keep.txt").write_text("mine")


def a_link_to_such_a_folder(path: Path) -> None:
    a_folder_of_a_users_file(path.parent.parent / "users")
    path.symlink_to(path.parent.parent / "users")


def a_device(path: Path) -> None:
    if os.geteuid() != 0:
        pytest.skip("making a device node needs root")
    device_like(path, "/dev/null")


def contents(folder: Path) -> dict[str, object]:
    """What a folder holds, also through links and in folders, without following them out."""
    def one(p: Path) -> object:
        if p.is_symlink():
            return ("link", os.readlink(p), contents(p) if p.is_dir() else None)
        if p.is_dir():
            return contents(p)
        return p.read_bytes() if p.is_file() else stat.S_IFMT(p.lstat().st_mode)
    return {p.name: one(p) for p in folder.iterdir()}


@pytest.mark.parametrize("writer", FOLDER_WRITERS, ids=repr)
@pytest.mark.parametrize("name, make, expected", [
    ("keep.txt", lambda p: p.write_text("mine"), "does not write"),
    # At a name the writer writes: never its own output, so never deleted.
    (None, a_folder_of_a_users_file, "is not a regular file"),
    (None, a_link_to_such_a_folder, "is not a regular file"),
    (None, a_device, "is not a regular file"),
], ids=["another file", "a folder", "a link to a folder", "a device"])
def test_a_folder_holding_what_the_writer_did_not_write_is_kept(writer, place, name, make,
                                                                 expected):
    target = place.root / "out"
    assert writing(writer, place, target) is None
    if name is None:
        name = sorted(p.name for p in target.iterdir())[0]
        (target / name).unlink()
    make(target / name)
    before = contents(place.root)
    error = writing(writer, place, target)
    assert error is not None and f"holds {name!r}, which " in error and expected in error
    names_only(error, target)
    assert contents(place.root) == before
    assert place.leftovers() == []


def device_like(path: Path, device: str) -> None:
    os.mknod(path, stat.S_IFCHR | 0o666, os.stat(device).st_rdev)


@pytest.mark.skipif(os.geteuid() != 0, reason="making a device node needs root")
@pytest.mark.parametrize("writer", WRITERS, ids=repr)
@pytest.mark.parametrize("device", ["/dev/full", "/dev/null"])
def test_a_device_is_written_into_never_replaced(writer, place, device):
    target = place.root / target_name(writer)
    device_like(target, device)
    error = writing(writer, place, target)
    if writer.folder:
        assert error is not None and "exists and is not a folder" in error
        names_only(error, target)
    elif device == "/dev/full":
        assert error is not None and "No space left on device" in error
        names_only(error, target)
    else:
        assert error is None
    status = os.lstat(target)
    assert stat.S_ISCHR(status.st_mode) and status.st_rdev == os.stat(device).st_rdev
    assert place.leftovers() == []


@pytest.mark.parametrize("writer", FILE_WRITERS, ids=repr)
def test_a_named_pipe_is_written_into(writer, place):
    if writer.needs:
        pytest.importorskip(writer.needs)
    target = place.root / target_name(writer)
    os.mkfifo(target)
    received = []
    reader = threading.Thread(target=lambda: received.append(target.read_bytes()), daemon=True)
    reader.start()
    assert writing(writer, place, target) is None
    reader.join(timeout=60)
    copy = place.root / f"copy-{target.name}"
    copy.write_bytes(received[0])
    assert writer.wrote(copy) and stat.S_ISFIFO(os.lstat(target).st_mode)
    assert place.leftovers() == []


@pytest.mark.parametrize("writer", WRITERS, ids=repr)
def test_a_missing_folder_is_named(writer, place):
    target = place.root / "nodir" / target_name(writer)
    error = writing(writer, place, target)
    assert error is not None and "No such file or directory" in error
    names_only(error, target)
    assert not target.parent.exists() and place.leftovers() == []


NOBODY = 65534


def as_nobody(writer: Writer, source: Path, target: Path, warm_up: Path) -> str | None:
    """The writer's error writing the target from a forked child that has given up root (which
    writes anywhere). The child first writes warm_up as root, so that every module the write
    needs is loaded while every file of the installation can still be read."""
    def write(path):
        if getattr(writer.write, "command", False):
            return writer.write(source, path, here=True)
        return writer.write(source, path)

    reading, writing_end = os.pipe()
    child = os.fork()
    if child == 0:  # never returns into pytest
        try:
            try:
                assert write(warm_up) is None
                os.setgroups([])
                os.setgid(NOBODY)
                os.setuid(NOBODY)
                outcome = ("written", write(target))
            except BaseException:
                outcome = ("raised", traceback.format_exc())
            with os.fdopen(writing_end, "wb") as pipe:
                pickle.dump(outcome, pipe)
        finally:
            os._exit(0)
    os.close(writing_end)
    with os.fdopen(reading, "rb") as pipe:
        kind, value = pickle.load(pipe)
    os.waitpid(child, 0)
    assert kind == "written", value
    return value


@pytest.fixture
def open_place():
    """A folder that every user may enter, outside pytest's own temporary folders (which only
    their owner may enter), holding the town's file and its tables."""
    root = Path(tempfile.mkdtemp(prefix="korvante-outputs-"))
    root.chmod(0o755)
    town().write(root / "town.net")
    csv_folder(root / "town.net")
    yield root
    for path in [root, *root.rglob("*")]:
        if path.is_dir() and not path.is_symlink():
            path.chmod(0o755)
    shutil.rmtree(root)


def read_only(path: Path) -> None:
    for each in [*path.rglob("*"), path] if path.is_dir() else [path]:
        each.chmod(0o555 if each.is_dir() else 0o444)


@pytest.mark.skipif(os.geteuid() != 0, reason="the child gives up root, which it must have")
@pytest.mark.parametrize("writer", WRITERS, ids=repr)
@pytest.mark.parametrize("case", ["read-only output", "read-only folder"])
def test_read_only_outputs_and_folders_are_refused(writer, open_place, case):
    """Replacing a read-only output would get round its protection: it is refused, as a
    read-only folder refuses a new output; nothing is changed and nothing left behind."""
    if writer.needs:
        pytest.importorskip(writer.needs)
    source = open_place / "town.net"
    folder = open_place / "outputs"
    folder.mkdir(mode=0o777)
    folder.chmod(0o777)
    target = folder / target_name(writer)
    if case == "read-only output":
        if writer.folder:
            assert writer.write(source, target) is None
        else:
            target.write_bytes(b"the old output")
        read_only(target)
    else:
        read_only(folder)
    warm_up = open_place / "warm-up"
    warm_up.mkdir()
    before = snapshot(folder)
    error = as_nobody(writer, source, target, warm_up / target_name(writer))
    assert error is not None and "Permission denied" in error, error
    names_only(error, target)
    assert snapshot(folder) == before
    assert not [p for p in open_place.rglob("*") if ".korvante-" in p.name]


@pytest.mark.parametrize("args", [["plot", "{source}", "-o", "{target}"],
                                  ["import", "{csv}", "{target}"]])
def test_the_command_writes_into_a_pipe_without_force(place, args):
    """--force is asked for only where a file or a folder would be replaced."""
    if args[0] == "plot":
        pytest.importorskip("matplotlib")
    target = place.root / "pipe"
    os.mkfifo(target)
    received = []
    reader = threading.Thread(target=lambda: received.append(target.read_bytes()), daemon=True)
    reader.start()
    assert command(*args)(place.source, target) is None
    reader.join(timeout=60)
    assert received and received[0][:4] in (b"\x89PNG", place.source.read_bytes()[:4])
    regular = place.root / "regular"
    regular.write_bytes(b"old")
    assert command(*args)(place.source, regular) == f"{regular} exists; pass --force to replace it"
    assert regular.read_bytes() == b"old"


@pytest.mark.parametrize("stdout, into", [("-", "a pipe"), ("/dev/stdout", "a pipe"),
                                           ("/dev/stdout", "a file")])
def test_standard_output(place, stdout, into):
    """`-` and /dev/stdout (a link through /proc to the open file) write the network file
    (import), the page (view) or the picture (plot) to standard output, whether a pipe or a
    file, and nothing else; a file named `-` in the current folder is never touched."""
    (place.root / "-").write_bytes(b"a user's file")
    caught = place.root.parent / "caught"

    def bytes_out(*args):
        with open(caught, "wb") if into == "a file" else contextlib.nullcontext() as sink:
            done = subprocess.run([sys.executable, "-m", "korvante", *map(str, args)],
                                  stdout=sink or subprocess.PIPE, stderr=subprocess.PIPE,
                                  timeout=120, cwd=place.root)
        assert (done.returncode, done.stderr) == (0, b"")
        return caught.read_bytes() if into == "a file" else done.stdout

    assert bytes_out("import", csv_folder(place.source), stdout) == place.source.read_bytes()
    network = korvante.read_network(place.source)
    page = korvante.explore(network, title=f"{place.source.name}\n{network.banner}").html
    assert bytes_out("view", place.source, "-o", stdout).decode() == page
    assert (place.root / "-").read_bytes() == b"a user's file"
    pytest.importorskip("matplotlib")
    picture = bytes_out("plot", place.source, "-o", stdout)
    assert picture.startswith(b"\x89PNG\r\n\x1a\n") and picture.endswith(b"IEND\xaeB`\x82")
    assert place.leftovers() == []


def larger_network(path: Path) -> None:
    rng = np.random.default_rng(1)
    nodes = {"N": np.arange(1, 2001), "x": rng.random(2000), "y": rng.random(2000)}
    links = {"A": rng.integers(1, 2001, 20000), "B": rng.integers(1, 2001, 20000),
             "length": rng.random(20000)}
    korvante.Network(nodes, links).write(path)


SIZE_LIMIT = 64 * 1024  # smaller than each output, larger than anything Python itself writes


def under_a_size_limit(args):
    """A file-size limit makes whatever writes the output fail midway."""
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, timeout=120,
                          preexec_fn=lambda: size_limited(SIZE_LIMIT))


@pytest.fixture(scope="module")
def big_network(tmp_path_factory):
    """A network file, and a folder of its tables beside it (for import), each larger than
    the size limit."""
    source = tmp_path_factory.mktemp("big") / "big.net"
    larger_network(source)
    csv_folder(source)
    return source


@pytest.fixture
def big(big_network):
    return big_network, csv_folder(big_network)


@pytest.mark.parametrize("args, needs", [
    (["export", "{source}", "{target}.gpkg", "--crs", "EPSG:3857"], "pyogrio"),
    (["export", "{source}", "{target}", "--format", "parquet"], "pyarrow"),
    (["export", "{source}", "{target}", "--format", "csv"], None),
    (["import", "{tables}", "{target}"], None),
    (["plot", "{source}", "-o", "{target}.png"], "matplotlib"),
])
def test_a_library_failing_is_one_line(tmp_path, big, args, needs):
    if needs:
        pytest.importorskip(needs)
    source, tables = big
    target = tmp_path / "out"
    before = sorted(tmp_path.iterdir())
    done = under_a_size_limit(["-m", "korvante", *(
        a.format(source=source, tables=tables, target=target) for a in args)])
    assert done.returncode == 2, done.stderr
    assert done.stderr.startswith(f"korvante: error: {target}") and done.stderr.count("\n") == 1, \
        done.stderr
    assert ".korvante-" not in done.stderr
    assert sorted(tmp_path.iterdir()) == before


NETWORK_FILE_WRITERS = {"Network.write", "write_network", "import", "subset", "merge"}


def snapshot(path: Path) -> object:
    """The inode and the bytes of a file, or of a folder and of each file in it."""
    if path.is_dir():
        return path.stat().st_ino, {p.name: snapshot(p) for p in path.iterdir()}
    return path.stat().st_ino, path.read_bytes()


def write_under_a_size_limit(writer: Writer, source: Path, target: Path):
    """The writer run in a new process whose file-size limit makes the write fail midway; its
    error text. A command is that process; a function is called in a child Python."""
    if getattr(writer.write, "command", False):
        return writer.write(source, target, limit=SIZE_LIMIT)
    code = ("import sys, pathlib, test_outputs\n"
            "writer = {w.name: w for w in test_outputs.WRITERS}[sys.argv[1]]\n"
            "print(repr(writer.write(pathlib.Path(sys.argv[2]), pathlib.Path(sys.argv[3]))))\n")
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join([str(Path(__file__).parent),
                                                               *sys.path]))
    done = subprocess.run([sys.executable, "-c", code, writer.name, str(source), str(target)],
                          capture_output=True, text=True, timeout=300,
                          preexec_fn=lambda: size_limited(SIZE_LIMIT), env=environment)
    assert done.returncode == 0, done.stderr
    return ast.literal_eval(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("writer", WRITERS, ids=repr)
@pytest.mark.parametrize("way", ["plain", "compressed", "through a link"])
def test_a_write_failing_midway_leaves_the_old_output(writer, place, big_network, way):
    """An existing output, a larger write failing midway: the old bytes and the old inode
    stay, and no temporary is left, also for a compressed output and through a symbolic link.
    A folder output's old folder is one the writer wrote, which it may replace."""
    if way == "compressed" and writer.name not in NETWORK_FILE_WRITERS:
        pytest.skip("compression is for network files")
    if writer.needs:
        pytest.importorskip(writer.needs)
    stem = "out.net.gz" if way == "compressed" else "out"
    final = place.root / target_name(writer, stem)
    if writer.folder:
        assert writing(writer, place, final) is None
    else:
        final.write_bytes(b"the old output")
    target = final
    if way == "through a link":
        target = place.root / target_name(writer, "link")
        target.symlink_to(final.name)
    before = snapshot(final)
    error = write_under_a_size_limit(writer, big_network, target)
    assert error is not None
    assert snapshot(final) == before
    assert target.is_symlink() == (way == "through a link")
    assert place.leftovers() == []


@pytest.mark.parametrize("call, needs, expected", [
    ("network.write(target)", None, ["OSError: [Errno 27] File too large: '{target}'"]),
    ("korvante.to_gmns(network, target)", None, ["[Errno 27]", "File too large", "'{target}'"]),
    # pyogrio's own error, whose text names no file
    ("korvante.export_gis(network, target + '.gpkg', crs='EPSG:3857')", "pyogrio", []),
])
def test_a_failure_midway_names_the_output(tmp_path, big, call, needs, expected):
    if needs:
        pytest.importorskip(needs)
    target = str(tmp_path / "out")
    before = sorted(tmp_path.iterdir())
    done = under_a_size_limit(["-c", f"""
import korvante
network = korvante.read_network({str(big[0])!r})
target = {target!r}
try:
    {call}
except Exception as error:
    print(f"{{type(error).__name__}}: {{error}}")
else:
    print("written")
"""])
    assert done.returncode == 0 and done.stdout != "written\n", done.stderr
    assert all(text.format(target=target) in done.stdout for text in expected), done.stdout
    assert ".korvante-" not in done.stdout
    assert sorted(tmp_path.iterdir()) == before


def descriptors_of(path: Path) -> list[str]:
    """This process's descriptors open on the file at path, or on it since it was replaced."""
    found = []
    for fd in os.listdir("/proc/self/fd"):
        with contextlib.suppress(OSError):
            name = os.readlink(f"/proc/self/fd/{fd}")
            if name.removesuffix(" (deleted)") == str(path):
                found.append(name)
    return found


@pytest.mark.parametrize("replace_fails", [False, True], ids=["replaced", "a rename failing"])
def test_the_replaced_file_is_let_go(place, monkeypatch, replace_fails):
    """The file an output replaces is freed soon after the write returns, its old bytes never
    shown at the target; when the rename fails, the old file stays and is let go too."""
    from korvante._network import outputs

    target = place.root / "out.net"
    target.write_bytes(b"the old output")
    if replace_fails:
        def failing(source, destination):
            raise OSError(errno.EXDEV, os.strerror(errno.EXDEV), destination)
        monkeypatch.setattr(outputs.os, "replace", failing)
    network = korvante.read_network(place.source)
    for _ in range(3):
        if replace_fails:
            with pytest.raises(OSError, match="Invalid cross-device link"):
                network.write(target)
        else:
            network.write(target)
    deadline = time.monotonic() + 60
    while descriptors_of(target) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert descriptors_of(target) == []
    assert target.read_bytes() == (b"the old output" if replace_fails else place.source.read_bytes())
    assert place.leftovers() == []
