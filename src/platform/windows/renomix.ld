/* The program's layout: the linker's own for Windows executables, with the
   sections it does not need left out and the rest folded into as few as
   the format allows.  Each section costs its padding to 512 bytes in the
   file.

   - code, read-only data and the unwind information (.xdata, read only
     and reached only through the function table) share .text;
   - the import tables (which the loader writes) and data share one
     writable section, named .idata so that the linker finds the import
     directory at its start;
   - zeroed data has a section of its own, which takes no room in the file
     (not NOLOAD: the linker then gives it a file range, at 0, which
     Windows' section-by-section digest of a signature reads as data);
   - the function table, the resources and the base relocations each keep
     a section of their own name: the linker finds each directory by that
     name, and sorts the function table (which Windows searches by halves)
     only in a section named .pdata. */
OUTPUT_FORMAT(pei-x86-64)
SECTIONS
{
  . = SIZEOF_HEADERS;
  . = ALIGN(__section_alignment__);
  .text __image_base__ + (__section_alignment__ < 0x1000 ? . : __section_alignment__) :
  {
    *(.text)
    *(SORT(.text$*))
    *(.text.*)
    *(.rdata)
    *(SORT(.rdata$*))
    *(.rdata.*)
    KEEP(*(.xdata*))
  }
  .idata BLOCK(__section_alignment__) :
  {
    /* The import tables first, in the order the loader reads them: the
       linker points the import directory at the start of this section. */
    KEEP(SORT(*)(.idata$2))
    KEEP(SORT(*)(.idata$3))
    LONG(0); LONG(0); LONG(0); LONG(0); LONG(0);
    . = ALIGN(8);
    KEEP(SORT(*)(.idata$4))
    __IAT_start__ = .;
    SORT(*)(.idata$5)
    __IAT_end__ = .;
    KEEP(SORT(*)(.idata$6))
    KEEP(SORT(*)(.idata$7))
    . = ALIGN(16);
    *(.data)
    *(SORT(.data$*))
    *(.data.*)
  }
  .bss BLOCK(__section_alignment__) :
  {
    *(.bss)
    *(SORT(.bss$*))
    *(.bss.*)
    *(COMMON)
  }
  .pdata BLOCK(__section_alignment__) :
  {
    KEEP(*(.pdata*))
  }
  .rsrc BLOCK(__section_alignment__) :
  {
    KEEP(*(.rsrc))
    KEEP(*(.rsrc$*))
  }
  .reloc BLOCK(__section_alignment__) :
  {
    *(.reloc)
  }
  /DISCARD/ :
  {
    *(.debug*)
    *(.drectve)
    *(.note.GNU-stack)
    *(.gnu.lto_*)
    *(.comment)
  }
}
