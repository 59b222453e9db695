#!/usr/bin/env python3
"""Checks the includes of src/ against the layers and the CMake libraries.

The layer table in docs/architecture.md names each layer's folders, lowest
first. A file may include headers of its own layer and of the layers before
it, and only of libraries that the CMakeLists.txt building it lists (its own
included); a CMakeLists.txt lists no library of a higher layer. Includes are
read in both forms, "..." and <...>, since the build's -I src resolves both.
Which target builds a source file is read from the build tree's compile
database: a source file under src/ that no target compiles is a fault, as is
one compiled by a target of another layer. Prints one line per fault,
"file:line: why", and exits 1 if there is any.

Usage: check-layers.py <build dir> [root]   (root defaults to the repository;
the build dir is a configured tree of it, with compile_commands.json)
"""
import json
import os
import pathlib
import re
import shlex
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')
TARGET = re.compile(r'\b(tandrel_library|add_library|add_executable)\(\s*([\w-]+)')
CALL = re.compile(r'\b(tandrel_library|target_link_libraries|set)\(([^)]*)\)', re.S)


def layer_table(root):
    """[(layer, [folder, ...])], lowest layer first, from architecture.md."""
    layers = []
    in_table = False
    for line in (root / 'docs/architecture.md').read_text().splitlines():
        cells = [cell.strip() for cell in line.strip().strip('|').split('|')]
        if line.startswith('|') and cells[:2] == ['layer', 'folders']:
            in_table = True
        elif in_table and line.startswith('|'):
            if not set(cells[0]) <= set('-'):
                layers.append((cells[0], re.findall(r'`(src/[^`]*)`', cells[1])))
        elif in_table:
            break
    if not layers:
        sys.exit('check-layers: no "| layer | folders |" table in docs/architecture.md')
    return layers


def libraries(root):
    """{folder: (library, {listed library, ...})} for each folder with a CMakeLists.txt."""
    found = {}
    for cmake in (root / 'src').rglob('CMakeLists.txt'):
        text = re.sub(r'#[^\n]*', '', cmake.read_text())
        variables = {}
        names = []
        listed = set()
        for match in TARGET.finditer(text):
            name = match.group(2)
            names.append('tandrel_' + name if match.group(1) == 'tandrel_library' else name)
        for kind, body in CALL.findall(text):
            words = body.split()
            if kind == 'set' and words:
                variables[words[0]] = words[1:]
                continue
            for word in words[1:]:
                for value in variables.get(word[2:-1], [word]) if word.startswith('${') else [word]:
                    listed.add(value)
        if names:
            found[cmake.parent.relative_to(root).as_posix()] = (names[0], listed | set(names))
    return found


def compiled(build):
    """{source under the source root: {(target, folder of the CMakeLists.txt defining it)}}."""
    try:
        cache = (build / 'CMakeCache.txt').read_text()
        entries = json.loads((build / 'compile_commands.json').read_text())
    except OSError as error:
        sys.exit(f'check-layers: {build} is no configured build tree with a compile database: {error}')
    home = re.search(r'^CMAKE_HOME_DIRECTORY:INTERNAL=(.*)$', cache, re.M).group(1)
    found = {}
    for entry in entries:
        words = entry.get('arguments') or shlex.split(entry['command'])
        output = entry.get('output') or words[words.index('-o') + 1]
        # <binary folder of the defining CMakeLists.txt>/CMakeFiles/<target>.dir/...
        built = re.match(r'(?:(.*)/)?CMakeFiles/([^/]+)\.dir/', output)
        source = os.path.relpath(os.path.join(entry['directory'], entry['file']), home)
        if built:
            found.setdefault(source, set()).add((built.group(2), built.group(1) or '.'))
    return found


def nearest(folder, table):
    """The key of table for folder or its nearest parent, else None."""
    path = pathlib.PurePosixPath(folder)
    for candidate in [path, *path.parents]:
        if candidate.as_posix() in table:
            return candidate.as_posix()
    return None


def owner(folder, table):
    """The entry of table for folder or its nearest parent, else None."""
    key = nearest(folder, table)
    return None if key is None else table[key]


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    build = pathlib.Path(sys.argv[1])
    root = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else pathlib.Path(__file__).resolve().parent.parent)
    layers = layer_table(root)
    rank = {}
    for index, (layer, folders) in enumerate(layers):
        for folder in folders:
            rank[folder] = (index, layer)
    libs = libraries(root)
    builders = compiled(build)
    faults = []
    for source in sorted((root / 'src').rglob('*')):
        if source.suffix not in ('.h', '.cc') or not source.is_file():
            continue
        name = source.relative_to(root).as_posix()
        folder = source.parent.relative_to(root).as_posix()
        mine = owner(folder, rank)
        if mine is None:
            faults.append(f'{name}:1: its folder has no layer in docs/architecture.md')
            continue
        # A header belongs to its folder's library; a source file to the
        # targets the build compiles it into, wherever they are defined.
        if source.suffix == '.h':
            cmake_folder = nearest(folder, libs)
            targets = [(libs[cmake_folder][0], cmake_folder)] if cmake_folder else []
        else:
            targets = sorted(builders.get(name, ()))
            for target, cmake_folder in targets:
                theirs = owner(cmake_folder, rank)
                if theirs != mine:
                    faults.append(f'{name}:1: layer {mine[1]} is compiled into {target} of '
                                  f'{cmake_folder}, of layer {theirs[1] if theirs else "none"}')
        if not targets:
            what = 'its folder has no library' if source.suffix == '.h' else 'no target of the build compiles it'
            faults.append(f'{name}:1: {what}')
            continue
        for number, line in enumerate(source.read_text(errors='replace').splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            included = match.group(1) or match.group(2)
            header = root / 'src' / included
            if not header.is_file() and match.group(1):
                header = source.parent / included
            if not header.is_file():
                continue
            spelled = f'"{included}"' if match.group(1) else f'<{included}>'
            header_folder = header.resolve().parent.relative_to(root.resolve()).as_posix()
            theirs = owner(header_folder, rank)
            if theirs is not None and theirs[0] > mine[0]:
                faults.append(f'{name}:{number}: layer {mine[1]} includes {spelled} '
                              f'of the higher layer {theirs[1]}')
            provider = owner(header_folder, libs)
            for target, cmake_folder in targets:
                listed = libs.get(cmake_folder, (target, {target}))[1]
                if provider is not None and provider[0] not in listed:
                    faults.append(f'{name}:{number}: {target} includes {spelled} of '
                                  f'{provider[0]}, which {cmake_folder}/CMakeLists.txt does not list')
    folders = {library: folder for folder, (library, _) in libs.items()}
    for folder, (library, listed) in sorted(libs.items()):
        mine = owner(folder, rank)
        for other in sorted(listed & folders.keys()):
            theirs = owner(folders[other], rank)
            if mine is not None and theirs is not None and theirs[0] > mine[0]:
                faults.append(f'{folder}/CMakeLists.txt:1: layer {mine[1]} lists {other} '
                              f'of the higher layer {theirs[1]}')
    for fault in faults:
        print(fault)
    if faults:
        print(f'check-layers: {len(faults)} fault(s) against the layers (docs/architecture.md)',
              file=sys.stderr)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main())
