#!/usr/bin/env python3
"""Times the boot image from the 32-bit start to the kernel's entry under KVM.

Builds the padded test kernels (about 2 MiB and 20 MiB ELF files, half random
and half repetitive filler in an extra segment), wraps each in the boot image,
boots each several times through the test loader's 32-bit road (R = 0x100000)
and takes the TSC the loader read just before its jump and the TSC at the
kernel's first instruction. A measurement, not a test.

  boot_timing.py [--build-dir DIR] [--runs N] [--accel kvm|tcg]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boot_test  # noqa: E402

CALIBRATE_C = r"""
#include <stdio.h>
#include <stdint.h>
#include <time.h>
#include <x86intrin.h>
static double now(void) { struct timespec t; clock_gettime(CLOCK_MONOTONIC_RAW, &t);
                          return t.tv_sec + t.tv_nsec * 1e-9; }
int main(void) { double t0 = now(); uint64_t c0 = __rdtsc();
                 while (now() - t0 < 0.5) {}
                 uint64_t c1 = __rdtsc(); double t1 = now();
                 printf("%.0f\n", (c1 - c0) / (t1 - t0)); return 0; }
"""


def host_tsc_hz():
    """Under KVM the guest's TSC runs at the host's rate."""
    with tempfile.TemporaryDirectory() as tmp:
        exe = os.path.join(tmp, "calibrate")
        subprocess.run(["cc", "-O2", "-x", "c", "-", "-o", exe], input=CALIBRATE_C.encode(),
                       check=True)
        return float(subprocess.run([exe], capture_output=True, check=True).stdout)


def boot_once(paths, image, accel, timeout):
    c = boot_test.case(append="road=32 load=0x100000", memory="512M",
                       kernel_cmdline=boot_test.EARLY_CONSOLE)
    paths.image = image
    log = os.path.join(paths.logs, "timing.serial")
    cmd = boot_test.qemu_command(c, paths, log, accel=accel)
    if accel == "kvm":
        cmd += ["-cpu", "host"]
    serial, code, timed_out, _ = boot_test.boot(cmd, log, timeout)
    rep = boot_test.parse_report(serial)
    if code != boot_test.DEBUG_EXIT_CODE or "loader.tsc" not in rep:
        sys.exit("boot of %s failed:\n%s" % (image, serial))
    return rep["entry.tsc"] - rep["loader.tsc"]


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(boot_test.SOURCE_DIR, "build", "default"))
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--accel", default="kvm", choices=("kvm", "tcg"))
    parser.add_argument("--timeout", type=float, default=600, help="seconds for one boot")
    args = parser.parse_args()
    build = os.path.abspath(args.build_dir)
    paths = boot_test.Paths(build)
    os.makedirs(paths.logs, exist_ok=True)
    subprocess.run(["cmake", "--build", build, "--target", "ovren_test_kernel_pad2m",
                    "ovren_test_kernel_pad20m", "ovren_test_loader"], check=True,
                   stdout=subprocess.DEVNULL)
    hz = host_tsc_hz()
    print("TSC %.3f GHz (host, calibrated); %s; %d runs each" % (hz / 1e9, args.accel, args.runs))
    results = {}
    for size in ("2m", "20m"):
        kernel = os.path.join(build, "arch", "x86", "kernel", "ovren_test_kernel_pad" + size)
        image = os.path.join(paths.work, "ovren-timing-%s.img" % size)
        boot_test.make_image(kernel, image, build)
        cycles = [boot_once(paths, image, args.accel, args.timeout) for _ in range(args.runs)]
        ms = [c / hz * 1e3 for c in cycles]
        results[size] = statistics.median(ms)
        print("kernel %-4s ELF %6.2f MiB, image %6.2f MiB: 32-bit start to startup_64 "
              "median %.2f ms (min %.2f, max %.2f)"
              % (size, os.path.getsize(kernel) / 2**20, os.path.getsize(image) / 2**20,
                 results[size], min(ms), max(ms)))
    print("20 MiB minus 2 MiB kernel: %.2f ms" % (results["20m"] - results["2m"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
