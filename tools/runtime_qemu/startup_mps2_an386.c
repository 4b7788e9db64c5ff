/* Minimal start-up for the emulated Cortex-M4 board: vector table, data and bss set-up, FPU on,
 * main, then a semihosting exit carrying main's status. */
#include <stdint.h>

extern uint32_t __data_load, __data_start, __data_end, __bss_start, __bss_end, __stack_top;
extern int main(void);
void Reset_Handler(void);
void Default_Handler(void);
/* A program that counts SysTick periods defines its own handler; otherwise a tick ends the run. */
void SysTick_Handler(void) __attribute__((weak, alias("Default_Handler")));
void semihosting_exit(int status);

__attribute__((section(".vectors"), used)) static void (*const vectors[16])(void) = {
    (void (*)(void))(&__stack_top), Reset_Handler, Default_Handler, Default_Handler, Default_Handler,
    Default_Handler, Default_Handler, 0, 0, 0, 0, Default_Handler, Default_Handler, 0, Default_Handler,
    SysTick_Handler};

static int semihosting_call(int op, void* arg) {
    register int r0 __asm__("r0") = op;
    register void* r1 __asm__("r1") = arg;
    __asm__ volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

void semihosting_write0(const char* text) { semihosting_call(0x04, (void*)text); }

void semihosting_exit(int status) {
    /* SYS_EXIT_EXTENDED: reason ApplicationExit, with the status. */
    uint32_t block[2] = {0x20026u, (uint32_t)status};
    semihosting_call(0x20, block);
    semihosting_call(0x18, (void*)(uintptr_t)(status == 0 ? 0x20026u : 0x20024u));
    for (;;) {
    }
}

void Default_Handler(void) { semihosting_exit(99); }

void Reset_Handler(void) {
    uint32_t* src = &__data_load;
    uint32_t* dst;
    for (dst = &__data_start; dst < &__data_end;) *dst++ = *src++;
    for (dst = &__bss_start; dst < &__bss_end;) *dst++ = 0;
    /* Full access to CP10 and CP11: the FPU. */
    *(volatile uint32_t*)0xE000ED88u |= (0xFu << 20);
    __asm__ volatile("dsb\n isb");
    semihosting_exit(main());
}
