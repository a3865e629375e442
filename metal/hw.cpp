// Serial console, PIT-calibrated clock, the 8259 and the IDT.
#include "metal/hw.h"

namespace metal {
namespace {

constexpr std::uint16_t kCom1 = 0x3F8;
constexpr std::uint16_t kDebugExit = 0xF4;
constexpr std::uint32_t kPitHz = 1193182;

// TSC ticks per millisecond, and the divisor in NowUs, so it must never be zero. Until
// CalibrateClock runs, 1000000 amounts to a 1 GHz processor.
std::uint64_t tsc_per_ms = 1000000;  // replaced by calibration
std::uint64_t tsc_start = 0;
// Set by metal_irq15 and cleared by TakeIrq15. It is a flag and not a count: several interrupts
// before one take are seen as one.
volatile bool irq15_latched = false;
volatile std::uint32_t ticks = 0;

struct IdtEntry {
    std::uint16_t offset_low;
    std::uint16_t selector;
    std::uint8_t zero;
    std::uint8_t type;
    std::uint16_t offset_high;
} __attribute__((packed));

struct IdtPointer {
    std::uint16_t limit;
    std::uint32_t base;
} __attribute__((packed));

IdtEntry idt[256];

// 0x8E marks a present, ring 0, 32-bit interrupt gate, so interrupts are off on entry to the stub.
// The address is split in halves: a handler at 0x00101234 gives offset_low 0x1234 and offset_high
// 0x0010.
void SetGate(int vector, void (*handler)(), std::uint16_t selector)
{
    auto address = reinterpret_cast<std::uint32_t>(handler);
    idt[vector] = {static_cast<std::uint16_t>(address & 0xFFFF), selector, 0, 0x8E,
                   static_cast<std::uint16_t>(address >> 16)};
}

}  // namespace
}  // namespace metal

extern "C" {
void irq0_stub();
void irq15_stub();
void irq_master_stub();
void irq_slave_stub();
void exception_stub();

void metal_irq0()
{
    metal::ticks = metal::ticks + 1;
    metal::outb(0x20, 0x20);
}

void metal_irq15()
{
    metal::irq15_latched = true;
    // IRQ 15 arrives through the cascade, so both chips need an end-of-interrupt; without it the
    // chip holds back further requests of the same or lower priority.
    metal::outb(0xA0, 0x20);
    metal::outb(0x20, 0x20);
}

void metal_exception()
{
    metal::Print("FATAL processor exception\n");
    metal::Exit(0x7E);
}
}

namespace metal {

void SerialInit()
{
    outb(kCom1 + 1, 0x00);  // no interrupts
    // While this bit is set, ports +0 and +1 hold the low and high divisor bytes. Writing 0x03 to
    // +3 below clears it and makes +0 the data register again.
    outb(kCom1 + 3, 0x80);  // divisor latch
    outb(kCom1 + 0, 0x01);  // 115200 baud
    outb(kCom1 + 1, 0x00);
    outb(kCom1 + 3, 0x03);  // 8N1
    outb(kCom1 + 2, 0xC7);
    outb(kCom1 + 4, 0x03);
}

void Print(const char* text)
{
    for (; *text; ++text) {
        // Waits for the transmitter to be empty, but only for a bounded number of polls, so a dead
        // port slows the output and does not hang it.
        for (int i = 0; i < 100000 && !(inb(kCom1 + 5) & 0x20); ++i) {
        }
        outb(kCom1, static_cast<std::uint8_t>(*text));
    }
}

// Digits are filled from the right, so a short width keeps the low ones: 0x1F0 with two digits
// prints "f0".
void PrintHex(std::uint32_t value, int digits)
{
    char buffer[9];
    if (digits > 8) digits = 8;
    for (int i = digits - 1; i >= 0; --i) {
        buffer[i] = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    }
    buffer[digits] = 0;
    Print(buffer);
}

void PrintHex64(std::uint64_t value)
{
    PrintHex(static_cast<std::uint32_t>(value >> 32), 8);
    PrintHex(static_cast<std::uint32_t>(value), 8);
}

void PrintDec(std::uint64_t value)
{
    char buffer[24];
    int i = 23;
    buffer[i] = 0;
    // Builds the digits backwards from the end; testing after the first pass makes zero print as
    // "0".
    do {
        buffer[--i] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value && i > 0);
    Print(buffer + i);
}

void Exit(std::uint8_t code)
{
    outb(kDebugExit, code);
    for (;;) asm volatile("cli; hlt");
}

void CalibrateClock()
{
    // PIT channel 2, gate on, speaker off, one-shot of 10 ms.
    constexpr std::uint32_t kCount = kPitHz / 100;
    outb(0x61, static_cast<std::uint8_t>((inb(0x61) & ~0x02) | 0x01));
    // Channel 2 in mode 0, low byte then high byte. The count of 11931 goes out as 0x9B, 0x2E and
    // starts running after the second byte, so t0 is read right behind it.
    outb(0x43, 0xB0);
    outb(0x42, kCount & 0xFF);
    outb(0x42, kCount >> 8);
    const std::uint64_t t0 = rdtsc();
    for (std::uint32_t i = 0; i < 100000000 && !(inb(0x61) & 0x20); ++i) {
    }
    const std::uint64_t t1 = rdtsc();
    tsc_per_ms = (t1 - t0) / 10;
    if (tsc_per_ms == 0) tsc_per_ms = 1;
    tsc_start = rdtsc();
}

std::uint64_t NowUs() { return (rdtsc() - tsc_start) * 1000 / tsc_per_ms; }

void StallUs(std::uint32_t us)
{
    // Widened to 64 bits before the multiplication, which would overflow 32 bits after a few
    // microseconds at the default rate.
    const std::uint64_t end = rdtsc() + (static_cast<std::uint64_t>(us) * tsc_per_ms) / 1000;
    while (rdtsc() < end) pause();
}

void InterruptsInit()
{
    std::uint16_t cs;
    asm volatile("mov %%cs, %0" : "=r"(cs));
    for (int v = 0; v < 32; ++v) SetGate(v, exception_stub, cs);
    for (int v = 32; v < 40; ++v) SetGate(v, irq_master_stub, cs);
    for (int v = 40; v < 48; ++v) SetGate(v, irq_slave_stub, cs);
    // These two replace the general stubs set by the loops above, so they must come after them.
    SetGate(32, irq0_stub, cs);
    SetGate(47, irq15_stub, cs);
    IdtPointer pointer = {sizeof(idt) - 1, reinterpret_cast<std::uint32_t>(idt)};
    asm volatile("lidt %0" ::"m"(pointer));

    // Remap the 8259 pair to vectors 0x20..0x2F.
    outb(0x20, 0x11);
    outb(0xA0, 0x11);
    outb(0x21, 0x20);
    outb(0xA1, 0x28);
    outb(0x21, 0x04);
    outb(0xA1, 0x02);
    outb(0x21, 0x01);
    outb(0xA1, 0x01);
    outb(0x21, 0xFA);  // IRQ0 and the cascade open
    outb(0xA1, 0xFF);  // IRQ15 opened by the port driver

    // PIT channel 0: 1 kHz rate generator, so hlt always wakes up.
    constexpr std::uint32_t kDivisor = kPitHz / 1000;
    outb(0x43, 0x34);
    outb(0x40, kDivisor & 0xFF);
    outb(0x40, kDivisor >> 8);
    sti();
}

bool TakeIrq15()
{
    // With interrupts off, an IRQ 15 cannot slip in between the read and the clear and be lost.
    // Interrupts are on at return, whatever they were before.
    cli();
    const bool was = irq15_latched;
    irq15_latched = false;
    sti();
    return was;
}

void MaskIrq15(bool masked)
{
    std::uint8_t mask = inb(0xA1);
    mask = masked ? static_cast<std::uint8_t>(mask | 0x80) : static_cast<std::uint8_t>(mask & ~0x80);
    outb(0xA1, mask);
}

void WaitForEvent()
{
    // The sti shadow makes the hlt start before a pending interrupt is taken.
    asm volatile("cli");
    // The latch is tested with interrupts off: an IRQ 15 already latched skips the halt, and a
    // later one stays pending until it can end the hlt.
    if (!irq15_latched) asm volatile("sti; hlt" ::: "memory");
    asm volatile("sti");
}

}  // namespace metal
