#!/usr/bin/env python3
"""The image's first sector booted by a PC BIOS as a floppy's boot sector.

SeaBIOS in QEMU runs it with its serial console on COM1 (fw_cfg
"etc/sercon-port"), which carries the INT 10h teletype output and takes the
keys INT 16h reads. The sector must print its two lines, wait for a key and,
on a key, start the BIOS boot sequence again (INT 19h), which boots the same
sector once more: the two lines appear a second time only after the key.
Usage: first_sector_boot.py IMAGE
"""
import os
import select
import subprocess
import sys
import tempfile
import time

NOTICE = b"Use a boot loader.\r\n\nRemove disk and press any key to reboot...\r\n"


def read_until(proc, out, count, seconds):
    """Reads QEMU's serial output into `out` until NOTICE occurs `count` times."""
    end = time.monotonic() + seconds
    while out.count(NOTICE) < count and time.monotonic() < end:
        ready, _, _ = select.select([proc.stdout], [], [], 0.2)
        if ready:
            chunk = os.read(proc.stdout.fileno(), 4096)
            if not chunk:
                break
            out += chunk
    return out.count(NOTICE) >= count


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    image = sys.argv[1]
    with tempfile.TemporaryDirectory() as scratch:
        port = os.path.join(scratch, "sercon-port")
        with open(port, "wb") as f:
            f.write((0x3F8).to_bytes(2, "little"))
        cmd = ["qemu-system-x86_64", "-machine", "pc,accel=tcg", "-nodefaults", "-display", "none",
               "-vga", "std", "-serial", "stdio", "-no-reboot",
               "-drive", "file=%s,format=raw,if=floppy,snapshot=on,readonly=off" % image,
               "-boot", "a", "-fw_cfg", "name=etc/sercon-port,file=%s" % port]
        proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        out = bytearray()
        failures = []
        try:
            if not read_until(proc, out, 1, 60):
                failures.append("the notice was not printed")
            else:
                # Waiting for a key: nothing more comes without one.
                if read_until(proc, out, 2, 2):
                    failures.append("the boot restarted without a key")
                proc.stdin.write(b"x")
                proc.stdin.flush()
                if not read_until(proc, out, 2, 60):
                    failures.append("a key did not restart the boot")
        finally:
            proc.kill()
            proc.wait()
    for failure in failures:
        print("FAIL:", failure)
    if failures:
        print("serial output:", bytes(out))
        return 1
    print("ok: the notice, a wait for a key, and the boot restarted")
    return 0


if __name__ == "__main__":
    sys.exit(main())
