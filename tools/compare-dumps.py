#!/usr/bin/env python3
"""Runs two builds of orvane-dump and orvane-anonymize over the same files in every mode and reports every
difference in stdout, stderr, exit status and files written.

Used to show that a change inside the library or the programs leaves their behaviour as it was:

    tools/compare-dumps.py --old OLD_BUILD/app --new build/app

The files are pydicom's samples, DCMTK conversions of some of them (big endian, implicit, deflated) and
damaged copies (cut short, bytes changed, lengths changed), made the same way on every run. Exit status 0
when both builds behave the same, 1 when they differ, 2 on bad usage.
"""

import argparse
import filecmp
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

SAMPLE_ROOTS = [
    Path("/usr/lib/python3/dist-packages/pydicom/data/test_files"),
    Path("/usr/lib/python3/dist-packages/pydicom/data/charset_files"),
]
# Files of this size or more are left out of the damaged copies (they only slow the run).
DAMAGE_SIZE_LIMIT = 4 * 1024 * 1024
CHUNK = 24  # files per run of a program in the multi-file modes
# A UID the anonymiser makes up for a copy whose source has none (root, random number, date, time): it
# differs on every run, so it is compared by its shape only.
MADE_UP_UID = re.compile(rb"2\.25\.359234760776664888118102094\.[0-9]+\.[0-9]+\.[0-9]+")

EXTRACT_TAGS = ["0010,0010", "0008,0060", "0020,000D", "0028,0010", "7FE0,0010", "0008,1140"]
CSV_COLUMNS = ("PatientName,PatientID,Modality,00280010,StudyInstanceUID,"
               "ReferencedImageSequence[0].ReferencedSOPInstanceUID,0029{SIEMENS CSA HEADER}10")


def sample_files():
    files = []
    for root in SAMPLE_ROOTS:
        if root.is_dir():
            files += sorted(p for p in root.rglob("*") if p.is_file() and not p.name.endswith((".py", ".pyc")))
    return files


def make_twins(samples, folder):
    """DCMTK conversions of the first samples that dcmconv reads, in other transfer syntaxes."""
    if shutil.which("dcmconv") is None:
        return []
    twins = []
    for source in [s for s in samples if s.suffix == ".dcm"][:40]:
        for option in ("+ti", "+tb", "+td", "-F"):
            target = folder / f"{source.stem}.{option.strip('+-')}.dcm"
            result = subprocess.run(["dcmconv", option, str(source), str(target)], capture_output=True)
            if result.returncode == 0 and target.exists():
                twins.append(target)
    return twins


def damaged_copies(samples, folder):
    """Copies cut short, with bytes changed and with lengths changed, the same on every run."""
    generator = random.Random(27)
    copies = []
    for index, source in enumerate(samples):
        data = source.read_bytes()
        if len(data) < 140 or len(data) > DAMAGE_SIZE_LIMIT:
            continue
        variants = {
            "cut-half": data[: len(data) // 2],
            "cut-end": data[: len(data) - 7],
            "cut-header": data[: 132 + generator.randrange(0, min(400, len(data) - 132))],
        }
        flipped = bytearray(data)
        for _ in range(6):
            flipped[generator.randrange(132, len(data))] ^= 0xFF
        variants["flipped"] = bytes(flipped)
        lengths = bytearray(data)
        at = generator.randrange(132, max(133, min(len(data) - 4, 2048)))
        lengths[at : at + 4] = b"\xff\xff\xff\xff"
        variants["undefined"] = bytes(lengths)
        grown = bytearray(data)
        at = generator.randrange(132, max(133, len(data) - 4))
        grown[at : at + 2] = generator.randrange(0, 65536).to_bytes(2, "little")
        variants["length"] = bytes(grown)
        for name, content in variants.items():
            target = folder / f"{index:03d}-{source.stem}.{name}.dcm"
            target.write_bytes(content)
            copies.append(target)
    return copies


class Comparison:
    def __init__(self, old, new, work, environment):
        self.old, self.new, self.work, self.environment = old, new, work, environment
        self.differences = 0
        self.runs = 0

    def run(self, build, program, arguments, cwd=None, stdin=None):
        result = subprocess.run([str(build / program)] + arguments, capture_output=True, env=self.environment,
                                cwd=cwd, input=stdin, timeout=600)
        return result.returncode, result.stdout, result.stderr

    def report(self, what, detail):
        self.differences += 1
        print(f"DIFFERENT {what}: {detail}", flush=True)

    def same_run(self, what, program, arguments_for, stdin=None):
        """Runs program in both builds; arguments_for(side) gives the arguments (side is "old" or "new")."""
        self.runs += 1
        old = self.run(self.old, program, arguments_for("old"), stdin=stdin)
        new = self.run(self.new, program, arguments_for("new"), stdin=stdin)
        old = (old[0], old[1], old[2].replace(b"/old/", b"/SIDE/"))
        new = (new[0], new[1], new[2].replace(b"/new/", b"/SIDE/"))
        old = (old[0], old[1].replace(b"/old/", b"/SIDE/"), old[2])
        new = (new[0], new[1].replace(b"/new/", b"/SIDE/"), new[2])
        for name, a, b in (("exit status", old[0], new[0]), ("stdout", old[1], new[1]), ("stderr", old[2], new[2])):
            if a != b:
                self.report(what, f"{name} differs" + first_difference(a, b))
                return False
        return True

    def same_folders(self, what, old_folder, new_folder):
        old_files = sorted(p.relative_to(old_folder) for p in old_folder.rglob("*") if p.is_file())
        new_files = sorted(p.relative_to(new_folder) for p in new_folder.rglob("*") if p.is_file())
        if old_files != new_files:
            self.report(what, f"other files written: {set(old_files) ^ set(new_files)}")
            return False
        for name in old_files:
            if not filecmp.cmp(old_folder / name, new_folder / name, shallow=False):
                old, new = (masked((folder / name).read_bytes()) for folder in (old_folder, new_folder))
                if old != new and not same_but_made_up_uids(old, new):
                    self.report(what, f"{name} differs" + first_difference(old, new))
                    return False
        return True


def masked(content):
    return MADE_UP_UID.sub(lambda match: re.sub(rb"[0-9]", b"9", match.group(0)), content)


def same_but_made_up_uids(old, new):
    """Whether two copies differ only in UIDs made up for them, which may differ in length: then their group
    lengths and element lengths differ too, so the two are compared element by element."""
    if not (MADE_UP_UID.search(old) and MADE_UP_UID.search(new)):
        return False
    try:
        import io
        import pydicom
        datasets = [pydicom.dcmread(io.BytesIO(content), force=True) for content in (old, new)]
    except Exception:  # noqa: BLE001 - a copy pydicom cannot read is compared by its bytes
        return False

    def elements(dataset):
        rows = []
        for part in (dataset.file_meta, dataset):
            for element in part.iterall():
                if element.tag == 0x00020000:
                    continue
                value = element.value if element.VR != "SQ" else None
                if isinstance(value, (str, bytes)):
                    value = masked(value.encode("latin-1") if isinstance(value, str) else value)
                rows.append((element.tag, element.VR, repr(value)))
        return rows

    return elements(datasets[0]) == elements(datasets[1])


def first_difference(a, b):
    if isinstance(a, int):
        return f" ({a} / {b})"
    at = next((i for i in range(min(len(a), len(b))) if a[i] != b[i]), min(len(a), len(b)))
    return f" at byte {at}: old {a[max(0, at - 40):at + 80]!r} new {b[max(0, at - 40):at + 80]!r}"


def chunks(files):
    for start in range(0, len(files), CHUNK):
        yield files[start : start + CHUNK]


def compare_file_modes(comparison, files):
    modes = [[], ["--full"], ["--private-names"], ["--table"], ["--frames"], ["--table", "--full"],
             ["--frames", "--full"], ["--json"], ["--json", "--meta", "--bulk", "omit"], ["--sop-class"],
             ["--csv", CSV_COLUMNS]]
    for mode in modes:
        for group in chunks(files):
            names = [str(f) for f in group]
            if not comparison.same_run(f"orvane-dump {' '.join(mode)} (a group of {len(group)})", "orvane-dump",
                                       lambda side: mode + ["--"] + names):
                for one in group:  # name the file that differs
                    comparison.same_run(f"orvane-dump {' '.join(mode)} {one}", "orvane-dump",
                                        lambda side: mode + ["--", str(one)])


def compare_out_files(comparison, files):
    for one in files:
        out = {side: comparison.work / side / "out" / "header.txt" for side in ("old", "new")}
        for path in out.values():
            path.parent.mkdir(parents=True, exist_ok=True)
            path.unlink(missing_ok=True)
        if comparison.same_run(f"orvane-dump --out {one}", "orvane-dump",
                               lambda side: ["--out", str(out[side]), "--", str(one)]):
            comparison.same_folders(f"orvane-dump --out {one}", out["old"].parent, out["new"].parent)


def compare_folder_modes(comparison, folder):
    for mode in (["-s"], ["-s", "-full"], ["-s", "--encoding", "utf-8", "--threads", "1"], ["-s", "-w*.ti.dcm"]):
        outputs = {side: comparison.work / side / "batch" for side in ("old", "new")}
        for path in outputs.values():
            shutil.rmtree(path, ignore_errors=True)
        comparison.same_run(f"orvane-dump -f {' '.join(mode)}", "orvane-dump",
                            lambda side: ["-f", str(folder), "-o", str(outputs[side])] + mode)
        comparison.same_folders(f"orvane-dump -f {' '.join(mode)} (header files)", outputs["old"], outputs["new"])
    extract = []
    for tag in EXTRACT_TAGS:
        extract += ["--extract", tag]
    for mode in ([], ["--only-if-different", "CT"], ["--full", "--encoding", "utf-8"]):
        comparison.same_run(f"orvane-dump --extract {' '.join(mode)}", "orvane-dump",
                            lambda side: extract + mode + ["--out", "-", str(folder)])
    comparison.same_run("orvane-dump --csv -f -s", "orvane-dump",
                        lambda side: ["--csv", CSV_COLUMNS, "-f", str(folder), "-s", "--threads", "2"])


def compare_anonymiser(comparison, folder):
    runs = [("--keep-uids", ["--keep-uids"]), ("--keep-private --keep-curves --patient-id X",
                                               ["--keep-uids", "--keep-private", "--keep-curves", "--patient-id",
                                                "X"])]
    for what, options in runs:
        outputs = {side: comparison.work / side / "anonymised" for side in ("old", "new")}
        for path in outputs.values():
            shutil.rmtree(path, ignore_errors=True)
        comparison.same_run(f"orvane-anonymize {what}", "orvane-anonymize",
                            lambda side: options + ["-o", str(outputs[side]), str(folder)])
        comparison.same_folders(f"orvane-anonymize {what} (copies)", outputs["old"], outputs["new"])
    # UIDs replaced through a store: the old build fills a store first; both builds then start from a copy
    # of it, so every replacement comes from the store and the copies must match byte for byte.
    seed = comparison.work / "seed-store.ini"
    seed.unlink(missing_ok=True)
    subprocess.run([str(comparison.old / "orvane-anonymize"), "--store", str(seed), "-o",
                    str(comparison.work / "seed-output"), str(folder)], capture_output=True, env=comparison.environment)
    stores, outputs = {}, {}
    for side in ("old", "new"):
        stores[side] = comparison.work / side / "store.ini"
        outputs[side] = comparison.work / side / "replaced"
        shutil.rmtree(outputs[side], ignore_errors=True)
        if seed.exists():
            shutil.copyfile(seed, stores[side])
    comparison.same_run("orvane-anonymize --store", "orvane-anonymize",
                        lambda side: ["--store", str(stores[side]), "-o", str(outputs[side]), str(folder)])
    comparison.same_folders("orvane-anonymize --store (copies)", outputs["old"], outputs["new"])
    if stores["old"].exists() and stores["new"].exists() and not filecmp.cmp(stores["old"], stores["new"], False):
        comparison.report("orvane-anonymize --store", "the stores differ")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--old", required=True, type=Path, help="folder holding the old orvane-dump and orvane-anonymize")
    parser.add_argument("--new", required=True, type=Path, help="folder holding the new ones")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    arguments = parser.parse_args()
    for side in (arguments.old, arguments.new):
        for program in ("orvane-dump", "orvane-anonymize"):
            if not os.access(side / program, os.X_OK):
                parser.error(f"{side / program} is not a program")

    work = Path(tempfile.mkdtemp(prefix="compare-dumps-"))
    environment = dict(os.environ, HOME=str(work / "home"), LC_ALL="C.UTF-8")
    (work / "home").mkdir()
    folder = work / "files"
    (folder / "twins").mkdir(parents=True)
    (folder / "damaged").mkdir()
    samples = sample_files()
    for index, source in enumerate(samples):
        target = folder / "samples" / f"{index:03d}-{source.name}"
        target.parent.mkdir(exist_ok=True)
        shutil.copyfile(source, target)
    copies = sorted((folder / "samples").iterdir())
    twins = make_twins(copies, folder / "twins")
    damaged = damaged_copies(copies, folder / "damaged")
    files = copies + twins + damaged
    print(f"{len(copies)} samples, {len(twins)} DCMTK twins, {len(damaged)} damaged copies", flush=True)

    comparison = Comparison(arguments.old.resolve(), arguments.new.resolve(), work, environment)
    compare_file_modes(comparison, files)
    compare_out_files(comparison, copies[:60] + damaged[:60])
    compare_folder_modes(comparison, folder)
    compare_anonymiser(comparison, folder)
    print(f"{comparison.runs} runs of each build compared, {comparison.differences} differences", flush=True)
    if arguments.keep:
        print(f"work folder: {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if comparison.differences else 0


if __name__ == "__main__":
    sys.exit(main())
