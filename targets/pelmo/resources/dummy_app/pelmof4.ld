/* Memory of the pelmof4: 1048576 bytes of flash, 196608 bytes of RAM. */

/* The C and math libraries the run-time needs, searched after every object of the link. */
GROUP(-lm -lc -lgcc)
MEMORY
{
    FLASH (rx) : ORIGIN = 0x08000000, LENGTH = 1048576
    RAM (rwx)  : ORIGIN = 0x20000000, LENGTH = 196608
}

ENTRY(Reset_Handler)

SECTIONS
{
    .text :
    {
        KEEP(*(.vectors))
        *(.text*)
        *(.rodata*)
        . = ALIGN(4);
    } > FLASH

    .ARM.exidx : { *(.ARM.exidx*) } > FLASH

    __data_load = LOADADDR(.data);
    .data :
    {
        __data_start = .;
        *(.data*)
        . = ALIGN(4);
        __data_end = .;
    } > RAM AT > FLASH

    .bss (NOLOAD) :
    {
        __bss_start = .;
        *(.bss*)
        *(COMMON)
        . = ALIGN(4);
        __bss_end = .;
    } > RAM

    __stack_top = ORIGIN(RAM) + LENGTH(RAM);
    end = __bss_end;
}
