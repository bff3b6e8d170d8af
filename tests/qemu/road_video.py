"""The setup's video step through QEMU's -kernel on SeaBIOS: the BIOS text
screen the setup and the decompressor write on, "vga=" as a mode number,
and the menu of "vga=ask" driven by keys typed through the monitor; and on
qboot, which answers the keyboard and the clock with the carry flag alone.
"""
import re
import zlib

from boot_checks import DECOMPRESSOR_OUTPUT, EARLY_CONSOLE, case, handover_common, screen_lines
from media import initrd_bytes


def screen_after_setup(run):
    """The decompressor writes below the setup's line on the text screen."""
    lines = screen_lines(run.screen)
    want = ["early console in setup code", "early console in decompress_kernel", "",
            "Decompressing Ovren... Parsing ELF... done.", "Booting the kernel."]
    found = [i for i in range(len(lines)) if lines[i:i + len(want)] == want]
    return [("text screen: the setup's line, then the decompressor's", bool(found)),
            # The decompressor writes its cursor back into the record.
            ("cursor below them", bool(found) and
             (run.report["bp.orig_y"], run.report["bp.orig_x"]) == (found[0] + len(want), 0))]


VIDEO_MODE_PROMPT = "Enter a video mode or \"scan\" to scan for additional modes: "
VIDEO_PROMPT = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n"
VIDEO_MENU_VGA = (
    "Mode: Resolution:  Type: \r\n"
    "0 F00   80x25      VGA   \r\n"
    "1 F01   80x50      VGA   \r\n"
    "2 F02   80x43      VGA   \r\n"
    "3 F03   80x28      VGA   \r\n"
    "4 F05   80x30      VGA   \r\n"
    "5 F06   80x34      VGA   \r\n"
    "6 F07   80x60      VGA   \r\n")
# The setup empties the keyboard after its prompt, so a key typed right after
# the prompt may be lost: "x" is typed until the setup rings its bell for it
# (any key but <ENTER> and <SPACE> gets a bell and a fresh wait), then <ENTER>.
VIDEO_PROMPT_STEP = (VIDEO_PROMPT, ["ret"], ("x", "\x07"))


def prompt_then_menu(serial):
    """The prompt, the bells for the probe keys, then the menu of the VGA modes."""
    return re.search(re.escape(VIDEO_PROMPT) + "\x07+" + re.escape(VIDEO_MENU_VGA), serial) is not None


def video_mode_80x60(run, vid_mode):
    """80x60 text through the 8x8 font and 480 lines, and the number as given."""
    rep = run.report
    checks = [
        ("vid_mode as given", rep["bp.vid_mode"] == vid_mode),
        ("80x60", (rep["bp.orig_video_cols"], rep["bp.orig_video_lines"]) == (80, 60)),
        ("8-line characters", rep["bp.orig_video_points"] == 8),
        ("VGA", rep["bp.orig_video_isVGA"] == 1 and rep["bp.orig_video_mode"] == 3),
    ]
    if getattr(run, "screen", None):
        # Below the 25 rows drawn back, blanks in light grey on black.
        below = run.screen[25 * 160:60 * 160]
        checks.append(("rows 25-59 blank", len(below) == 35 * 160 and below == b"\x20\x07" * (35 * 80)))
    return checks


CASES = {
    # The setup's line on the BIOS screen, then the decompressor's messages
    # below it, from the cursor the setup recorded.
    "qemu_kernel_text_screen": case(
        boot="qemu", kernel_cmdline=EARLY_CONSOLE + " debug ovren.test=screen", screen=True,
        checks=[lambda run: screen_after_setup(run) + [
            ("screen_info: 80x25 VGA text", (run.report["bp.orig_video_cols"],
                                             run.report["bp.orig_video_lines"],
                                             run.report["bp.orig_video_isVGA"]) == (80, 25, 1)),
            ("decompressor messages", run.decompressor_output_ok()),
        ]]),

    # The video step through QEMU's -kernel, which turns "vga=" into vid_mode:
    # a mode number, and the menu driven by keys.
    "qemu_kernel_vga_80x60": case(
        boot="qemu", kernel_cmdline=EARLY_CONSOLE + " debug vga=0x0f07", screen=True, screen_rows=60,
        checks=[lambda run: video_mode_80x60(run, 0x0F07) + screen_after_setup(run) + [
            ("BIOS text from before the change drawn back", screen_lines(run.screen)[0].startswith("SeaBIOS")),
        ]]),

    "qemu_kernel_vga_ask": case(
        boot="qemu", kernel_cmdline=EARLY_CONSOLE + " vga=ask",
        keys=[VIDEO_PROMPT_STEP, (VIDEO_MODE_PROMPT, ["6", "ret"])],
        checks=[lambda run: video_mode_80x60(run, 6) + [
            ("prompt, then the menu of the VGA modes", prompt_then_menu(run.serial)),
            ("the typed entry echoed", VIDEO_MODE_PROMPT + "6\r\n" in run.serial),
        ]]),

    # A scan changes the BIOS mode, so the screen from before the prompt comes
    # back although the mode is kept (an empty entry).
    "qemu_kernel_vga_ask_scan": case(
        boot="qemu", kernel_cmdline=EARLY_CONSOLE + " debug vga=ask", screen=True,
        keys=[VIDEO_PROMPT_STEP, (VIDEO_MODE_PROMPT, ["s", "c", "a", "n", "ret"]),
              (VIDEO_MODE_PROMPT, ["ret"])],
        checks=[lambda run: screen_after_setup(run) + [
            ("vid_mode: kept", run.report["bp.vid_mode"] == 0x0F04),
            ("80x25", (run.report["bp.orig_video_cols"], run.report["bp.orig_video_lines"]) == (80, 25)),
            ("the menu again after the scan", run.serial.count(VIDEO_MENU_VGA) == 2),
            ("the prompt's text gone from the screen",
             not any("Press <ENTER>" in line for line in screen_lines(run.screen))),
        ]]),
}


def teletype_echoed(text):
    """Text the setup writes on qboot's serial port: each character twice,
    once from qboot's echo of the BIOS teletype, once from the early console."""
    return "".join(c * 2 for c in text)


def qboot_prompt_times_out(run, before):
    """No key and no clock: the prompt ends as its time-out would, with
    vid_mode 0x0F04 (the current mode kept), and the boot goes on."""
    rep = run.report
    at = run.serial.find("REPORT begin=1")
    return [
        ("the setup's lines, then the decompressor's",
         run.serial[:at] == teletype_echoed(before + VIDEO_PROMPT) + DECOMPRESSOR_OUTPUT),
        ("vid_mode 0x0F04", rep["bp.vid_mode"] == 0x0F04),
        ("no E801h: alt_mem_k 0", rep["bp.alt_mem_k"] == 0),
        ("initrd contents", rep["initrd.crc32"] == zlib.crc32(initrd_bytes())),
    ] + handover_common(run, rep["entry.run_address"])


# qboot through -kernel with the test initrd: "vga=ask" shows the prompt;
# "vga=ext" names a mode that qboot, with no video BIOS, cannot set, so the
# error comes first, then the prompt.
for name, option, before in (
        ("ask", "vga=ask", ""),
        ("ext", "debug vga=ext", "early console in setup code\r\nUndefined video mode number: fffe\r\n")):
    CASES["qboot_kernel_vga_" + name] = case(
        boot="qemu", bios="qboot", kernel_cmdline=EARLY_CONSOLE + " " + option,
        checks=[lambda run, before=before: qboot_prompt_times_out(run, before)])
