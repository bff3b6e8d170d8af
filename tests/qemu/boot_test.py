#!/usr/bin/env python3
"""QEMU boots of the boot image and of the test kernel: the runner.

Each case boots QEMU once with the serial port in a file, a time-out and
isa-debug-exit, then checks what came out: the decompressor's messages and
the test kernel's report ("REPORT key=value" lines, see
arch/x86/kernel/test/boot_report.cpp), or, for a boot that must stop, that the
machine sits halted where it should, without output.

The cases stand in one file per road, road_*.py beside this one, each with
its table CASES (made with boot_checks.case) and its checks; this runner finds
them by that name. media.py and ovmf.py build what the cases boot.

  boot_test.py --list image|kernel          cases that boot the image / the bare kernel
  boot_test.py --prepare --build-dir DIR      build the test image, the ISOs, disks and ESPs
  boot_test.py --case NAME --build-dir DIR    run one case
"""
import argparse
import glob
import importlib
import os
import re
import subprocess
import sys
import time

import ovmf
from boot_checks import DECOMPRESSOR_OUTPUT, EARLY_CONSOLE, case, screen_lines  # noqa: F401
from media import OVMF_CMDLINES, SOURCE_DIR, Paths, image_symbols, make_image, prepare  # noqa: F401

HERE = os.path.dirname(os.path.abspath(__file__))
DEBUG_EXIT_CODE = 33          # (0x10 << 1) | 1, written by the test kernel


def road_cases():
    """The cases of every road_*.py, in the order of the files and their
    tables; a name may stand in one road only."""
    cases = {}
    for path in sorted(glob.glob(os.path.join(HERE, "road_*.py"))):
        road = importlib.import_module(os.path.basename(path)[:-len(".py")])
        for name, c in road.CASES.items():
            if name in cases:
                sys.exit("case %s in two roads (%s)" % (name, path))
            cases[name] = c
    return cases


class Run:
    def __init__(self, serial, exit_code, timed_out, registers, image_size):
        self.serial = serial
        self.exit_code = exit_code
        self.timed_out = timed_out
        self.registers = registers
        self.image_size = image_size
        self.report = parse_report(serial)
        # One dump of the registers per sample.
        self.rips = [int(v, 16) for v in re.findall(r"[RE]IP=([0-9a-f]+)", registers)]
        self.rip = self.rips[0] if self.rips else -1
        self.halted = bool(self.rips) and registers.count("HLT=1") == len(self.rips)
        m = re.search(r"^CS =[0-9a-f]+ ([0-9a-f]+)", registers, re.M)
        self.linear_ip = self.rip + (int(m.group(1), 16) if m else 0)
        m = re.search(r"HIGHLOAD image_base=(0x[0-9a-f]+)", serial)
        self.high_load_base = int(m.group(1), 16) if m else -1
        m = re.search(r"HIGHLOAD handover record=(0x[0-9a-f]+)\s+HIGHLOAD handover image=(0x[0-9a-f]+)",
                      serial)
        self.gate64 = {k: int(v, 16) for k, v in re.findall(r"GATE64 (\w+)=(0x[0-9a-f]+)", serial)}
        self.handover_record, self.handover_image = (
            (int(m.group(1), 16), int(m.group(2), 16)) if m else (-1, -1))

    def decompressor_output_ok(self):
        """The messages, exactly, right before the report."""
        at = self.serial.find("REPORT begin=1")
        return at >= 0 and self.serial[:at].endswith(DECOMPRESSOR_OUTPUT)


def parse_report(serial):
    report = {}
    for line in serial.splitlines():
        line = line.rstrip("\r")
        if not line.startswith("REPORT "):
            continue
        key, _, value = line[len("REPORT "):].partition("=")
        if key == "cmdline":
            report[key] = unescape(value)
        elif key.startswith(("bp.e820.", "efi.desc.", "gate.row.", "setup_data.")) or key == "bp.edid_info":
            report[key] = value
        else:
            report[key] = int(value, 0)
    return report


def unescape(quoted):
    text = quoted[1:-1]
    out, i = [], 0
    while i < len(text):
        if text[i] == "\\" and text[i + 1] == "x":
            out.append(chr(int(text[i + 2:i + 4], 16)))
            i += 4
        elif text[i] == "\\":
            out.append(text[i + 1])
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


# The loaders that start from a medium: the medium (a Paths attribute), and
# how it is attached unless the case says otherwise.
MEDIA = {"grub": ("iso", "cdrom"), "grub16": ("iso_grub16", "cdrom"),
         "isolinux": ("iso_isolinux", "cdrom"), "syslinux": ("disk_syslinux", "disk")}


def medium_of(c, paths):
    attr, attach = MEDIA[c["boot"]]
    return getattr(paths, attr), c["medium"] or attach


def qemu_command(c, paths, serial_log, accel="tcg"):
    cmd = ["qemu-system-x86_64", "-machine", "%s,accel=%s" % (c["machine"], accel),
           "-m", c["memory"], "-display", "none", "-no-reboot",
           "-serial", "file:" + serial_log, "-monitor", "stdio"]
    if not c["screen"]:
        cmd += ["-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
    if c["cpu"]:
        cmd += ["-cpu", c["cpu"]]
    if c["boot"] in MEDIA:
        medium, attach = medium_of(c, paths)
        if attach == "cdrom":
            cmd += ["-cdrom", medium, "-boot", "d"]
        else:
            cmd += ["-drive", "file=%s,format=raw,if=ide,snapshot=on" % medium]
    elif c["boot"] == "qemu":
        initrd = {"test": paths.initrd, "large": paths.initrd_large}[c["initrd"]]
        cmd += ["-kernel", paths.image, "-initrd", initrd, "-append", c["kernel_cmdline"]]
    elif c["boot"] == "ovmf":
        vars_dir = serial_log[:-len(".serial")] + ".vars"
        os.makedirs(vars_dir, exist_ok=True)
        cmd += ovmf.qemu_args(c["road"], paths.work, paths.image, vars_dir,
                              OVMF_CMDLINES[c["road"]], c["flash"])
    else:
        module = {"image": paths.image, "kernel": paths.kernel,
                  "kernel_pad2m": paths.kernel_pad2m}[c["module"]]
        append = c["append"]
        if "{" in append:
            append = append.format(**image_symbols(paths.decompressor_elf))
        if "--" not in append.split():
            append += " -- " + c["kernel_cmdline"]
        cmd += ["-kernel", paths.loader, "-initrd", module, "-append", append]
    return cmd


def read_serial(serial_log):
    if not os.path.exists(serial_log):
        return ""
    with open(serial_log, "rb") as f:
        return f.read().decode("latin-1")


def type_keys(proc, serial_log, steps, deadline):
    """Each step's keys through the monitor, once the serial port shows its text."""
    seen = 0
    for text, keys in steps:
        while proc.poll() is None and time.monotonic() < deadline:
            at = read_serial(serial_log).find(text, seen)
            if at >= 0:
                seen = at + len(text)
                break
            time.sleep(0.1)
        else:
            return
        for key in keys:
            proc.stdin.write("sendkey %s\n" % key)
            proc.stdin.flush()
            time.sleep(0.1)


def boot(cmd, serial_log, timeout, screen_file=None, screen_bytes=4000, keys=(),
         halt_after=None, samples=1):
    """Runs QEMU; at the time-out asks its monitor for the registers
    (`samples` times, half a second apart) and quits. With `screen_file`, the
    boot ends once the report is complete: the monitor saves the first
    `screen_bytes` of the text screen there first. `keys` are typed as the
    boot goes (type_keys). With `halt_after` (text, seconds) the time-out
    comes that long after the serial port shows the text."""
    if os.path.exists(serial_log):
        os.remove(serial_log)
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    timed_out, registers = False, ""
    try:
        type_keys(proc, serial_log, keys, time.monotonic() + timeout)
        if screen_file:
            deadline = time.monotonic() + timeout
            while "REPORT end=1" not in read_serial(serial_log) and time.monotonic() < deadline:
                if proc.poll() is not None:
                    break
                time.sleep(0.2)
            raise subprocess.TimeoutExpired(cmd, timeout)
        if halt_after:
            text, seconds = halt_after
            deadline = time.monotonic() + timeout
            while text not in read_serial(serial_log) and time.monotonic() < deadline:
                if proc.poll() is not None:
                    break
                time.sleep(0.2)
            if text in read_serial(serial_log):
                proc.wait(timeout=seconds)
            else:
                proc.wait(timeout=max(0.0, deadline - time.monotonic()))
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        timed_out = True
        for _ in range(samples - 1):
            proc.stdin.write("info registers\n")
            proc.stdin.flush()
            time.sleep(0.5)
        monitor = "info registers\n"
        if screen_file:
            monitor += "pmemsave 0xb8000 %d \"%s\"\n" % (screen_bytes, screen_file)
        try:
            registers, _ = proc.communicate(monitor + "quit\n", timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
    return read_serial(serial_log), proc.returncode, timed_out, registers


def needs_image(c):
    return c["boot"] != "loader" or c["module"] == "image"


def run_case(name, c, paths):
    if needs_image(c):
        if c["boot"] in MEDIA:
            needed = medium_of(c, paths)[0]
        elif c["boot"] == "ovmf":
            needed = ovmf.needed_file(paths.work, c["road"])
        else:
            needed = {"test": paths.image, "large": paths.initrd_large}[c["initrd"]]
        if not os.path.exists(needed):
            print("FAIL: %s missing (the qemu_images set-up failed?)" % needed)
            return 1
    os.makedirs(paths.logs, exist_ok=True)
    serial_log = os.path.join(paths.logs, name + ".serial")
    cmd = qemu_command(c, paths, serial_log)
    print("$ " + " ".join("'%s'" % a if " " in a else a for a in cmd))
    started = time.monotonic()
    screen_file = os.path.join(paths.logs, name + ".screen") if c["screen"] else None
    if screen_file and os.path.exists(screen_file):
        os.remove(screen_file)
    serial, code, timed_out, registers = boot(cmd, serial_log, c["timeout"], screen_file,
                                              c["screen_rows"] * 160, c["keys"], c["halt_after"],
                                              c["samples"])
    image_size = os.path.getsize(paths.image) if os.path.exists(paths.image) else 0
    run = Run(serial, code, timed_out, registers, image_size)
    if screen_file:
        run.screen = open(screen_file, "rb").read() if os.path.exists(screen_file) else b""
        print("--- text screen ---\n%s\n---" % "\n".join(screen_lines(run.screen)))
    print("--- serial (%.1f s) ---\n%s\n---" % (time.monotonic() - started, serial))

    results = []
    if c["expect"] == "report" and c["screen"]:
        results.append(("text screen saved", len(run.screen) == c["screen_rows"] * 160))
    elif c["expect"] == "report":
        results.append(("QEMU ended through isa-debug-exit",
                        not timed_out and code == DEBUG_EXIT_CODE))
        results.append(("complete report", "begin" in run.report and "end" in run.report))
    else:
        results.append(("still running at the time-out (no reset)", timed_out))
        results.append(("halted", run.halted))
        if c["samples"] > 1:
            results.append(("halted at one instruction in all %d samples" % c["samples"],
                            len(run.rips) == c["samples"] and len(set(run.rips)) == 1))
        results.append(("no report", "REPORT" not in serial))
        if c["boot"] == "loader":
            results.append(("the loader ran", "LOADER road=" in serial))
    if all(ok for _, ok in results):
        for check in c["checks"]:
            try:
                results += check(run)
            except KeyError as missing:
                results.append(("report has %s" % missing, False))
    failed = [label for label, ok in results if not ok]
    for label, ok in results:
        print("%s %s" % ("ok  " if ok else "FAIL", label))
    if c["expect"] != "report":
        print("registers at the time-out:\n" + registers)
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--list", choices=("image", "kernel"))
    parser.add_argument("--prepare", action="store_true")
    parser.add_argument("--case")
    parser.add_argument("--build-dir", default=os.path.join(SOURCE_DIR, "build", "default"))
    args = parser.parse_args()
    cases = road_cases()
    if args.list:
        print(";".join(name for name, c in cases.items()
                       if needs_image(c) == (args.list == "image")))
        return 0
    paths = Paths(args.build_dir)
    if args.prepare:
        return prepare(paths)
    if args.case not in cases:
        parser.error("unknown case %r" % args.case)
    return run_case(args.case, cases[args.case], paths)


if __name__ == "__main__":
    sys.exit(main())
