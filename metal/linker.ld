ENTRY(_start)
SECTIONS
{
    . = 1M;
    .text : ALIGN(4K) { *(.multiboot) *(.text .text.*) }
    .rodata : ALIGN(4K) { *(.rodata .rodata.*) }
    .data : ALIGN(4K) { *(.data .data.*) }
    .bss : ALIGN(4K) { *(COMMON) *(.bss .bss.*) }
    /DISCARD/ : { *(.eh_frame*) *(.comment) *(.note*) }
}
