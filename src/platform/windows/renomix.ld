/* The program's layout: the linker's own for Windows executables, with the
   sections it does not need left out and the rest folded into as few as
   Windows allows.  Each section costs its padding to 512 bytes in the file.

   - code and read-only data share .text;
   - the import tables (which the loader writes) and data share one
     writable section, named .idata so that the linker finds the import
     directory at its start;
   - zeroed data has a section of its own, which takes no room in the file;
   - the resources, the function table, the unwind information (.xdata,
     reached only by the function table's addresses) and the base
     relocations share the last section, named .rsrc.  The linker finds the resources, the
     function table and the relocations only by their own sections' names,
     so scripts/helpers/pe-directories points those three directories at
     the symbols at the parts' edges after the link. */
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
  .bss BLOCK(__section_alignment__) (NOLOAD) :
  {
    *(.bss)
    *(SORT(.bss$*))
    *(.bss.*)
    *(COMMON)
  }
  .rsrc BLOCK(__section_alignment__) : SUBALIGN(4)
  {
    __rsrc_start__ = .;
    KEEP(*(.rsrc))
    KEEP(*(.rsrc$*))
    . = ALIGN(4);
    __pdata_start__ = .;
    KEEP(*(.pdata*))
    __pdata_end__ = .;
    KEEP(*(.xdata*))
    . = ALIGN(4);
    __reloc_start__ = .;
    *(.reloc)
    __reloc_end__ = .;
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
