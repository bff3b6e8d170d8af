/*
 * Backs the hardware primitives with plain host state: a port access looks up the attached device,
 * while the other calls set flags or counters that tests read back. The state is global to the
 * process, so it carries over between tests until reset_machine clears it. Devices are held as raw
 * pointers and must live as long as their ports can still be accessed.
 */
#include "fake_machine.h"

#include <asm/hw.h>

#include <cstring>
#include <map>

namespace fake {

namespace {

struct attachment {
    uint16_t base;
    port_device *device;
};

std::map<uint16_t, attachment> ports;
std::vector<port_access> log;
uint64_t relax_count;
bool counted_only[0x10000];
uint64_t counted_accesses;
uint8_t video[legacy_video_end - legacy_video_start];
bool interrupts_off;
uint64_t gdt_loaded;

} // namespace

void attach_ports(uint16_t base, uint16_t count, port_device *device)
{
    // The map holds one entry per port, so a later attachment takes over the ports it overlaps and
    // leaves the rest with the earlier device.
    for (uint32_t i = 0; i < count; i++)
        ports[static_cast<uint16_t>(base + i)] = {base, device};
}

const std::vector<port_access> &port_log() { return log; }
void count_port_instead_of_logging(uint16_t port) { counted_only[port] = true; }
uint64_t counted_port_accesses() { return counted_accesses; }
uint64_t cpu_relax_count() { return relax_count; }
uint8_t *legacy_video() { return video; }
bool interrupts_disabled() { return interrupts_off; }
uint64_t loaded_gdt() { return gdt_loaded; }

void reset_machine()
{
    ports.clear();
    log.clear();
    relax_count = 0;
    std::memset(counted_only, 0, sizeof(counted_only));
    counted_accesses = 0;
    interrupts_off = false;
    gdt_loaded = 0;
    std::memset(video, 0, sizeof(video));
}

} // namespace fake

namespace hw {

uint8_t inb(uint16_t port)
{
    auto it = fake::ports.find(port);
    uint8_t value = 0xFF;
    if (it != fake::ports.end())
        value = it->second.device->read(static_cast<uint16_t>(port - it->second.base));
    // Recorded after the device has answered, because the log entry holds the value it returned.
    if (fake::counted_only[port])
        fake::counted_accesses++;
    else
        fake::log.push_back({port, value, false});
    return value;
}

void outb(uint8_t value, uint16_t port)
{
    // Recorded before delivery, so port accesses that a device makes while handling the write come
    // later in the log.
    if (fake::counted_only[port])
        fake::counted_accesses++;
    else
        fake::log.push_back({port, value, true});
    auto it = fake::ports.find(port);
    if (it != fake::ports.end())
        it->second.device->write(static_cast<uint16_t>(port - it->second.base), value);
}

uint8_t *phys(uint64_t address)
{
    if (address >= fake::legacy_video_start && address < fake::legacy_video_end)
        return fake::video + (address - fake::legacy_video_start);
    return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(address));
}

void cpu_relax()
{
    fake::relax_count++;
}

void disable_interrupts()
{
    fake::interrupts_off = true;
}

void load_gdt(const void *pseudo_descriptor)
{
    // Keeps the address of the descriptor, not a copy of its bytes.
    fake::gdt_loaded = reinterpret_cast<uint64_t>(pseudo_descriptor);
}

void halt_forever()
{
    throw fake::halted{};
}

} // namespace hw
