// The table of video drivers and the look-ups over their lists.
#include "video.h"

#include "realmode_hw.h"
#include "setup_heap.h"

int32_t adapter_class;
uint32_t override_cols;
uint32_t override_rows;
uint32_t restore_needed;

uint8_t probe_done[2];

video_driver video_drivers[video_driver_count] = {
    {"VGA", text_adapter_set_mode, text_adapter_probe, nullptr, 0, 0, 0, 0},
    {"VESA", vbe_text_set_mode, vbe_text_probe, nullptr, 0, 0, vmode_vbe_base, 0x0200},
    {"BIOS", bios_driver_set_mode, bios_mode_scan, nullptr, 0, 1, vmode_bios_base, 0x0080},
};

void probe_video_drivers(uint32_t level)
{
    if (probe_done[level])
        return;
    // Marked before the probes run and not cleared here, so a second scan request keeps the lists
    // already built instead of taking heap for them again.
    probe_done[level] = 1;
    for (uint32_t d = 0; d < video_driver_count; d++) {
        video_driver &driver = video_drivers[d];
        if (driver.probe_level == level)
            driver.mode_count = driver.probe();
    }
}

bool mode_id_listed(uint16_t id)
{
    // A driver's mode_count is stored only after its probe returns, so bios_mode_scan, asking from
    // inside its own probe, is checked against the other drivers' lists.
    for (uint32_t d = 0; d < video_driver_count; d++) {
        const video_driver &driver = video_drivers[d];
        for (int32_t i = 0; i < driver.mode_count; i++)
            if (driver.modes[i].id == id)
                return true;
    }
    return false;
}

video_mode_entry *heap_mode_list()
{
    // Entries are allocated 2-aligned, so the list has to start even too: 0x1235 becomes 0x1236,
    // and 0x1236 stays.
    setup_heap_next = (setup_heap_next + 1) & ~uint32_t(1);
    return static_cast<video_mode_entry *>(hw::ds_pointer(static_cast<uint16_t>(setup_heap_next)));
}
