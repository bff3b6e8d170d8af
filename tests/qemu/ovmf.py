"""UEFI boots for road_uefi.py: OVMF with a fresh variable store per boot, and
the EFI system partitions (FAT images made with mtools) its cases boot from.

Every ESP holds the image as \\ovren.efi and two "initrd=" files, one in a
subdirectory; what else it holds decides the road:
  shell    startup.nsh, which OVMF's built-in shell runs (no boot loader on
           the ESP, so the boot manager ends in the shell);
  grub     GRUB as \\EFI\\BOOT\\BOOTX64.EFI with its `linux` and `initrd`;
  grubefi  the same with `linuxefi` and `initrdefi`;
  high     startup.nsh starting our EFI test application \\high_load.efi
           (tests/qemu/efi_app), which has the firmware load the image above
           4 GiB and starts it with the application's own load options;
  handover the same application as a boot loader entering the 64-bit
           handover entry with a record and command line above 4 GiB;
  probe    the same application calling the image's efi_call_gate64 with a
           stand-in firmware function before it starts the image;
  large    startup.nsh starting the image with one "initrd=" file of over
           30 MiB (\\large.img), read in many pieces;
  grub32   GRUB for IA-32 UEFI as \\EFI\\BOOT\\BOOTIA32.EFI with `linuxefi` and
           `initrdefi` (for OVMF for IA-32: the 32-bit handover entry);
  watchdog startup.nsh starting our EFI test application, which arms a
           watchdog of WATCHDOG_SECONDS and starts the image with an
           "initrd=" file the ESP lacks: the stub fails and must stay halted.
The "kernel" road needs no ESP: QEMU's -kernel hands the image to OVMF.
"""
import functools
import os
import random
import shutil
import subprocess
import tempfile

# The firmware's code and the template of its variable store, for each flash
# size Debian's ovmf ships: 2 MiB, and 4 MiB (the size its firmware
# descriptors for QEMU name, so what a libvirt machine gets).
# "ia32" is Debian's ovmf-ia32: IA-32 firmware on a 4 MiB flash, built for
# secure boot, so it needs a q35 machine with SMM ("q35,smm=on") and the
# flash in secure mode. It runs its boot services with paging on.
OVMF_FLASH = {"2M": ("/usr/share/OVMF/OVMF_CODE.fd", "/usr/share/OVMF/OVMF_VARS.fd"),
              "4M": ("/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd"),
              "ia32": ("/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd",
                       "/usr/share/OVMF/OVMF32_VARS_4M.fd")}
IA32_MACHINE = "q35,smm=on"
IMAGE_NAME = "ovren.efi"
INITRD_A = ("initrd-a.img", 300000)
INITRD_B = ("sub/initrd-b.img", 123457)
# Past 30 MiB, and no multiple of a sector, a page or the stub's read piece.
LARGE_INITRD = ("large.img", (30 << 20) + 0x2345)
GRUB_MODULES = "fat part_msdos part_gpt linux linuxefi search search_fs_file normal configfile"
MISSING_INITRD = "missing.img"
WATCHDOG_SECONDS = 5


def initrd_bytes(name, size):
    """Fixed pseudo-random contents, the same on every run."""
    return random.Random(name).randbytes(size)


def initrd_files():
    return [(name, initrd_bytes(name, size)) for name, size in (INITRD_A, INITRD_B)]


def both_initrds():
    """The two files back to back, as the kernel must find them."""
    return b"".join(data for _, data in initrd_files())


@functools.lru_cache(maxsize=None)
def large_initrd():
    return initrd_bytes(*LARGE_INITRD)


def esp_path(work, road):
    return os.path.join(work, "esp-%s.img" % road)


def needed_file(work, road):
    """What prepare() made for `road`."""
    if road == "kernel":
        return os.path.join(work, "initrd-ab.img")
    return esp_path(work, road)


HIGH_LOAD_NAME = "high_load.efi"


def shell_command(cmdline, program=IMAGE_NAME):
    return "\\%s %s initrd=\\%s initrd=\\%s" % (
        program, cmdline, INITRD_A[0].replace("/", "\\"), INITRD_B[0].replace("/", "\\"))


def grub_cfg(cmdline, efi_commands):
    linux, initrd = ("linuxefi", "initrdefi") if efi_commands else ("linux", "initrd")
    return ("set timeout=0\nset default=0\n"
            "menuentry \"Ovren\" {\n"
            "  search --no-floppy --file --set=root /%s\n"
            "  %s /%s %s\n"
            "  %s /%s /%s\n"
            "  boot\n}\n" % (IMAGE_NAME, linux, IMAGE_NAME, cmdline, initrd, INITRD_A[0], INITRD_B[0]))


def make_esp(path, image, extra):
    """A FAT image holding the image, the two files and `extra` (ESP name ->
    bytes)."""
    with tempfile.TemporaryDirectory() as tmp:
        files = [(IMAGE_NAME, open(image, "rb").read())] + initrd_files() + list(extra.items())
        part = path + ".part"
        with open(part, "wb") as f:
            f.truncate(max(40 << 20, sum(len(data) for _, data in files) + (8 << 20)))
        subprocess.run(["mformat", "-i", part, "-F", "::"], check=True, stdout=subprocess.DEVNULL)
        made = set()
        for name, data in files:
            parts = name.split("/")[:-1]
            for i in range(1, len(parts) + 1):
                d = "/".join(parts[:i])
                if d not in made:
                    subprocess.run(["mmd", "-i", part, "::/" + d], check=True)
                    made.add(d)
            local = os.path.join(tmp, "file")
            with open(local, "wb") as f:
                f.write(data)
            subprocess.run(["mcopy", "-i", part, local, "::/" + name], check=True)
        os.replace(part, path)


def grub_efi_binary(cfg, target="x86_64-efi"):
    with tempfile.TemporaryDirectory() as tmp:
        cfg_file = os.path.join(tmp, "grub.cfg")
        out = os.path.join(tmp, "grub.efi")
        with open(cfg_file, "w") as f:
            f.write(cfg)
        subprocess.run(["grub-mkstandalone", "-O", target, "-o", out,
                        "--modules=" + GRUB_MODULES, "boot/grub/grub.cfg=" + cfg_file],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        return open(out, "rb").read()


def startup_nsh(command):
    return ("fs0:\r\n%s\r\n" % command).encode()


def probe_command(gate64_file_offset, cmdline):
    return "\\%s probe 0x%x %s" % (HIGH_LOAD_NAME, gate64_file_offset, cmdline)


def watchdog_command(cmdline):
    return "\\%s watchdog 0x%x %s initrd=\\%s" % (HIGH_LOAD_NAME, WATCHDOG_SECONDS, cmdline,
                                                  MISSING_INITRD)


def prepare(work, image, high_load, gate64_file_offset, cmdlines):
    """The ESP of every road; `cmdlines` maps a road to its command line."""
    make_esp(esp_path(work, "shell"), image,
             {"startup.nsh": startup_nsh(shell_command(cmdlines["shell"]))})
    make_esp(esp_path(work, "high"), image,
             {"startup.nsh": startup_nsh(shell_command(cmdlines["high"], HIGH_LOAD_NAME)),
              HIGH_LOAD_NAME: open(high_load, "rb").read()})
    make_esp(esp_path(work, "probe"), image,
             {"startup.nsh": startup_nsh(probe_command(gate64_file_offset, cmdlines["probe"])),
              HIGH_LOAD_NAME: open(high_load, "rb").read()})
    make_esp(esp_path(work, "handover"), image,
             {"startup.nsh": startup_nsh("\\%s handover %s" % (HIGH_LOAD_NAME, cmdlines["handover"])),
              HIGH_LOAD_NAME: open(high_load, "rb").read()})
    make_esp(esp_path(work, "large"), image,
             {"startup.nsh": startup_nsh("\\%s %s initrd=\\%s" % (IMAGE_NAME, cmdlines["large"],
                                                                  LARGE_INITRD[0])),
              LARGE_INITRD[0]: large_initrd()})
    make_esp(esp_path(work, "watchdog"), image,
             {"startup.nsh": startup_nsh(watchdog_command(cmdlines["watchdog"])),
              HIGH_LOAD_NAME: open(high_load, "rb").read()})
    for road, efi_commands in (("grub", False), ("grubefi", True)):
        boot = grub_efi_binary(grub_cfg(cmdlines[road], efi_commands))
        make_esp(esp_path(work, road), image, {"EFI/BOOT/BOOTX64.EFI": boot})
    boot = grub_efi_binary(grub_cfg(cmdlines["grub32"], True), "i386-efi")
    make_esp(esp_path(work, "grub32"), image, {"EFI/BOOT/BOOTIA32.EFI": boot})
    kernel_initrd = os.path.join(work, "initrd-ab.img")
    with open(kernel_initrd, "wb") as f:
        f.write(both_initrds())


def qemu_args(road, work, image, vars_dir, cmdline, flash="2M"):
    """Firmware (of the `flash` size, or IA-32), disks and (on the kernel
    road) -kernel for one boot. The variable store is a fresh copy in vars_dir; the ESP is
    opened read-only (snapshot), so boots can share it. No network: OVMF
    would try PXE first. The same options serve the pc and q35 machines."""
    code, vars_template = OVMF_FLASH[flash]
    vars_copy = os.path.join(vars_dir, "OVMF_VARS.fd")
    shutil.copy(vars_template, vars_copy)
    args = ["-nic", "none",
            "-drive", "if=pflash,format=raw,readonly=on,file=" + code,
            "-drive", "if=pflash,format=raw,file=" + vars_copy]
    if flash == "ia32":
        args += ["-global", "driver=cfi.pflash01,property=secure,value=on"]
    if road == "kernel":
        args += ["-kernel", image, "-initrd", needed_file(work, road),
                 "-append", cmdline]
    else:
        args += ["-drive", "file=%s,format=raw,if=virtio,snapshot=on" % esp_path(work, road)]
    return args
