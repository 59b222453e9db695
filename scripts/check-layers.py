#!/usr/bin/env python3
"""Checks the includes of src/ against the layers and the CMake libraries.

The layer table in docs/architecture.md names each layer's folders, lowest
first. A file may include headers of its own layer and of the layers before
it, and only of libraries that its folder's CMakeLists.txt lists (its own
included); a CMakeLists.txt lists no library of a higher layer. Prints one line per offending include, "file:line: why", and exits
1 if there is any.

Usage: check-layers.py [root]   (root defaults to the repository)
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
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


def owner(folder, table):
    """The entry of table for folder or its nearest parent, else None."""
    path = pathlib.PurePosixPath(folder)
    for candidate in [path, *path.parents]:
        if candidate.as_posix() in table:
            return table[candidate.as_posix()]
    return None


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    layers = layer_table(root)
    rank = {}
    for index, (layer, folders) in enumerate(layers):
        for folder in folders:
            rank[folder] = (index, layer)
    libs = libraries(root)
    faults = []
    for source in sorted((root / 'src').rglob('*')):
        if source.suffix not in ('.h', '.cc') or not source.is_file():
            continue
        name = source.relative_to(root).as_posix()
        folder = source.parent.relative_to(root).as_posix()
        mine = owner(folder, rank)
        library = owner(folder, libs)
        if mine is None or library is None:
            faults.append(f'{name}:1: its folder has no layer in docs/architecture.md or no library')
            continue
        for number, line in enumerate(source.read_text(errors='replace').splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            header = root / 'src' / match.group(1)
            if not header.is_file():
                header = source.parent / match.group(1)
            if not header.is_file():
                continue
            header_folder = header.resolve().parent.relative_to(root.resolve()).as_posix()
            theirs = owner(header_folder, rank)
            if theirs is not None and theirs[0] > mine[0]:
                faults.append(f'{name}:{number}: layer {mine[1]} includes "{match.group(1)}" '
                              f'of the higher layer {theirs[1]}')
            provider = owner(header_folder, libs)
            if provider is not None and provider[0] not in library[1]:
                faults.append(f'{name}:{number}: {library[0]} includes "{match.group(1)}" of '
                              f'{provider[0]}, which {folder}/CMakeLists.txt does not list')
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
        print(f'check-layers: {len(faults)} include(s) break the layers (docs/architecture.md)',
              file=sys.stderr)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main())
