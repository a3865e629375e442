/* Multiboot entry, stack and interrupt stubs of the bare-metal platform. */
    .set MB_MAGIC, 0x1BADB002
    .set MB_FLAGS, 0x00000003          /* page-aligned modules, memory info */
    .set MB_CHECKSUM, -(MB_MAGIC + MB_FLAGS)

    .section .multiboot, "a"
    .align 4
    .long MB_MAGIC
    .long MB_FLAGS
    .long MB_CHECKSUM

    .section .bss
    .align 16
stack_bottom:
    .skip 65536
stack_top:

    .section .text
    .global _start
_start:
    cli
    mov $stack_top, %esp
    push %ebx                          /* multiboot information */
    push %eax                          /* multiboot magic */
    call metal_main
1:  hlt
    jmp 1b

/* IRQ 0 (PIT tick) and IRQ 15 (the card) and a catch-all for the rest. */
    .global irq0_stub
irq0_stub:
    pusha
    call metal_irq0
    popa
    iret

    .global irq15_stub
irq15_stub:
    pusha
    call metal_irq15
    popa
    iret

    .global irq_master_stub
irq_master_stub:
    push %eax
    mov $0x20, %al
    out %al, $0x20
    pop %eax
    iret

    .global irq_slave_stub
irq_slave_stub:
    push %eax
    mov $0x20, %al
    out %al, $0xA0
    out %al, $0x20
    pop %eax
    iret

    .global exception_stub
exception_stub:
    call metal_exception
2:  hlt
    jmp 2b
    .section .note.GNU-stack,"",@progbits
