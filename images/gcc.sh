# zembo/gcc: the compilers that build on gcc 12 and its binutils: C, C++,
# Fortran, D, Objective-C and Ada from the GNU compiler collection, NASM for
# x86-64 assembly (linked by ld), and GnuCOBOL, Nim, Vala and OCaml's native
# compiler, which all hand their output to gcc or as.
packages=(gcc g++ libc6-dev gfortran gdc gobjc gnat nasm gnucobol nim valac libglib2.0-dev ocaml-nox)

# OCaml's template compiles with ocamlopt.opt. The bytecode twins of the
# native tools, the debugger, the documentation tools and the compiler's own
# libraries (for tools that embed the compiler) are not needed for that and
# take about 300 MB.
configure() {
    local root="$1"
    rm -f "$root"/usr/bin/ocaml*.byte "$root"/usr/bin/ocamldebug "$root"/usr/bin/ocamldumpobj \
        "$root"/usr/bin/ocamlcmt "$root"/usr/bin/ocamldoc "$root"/usr/bin/ocamldoc.opt
    rm -rf "$root"/usr/lib/ocaml/compiler-libs "$root"/usr/lib/ocaml/expunge \
        "$root"/usr/lib/ocaml/ocamldoc
}
