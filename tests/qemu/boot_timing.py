#!/usr/bin/env python3
"""Times the boot image from the 32-bit start to the kernel's entry.

Builds the padded test kernels (about 2 MiB and 20 MiB ELF files, half random
and half repetitive filler in an extra segment), wraps each in the boot image,
boots each several times through the test loader's 32-bit road (R = 0x100000)
and takes the TSC the loader read just before its jump and the TSC at the
kernel's first instruction. A measurement, not a test; each run is printed
as it ends.

KVM is used only where it really runs the guest: /dev/kvm may be there while
KVM itself runs nested and emulates, far slower than QEMU's own emulation
(TCG). Unless --accel names one, a probe boots the 2 MiB image once under
TCG and once under KVM, the KVM boot bounded in time; KVM is chosen when its
boot ends within that bound and its guest time (the same TSC interval) is
below TCG's. Both read the TSC at the host's rate.

  boot_timing.py [--build-dir DIR] [--runs N] [--accel auto|kvm|tcg] [--timeout S]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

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
    """The guest's TSC runs at the host's rate, under KVM as under TCG."""
    with tempfile.TemporaryDirectory() as tmp:
        exe = os.path.join(tmp, "calibrate")
        subprocess.run(["cc", "-O2", "-x", "c", "-", "-o", exe], input=CALIBRATE_C.encode(),
                       check=True)
        return float(subprocess.run([exe], capture_output=True, check=True).stdout)


def boot_once(paths, image, accel, timeout):
    """One boot: (TSC cycles from the loader's jump to the kernel's entry,
    wall seconds of the QEMU run), or None when it did not end with a
    complete report within `timeout`; and the serial output."""
    c = boot_test.case(append="road=32 load=0x100000", memory="512M",
                       kernel_cmdline=boot_test.EARLY_CONSOLE)
    paths.image = image
    log = os.path.join(paths.logs, "timing.serial")
    cmd = boot_test.qemu_command(c, paths, log, accel=accel)
    if accel == "kvm":
        cmd += ["-cpu", "host"]
    started = time.monotonic()
    serial, code, timed_out, _ = boot_test.boot(cmd, log, timeout)
    wall = time.monotonic() - started
    rep = boot_test.parse_report(serial)
    if timed_out or code != boot_test.DEBUG_EXIT_CODE or not {"loader.tsc", "entry.tsc"} <= rep.keys():
        return None, serial
    return (rep["entry.tsc"] - rep["loader.tsc"], wall), serial


def choose_accel(paths, image, hz, timeout):
    """KVM when a bounded probe boot under it beats TCG's, else TCG; and why."""
    if not os.access("/dev/kvm", os.R_OK | os.W_OK):
        return "tcg", "no usable /dev/kvm"
    tcg, serial = boot_once(paths, image, "tcg", timeout)
    if tcg is None:
        sys.exit("the probe boot under TCG failed:\n%s" % serial)
    # Generous for a KVM that runs the guest (its boot takes less than
    # TCG's), short against one that emulates (13 s and more for this boot).
    bound = max(10.0, 3 * tcg[1])
    kvm, _ = boot_once(paths, image, "kvm", bound)
    tcg_ms = tcg[0] / hz * 1e3
    if kvm is None:
        return "tcg", ("the KVM probe boot did not end within %.0f s (TCG: %.2f ms guest time, "
                       "%.1f s in all): KVM does not run the guest here" % (bound, tcg_ms, tcg[1]))
    kvm_ms = kvm[0] / hz * 1e3
    if kvm[0] >= tcg[0]:
        return "tcg", ("KVM took %.2f ms guest time, TCG %.2f ms: KVM emulates here"
                       % (kvm_ms, tcg_ms))
    return "kvm", "KVM took %.2f ms guest time, TCG %.2f ms" % (kvm_ms, tcg_ms)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(boot_test.SOURCE_DIR, "build", "default"))
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--accel", default="auto", choices=("auto", "kvm", "tcg"),
                        help="auto (default): KVM only where a probe shows it runs the guest")
    parser.add_argument("--timeout", type=float, default=120, help="seconds for one boot")
    args = parser.parse_args()
    build = os.path.abspath(args.build_dir)
    paths = boot_test.Paths(build)
    os.makedirs(paths.logs, exist_ok=True)
    subprocess.run(["cmake", "--build", build, "--target", "ovren_test_kernel_pad2m",
                    "ovren_test_kernel_pad20m", "ovren_test_loader"], check=True,
                   stdout=subprocess.DEVNULL)
    hz = host_tsc_hz()
    kernels = {}
    for size in ("2m", "20m"):
        kernels[size] = os.path.join(build, "arch", "x86", "kernel", "ovren_test_kernel_pad" + size)
        boot_test.make_image(kernels[size], os.path.join(paths.work, "ovren-timing-%s.img" % size),
                             build)
    accel = args.accel
    if accel == "auto":
        accel, why = choose_accel(paths, os.path.join(paths.work, "ovren-timing-2m.img"), hz,
                                  args.timeout)
        print("accelerator %s: %s" % (accel, why), flush=True)
    print("TSC %.3f GHz (host, calibrated); %s; %d runs each" % (hz / 1e9, accel, args.runs),
          flush=True)
    results = {}
    for size in ("2m", "20m"):
        image = os.path.join(paths.work, "ovren-timing-%s.img" % size)
        ms = []
        for run in range(args.runs):
            measured, serial = boot_once(paths, image, accel, args.timeout)
            if measured is None:
                sys.exit("boot of %s failed or did not end within %.0f s:\n%s"
                         % (image, args.timeout, serial))
            ms.append(measured[0] / hz * 1e3)
            print("kernel %-4s run %d/%d: %.2f ms (QEMU ran %.1f s)"
                  % (size, run + 1, args.runs, ms[-1], measured[1]), flush=True)
        results[size] = statistics.median(ms)
        print("kernel %-4s ELF %6.2f MiB, image %6.2f MiB: 32-bit start to startup_64 "
              "median %.2f ms (min %.2f, max %.2f)"
              % (size, os.path.getsize(kernels[size]) / 2**20, os.path.getsize(image) / 2**20,
                 results[size], min(ms), max(ms)), flush=True)
    print("20 MiB minus 2 MiB kernel: %.2f ms" % (results["20m"] - results["2m"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
