#!/usr/bin/env python3
"""QEMU boots of the boot image and of the test kernel: the runner.

Each case boots QEMU once with the serial port in a file, QEMU's machine
protocol (QMP) on its standard input and output, and isa-debug-exit, then
checks what came out: the decompressor's messages and the test kernel's
report ("REPORT key=value" lines, see arch/x86/kernel/test/boot_report.cpp),
or, for a boot that must stop, that the machine sits halted where it should,
without output.

A boot ends as soon as its outcome is known: the kernel's exit through
isa-debug-exit, the complete report (for a case that reads the screen after
it), or the halt, judged from several looks at the stopped processor (an
interrupt that wakes it from HLT cannot make it seem to run on). The case's
time-out only bounds a boot that goes wrong, so it is generous: the machine
may be busy with other work.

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
import json
import os
import queue
import re
import subprocess
import sys
import threading
import time

import ovmf
from boot_checks import DECOMPRESSOR_OUTPUT, EARLY_CONSOLE, case, screen_lines  # noqa: F401
from media import (OVMF_CMDLINES, SOURCE_DIR, Paths, image_init_size, image_symbols,  # noqa: F401
                   make_image, prepare)

HERE = os.path.dirname(os.path.abspath(__file__))
DEBUG_EXIT_CODE = 33          # (0x10 << 1) | 1, written by the test kernel
POLL_SECONDS = 0.1            # how often the serial output is read
LOOK_SECONDS = 0.2            # how often a boot that must halt is looked at
HALT_LOOKS = 3                # looks in a row in the halt loop that judge it halted
MONITOR_SECONDS = 60          # for QEMU's answer to one command, and its end after "quit"
PROBE_SECONDS = 1             # how often a probe key is typed (Typist)
BIOS_FILES = {"qboot": "/usr/share/qemu/qboot.rom"}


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
    def __init__(self, serial, exit_code, timed_out, registers, image_size, code=b""):
        self.serial = serial
        self.exit_code = exit_code
        self.timed_out = timed_out
        self.registers = registers
        self.image_size = image_size
        self.init_size = 0            # the image header's (run_case)
        self.report = parse_report(serial)
        self.rip, self.linear_ip = instruction_pointer(registers)
        # In the halt loop: halted, or woken by an interrupt and back at the
        # HLT or right after it (`code` holds the bytes at linear_ip - 1 and
        # linear_ip).
        self.in_halt_loop = "HLT=1" in registers or HLT_OPCODE in code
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


HLT_OPCODE = 0xF4


def instruction_pointer(registers):
    """From `info registers`: the instruction pointer (-1 when missing) and
    its linear address (CS's base added)."""
    m = re.search(r"[RE]IP=([0-9a-f]+)", registers)
    rip = int(m.group(1), 16) if m else -1
    m = re.search(r"^CS =[0-9a-f]+ ([0-9a-f]+)", registers, re.M)
    return rip, rip + (int(m.group(1), 16) if m else 0)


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
    if c["initrd"] == "clash":
        attr += "_clash"
    return getattr(paths, attr), c["medium"] or attach


def module_of(c, paths):
    """The file of the case's module: the boot image (around the test kernel
    or one of its spare-PHDRS builds) or, for the loader, a bare kernel."""
    return {"image": paths.image, "kernel": paths.kernel,
            "kernel_pad2m": paths.kernel_pad2m,
            "image_spare_bfd": paths.image_spare["bfd"],
            "image_spare_gold": paths.image_spare["gold"]}[c["module"]]


def image_of(c, paths):
    """The boot image the case boots (the test image for bare kernels)."""
    return module_of(c, paths) if c["module"].startswith("image") else paths.image


def initrd_of(c, paths):
    """The initrd file that "qemu" hands over."""
    return {"test": paths.initrd, "large": paths.initrd_large,
            "clash": paths.initrd_clash}[c["initrd"]]


def qemu_command(c, paths, serial_log, accel="tcg"):
    cmd = ["qemu-system-x86_64", "-machine", "%s,accel=%s" % (c["machine"], accel),
           "-m", c["memory"], "-display", "none", "-no-reboot",
           "-serial", "file:" + serial_log, "-monitor", "none", "-qmp", "stdio"]
    if not c["screen"]:
        cmd += ["-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
    if c["cpu"]:
        cmd += ["-cpu", c["cpu"]]
    if c["bios"]:
        cmd += ["-bios", BIOS_FILES[c["bios"]]]
    if c["boot"] in MEDIA:
        medium, attach = medium_of(c, paths)
        if attach == "cdrom":
            cmd += ["-cdrom", medium, "-boot", "d"]
        else:
            cmd += ["-drive", "file=%s,format=raw,if=ide,snapshot=on" % medium]
    elif c["boot"] == "qemu":
        cmd += ["-kernel", image_of(c, paths), "-initrd", initrd_of(c, paths),
                "-append", c["kernel_cmdline"]]
    elif c["boot"] == "ovmf":
        vars_dir = serial_log[:-len(".serial")] + ".vars"
        os.makedirs(vars_dir, exist_ok=True)
        cmd += ovmf.qemu_args(c["road"], paths.work, paths.image, vars_dir,
                              OVMF_CMDLINES[c["road"]], c["flash"])
    else:
        module = module_of(c, paths)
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


class Monitor:
    """QEMU's machine protocol on its standard input and output: one command
    at a time, its answer awaited (an answer too late for its command is
    dropped by its id). Lines that are no answer (QEMU's own messages) are
    kept in `messages`; events are dropped."""

    def __init__(self, proc):
        self.proc = proc
        self.answers = queue.Queue()
        self.messages = []
        self.sent = 0
        threading.Thread(target=self._read, daemon=True).start()
        self.ready = self._answer(None) is not None and self.command("qmp_capabilities") is not None

    def _read(self):
        for line in self.proc.stdout:
            try:
                message = json.loads(line)
            except ValueError:
                self.messages.append(line)
                continue
            if isinstance(message, dict) and "event" not in message:
                self.answers.put(message)
        self.answers.put(None)

    def _answer(self, wanted):
        """The answer of id `wanted` (None: the greeting), None once QEMU has
        ended or after MONITOR_SECONDS."""
        end = time.monotonic() + MONITOR_SECONDS
        while True:
            try:
                answer = self.answers.get(timeout=max(0, end - time.monotonic()))
            except queue.Empty:
                return None
            if answer is None:
                self.answers.put(None)
                return None
            if answer.get("id") == wanted:
                return answer

    def command(self, name, **arguments):
        """The command's "return" value ({} for most), None once QEMU has ended."""
        self.sent += 1
        message = {"execute": name, "id": self.sent}
        if arguments:
            message["arguments"] = arguments
        try:
            self.proc.stdin.write(json.dumps(message) + "\n")
            self.proc.stdin.flush()
        except (BrokenPipeError, OSError, ValueError):
            return None
        answer = self._answer(self.sent)
        if answer is None:
            return None
        if "error" in answer:
            self.messages.append("%s: %s\n" % (name, answer["error"].get("desc", answer)))
            return None
        return answer.get("return", {})

    def hmp(self, line):
        """A command of QEMU's human monitor, and its output."""
        return self.command("human-monitor-command", **{"command-line": line}) or ""


def look(monitor, image_size, serial=""):
    """The processor, stopped for the look: its registers and the bytes
    before and at its instruction pointer, as a Run with the serial output
    so far."""
    monitor.command("stop")
    registers = monitor.hmp("info registers")
    linear_ip = instruction_pointer(registers)[1]
    code = b""
    if linear_ip > 0:
        dump = monitor.hmp("x /2xb %#x" % (linear_ip - 1))
        code = bytes(int(v, 16) for v in re.findall(r"0x([0-9a-f]{2})\b", dump.partition(":")[2]))
    monitor.command("cont")
    return Run(serial, None, False, registers, image_size, code)


class Typist:
    """Types each step's keys through the monitor once the serial port shows
    the step's text (after what the step before waited for). A step of
    (text, keys, (probe, echo)) first types the probe key, every
    PROBE_SECONDS, until its echo follows the text: only then is the guest
    surely reading keys (one that empties the keyboard after its prompt
    would lose keys typed in between)."""

    def __init__(self, steps):
        self.steps = list(steps)
        self.seen = 0
        self.probed = None

    def poll(self, serial, monitor):
        if not self.steps:
            return
        text, keys = self.steps[0][:2]
        probe = self.steps[0][2] if len(self.steps[0]) > 2 else None
        at = serial.find(text, self.seen)
        if at < 0:
            return
        after = at + len(text)
        if probe:
            key, echo = probe
            if serial.find(echo, after) < 0:
                if self.probed is None or time.monotonic() - self.probed >= PROBE_SECONDS:
                    monitor.hmp("sendkey " + key)
                    self.probed = time.monotonic()
                return
            after = serial.find(echo, after) + len(echo)
        for key in keys:
            monitor.hmp("sendkey " + key)
        self.steps.pop(0)
        self.seen, self.probed = after, None


class Boot:
    """The outcome of one boot: the serial output, QEMU's exit status (None
    when the harness quit it), whether the time-out ended it, whether it was
    judged halted, and the last look at the processor (for a halt, the look
    that judged it)."""

    def __init__(self, serial, exit_code, timed_out, halted, last_look, messages):
        self.serial = serial
        self.exit_code = exit_code
        self.timed_out = timed_out
        self.halted = halted
        self.last_look = last_look
        self.messages = messages


def run_qemu(cmd, serial_log, timeout, screen_file=None, screen_bytes=4000, keys=(),
             halt_at=None, image_size=0, halt_after=None):
    """Runs QEMU until it ends, or until the outcome is known: with
    `screen_file`, once the report is complete; with `halt_at` (a test on a
    look), once HALT_LOOKS looks in a row find the processor in its halt loop
    where halt_at says. Then the processor is stopped, the first
    `screen_bytes` of the text screen saved to `screen_file`, and QEMU quit.
    `timeout` bounds it all. `keys` are typed as the boot goes (Typist).
    With `halt_after` (text, seconds), the looks begin only that long after
    the serial port shows the text."""
    if os.path.exists(serial_log):
        os.remove(serial_log)
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    monitor = Monitor(proc)
    typist = Typist(keys)
    deadline = time.monotonic() + timeout
    timed_out, last_look, in_loop, next_look = False, None, 0, 0
    # The looks begin at once, or halt_after's seconds after its text shows.
    looks_from = None if halt_after else 0.0
    while monitor.ready and proc.poll() is None:
        serial = read_serial(serial_log)
        typist.poll(serial, monitor)
        if screen_file and not halt_at and "REPORT end=1" in serial:
            break
        if looks_from is None and halt_after[0] in serial:
            looks_from = time.monotonic() + halt_after[1]
        if halt_at and looks_from is not None and time.monotonic() >= max(next_look, looks_from):
            next_look = time.monotonic() + LOOK_SECONDS
            last_look = look(monitor, image_size, serial)
            in_loop = in_loop + 1 if last_look.in_halt_loop and halt_at(last_look) else 0
            if in_loop == HALT_LOOKS:
                break
        if time.monotonic() >= deadline:
            timed_out = True
            break
        time.sleep(POLL_SECONDS)
    if proc.poll() is None:
        monitor.command("stop")
        if in_loop < HALT_LOOKS:
            last_look = Run("", None, False, monitor.hmp("info registers"), image_size)
        if screen_file:
            monitor.command("pmemsave", val=0xB8000, size=screen_bytes, filename=screen_file)
        monitor.command("quit")
        try:
            proc.wait(timeout=MONITOR_SECONDS)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        exit_code = None
    else:
        proc.wait()
        exit_code = proc.returncode
    return Boot(read_serial(serial_log), exit_code, timed_out, in_loop == HALT_LOOKS, last_look,
                "".join(monitor.messages))


def boot(cmd, serial_log, timeout):
    """One boot to QEMU's end (or the time-out): the serial output, QEMU's
    exit status, whether it timed out, and the registers then."""
    b = run_qemu(cmd, serial_log, timeout)
    return b.serial, b.exit_code, b.timed_out, b.last_look.registers if b.last_look else ""


def needs_image(c):
    return c["boot"] != "loader" or c["module"].startswith("image")


def run_case(name, c, paths):
    if needs_image(c):
        if c["boot"] in MEDIA:
            needed = medium_of(c, paths)[0]
        elif c["boot"] == "ovmf":
            needed = ovmf.needed_file(paths.work, c["road"])
        else:
            # The test initrd is made with the image; the others on their own.
            needed = image_of(c, paths) if c["initrd"] == "test" else initrd_of(c, paths)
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
    image = image_of(c, paths)
    image_size = os.path.getsize(image) if os.path.exists(image) else 0
    halt_label, halt_at = c["halted"] if c["expect"] != "report" else (None, None)
    b = run_qemu(cmd, serial_log, c["timeout"], screen_file, c["screen_rows"] * 160, c["keys"],
                 halt_at, image_size, c["halt_after"])
    registers = b.last_look.registers if b.last_look else ""
    run = Run(b.serial, b.exit_code, b.timed_out, registers, image_size)
    run.init_size = image_init_size(image)
    if screen_file:
        run.screen = open(screen_file, "rb").read() if os.path.exists(screen_file) else b""
        print("--- text screen ---\n%s\n---" % "\n".join(screen_lines(run.screen)))
    print("--- serial (%.1f s%s) ---\n%s\n---" % (time.monotonic() - started,
                                                 ", timed out" if b.timed_out else "", b.serial))
    if b.messages:
        print("--- QEMU ---\n%s---" % b.messages)

    results = []
    if c["expect"] == "report" and c["screen"]:
        results.append(("complete report, then the text screen saved",
                        "REPORT end=1" in b.serial and len(run.screen) == c["screen_rows"] * 160))
    elif c["expect"] == "report":
        results.append(("QEMU ended through isa-debug-exit", b.exit_code == DEBUG_EXIT_CODE))
        results.append(("complete report", "begin" in run.report and "end" in run.report))
    else:
        results.append(("still running (no reset)", b.exit_code is None))
        results.append(("halted: %d looks in a row in its halt loop" % HALT_LOOKS,
                        b.halted))
        results.append((halt_label, b.last_look is not None and halt_at(b.last_look)))
        results.append(("no report", "REPORT" not in b.serial))
        if c["boot"] == "loader":
            results.append(("the loader ran", "LOADER road=" in b.serial))
    if all(ok for _, ok in results):
        for check in c["checks"]:
            try:
                results += check(run)
            except KeyError as missing:
                results.append(("report has %s" % missing, False))
    failed = [label for label, ok in results if not ok]
    for label, ok in results:
        print("%s %s" % ("ok  " if ok else "FAIL", label))
    if c["expect"] != "report" or failed:
        print("registers at the %s:\n%s" % ("time-out" if b.timed_out else "end", registers))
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
