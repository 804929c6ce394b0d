// The two ends of the range reserved at address zero.  The linker sizes a
// segment only from the sections placed in it, so an image that reserves a
// range links these two empty sections into its reserve header, one at each
// end; they hold no bytes.  The lower one has file contents (none), which
// gives the header the file offset of the page above the text segment's
// contents: a reserve at file offset 0 would hold the program-header table
// once filled, and the kernel would report the table's address inside the
// reserve.  The upper one has none, so the file does not grow up to it.
// An image that reserves nothing leaves this object out, and its reserve
// header stays empty.
        .section .reserve_start, "a", @progbits
        .section .reserve_top, "a", @nobits

        .section .note.GNU-stack, "", @progbits
