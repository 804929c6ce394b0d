// The two ends of the range reserved at address zero.  The linker sizes a
// segment only from the sections placed in it, so an image that reserves a
// range links these two empty sections into its reserve header, one at each
// end; they hold no bytes.  An image that reserves nothing leaves this
// object out, and its reserve header stays empty.
        .section .reserve_start, "a", @nobits
        .section .reserve_top, "a", @nobits

        .section .note.GNU-stack, "", @progbits
