# zembo/ocaml: the OCaml compilers without X11 libraries.
packages=(ocaml-nox)

# The template compiles with ocamlopt.opt. The bytecode twins of the native
# tools, the debugger, the documentation tools and the compiler's own
# libraries (for tools that embed the compiler) are not needed for that and
# take about 300 MB.
configure() {
    local root="$1"
    rm -f "$root"/usr/bin/ocaml*.byte "$root"/usr/bin/ocamldebug "$root"/usr/bin/ocamldumpobj \
        "$root"/usr/bin/ocamlcmt "$root"/usr/bin/ocamldoc "$root"/usr/bin/ocamldoc.opt
    rm -rf "$root"/usr/lib/ocaml/compiler-libs "$root"/usr/lib/ocaml/expunge \
        "$root"/usr/lib/ocaml/ocamldoc
}
