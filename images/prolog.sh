# zembo/prolog: SWI-Prolog without the graphical parts.
packages=(swi-prolog-nox)
