# zembo/gcc: the compilers that build on gcc 12 and its binutils: C, C++,
# Fortran, D, Objective-C and Ada from the GNU compiler collection, NASM for
# x86-64 assembly (linked by ld), and GnuCOBOL, Nim, Vala and OCaml's native
# compiler, which all hand their output to gcc or as. Beside them the other
# compilers that link through cc or ld: Clang, TCC, Crystal and GNU Prolog;
# Poly/ML (Standard ML), whose package needs gcc for its linker front end;
# and GHDL (VHDL), whose mcode back end shares GNAT's run-time library.
packages=(gcc g++ libc6-dev gfortran gdc gobjc gnat nasm gnucobol nim valac libglib2.0-dev ocaml-nox
    clang tcc crystal polyml gprolog ghdl-mcode)

# OCaml's template compiles with ocamlopt.opt. The bytecode twins of the
# native tools, the debugger, the documentation tools and the compiler's own
# libraries (for tools that embed the compiler) are not needed for that and
# take about 300 MB.
#
# Poly/ML's `poly --script` prints the compiler's errors and an uncaught
# exception on standard output, among the program's own output.
# images/gcc/sml-script.sml runs main.sml the same way with those on standard
# error; lang/sml.json runs it.
SML_SCRIPT=/usr/lib/zembo/sml/script.sml
configure() {
    local root="$1"
    install -D -m 0644 images/gcc/sml-script.sml "$root$SML_SCRIPT"
    rm -f "$root"/usr/bin/ocaml*.byte "$root"/usr/bin/ocamldebug "$root"/usr/bin/ocamldumpobj \
        "$root"/usr/bin/ocamlcmt "$root"/usr/bin/ocamldoc "$root"/usr/bin/ocamldoc.opt
    rm -rf "$root"/usr/lib/ocaml/compiler-libs "$root"/usr/lib/ocaml/expunge \
        "$root"/usr/lib/ocaml/ocamldoc
}
