# zembo/ocaml: the OCaml compilers without X11 libraries.
packages=(ocaml-nox)
