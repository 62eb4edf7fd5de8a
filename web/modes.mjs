// Which CodeMirror language each language key of lang/ is highlighted with.
// `from` is the module, `use` the names imported from it and `make` the
// expression that builds the editor's language support from them. A legacy
// mode is written { legacy: file, mode: export } (the export defaults to the
// file's name). Keys not listed here are edited as plain text; the README's
// playground section names them.

const pkg = (from, use, make) => ({ from, use, make: make ?? `${use[0]}()` });
const legacy = (file, mode = file) => ({ legacy: file, mode });

export const modes = {
    // Own language packages (a real parser).
    c: pkg("@codemirror/lang-cpp", ["cpp"]),
    cpp: pkg("@codemirror/lang-cpp", ["cpp"]),
    clang: pkg("@codemirror/lang-cpp", ["cpp"]),
    clangcpp: pkg("@codemirror/lang-cpp", ["cpp"]),
    tcc: pkg("@codemirror/lang-cpp", ["cpp"]),
    go: pkg("@codemirror/lang-go", ["go"]),
    java: pkg("@codemirror/lang-java", ["java"]),
    javascript: pkg("@codemirror/lang-javascript", ["javascript"]),
    typescript: pkg("@codemirror/lang-javascript", ["javascript"], "javascript({ typescript: true })"),
    php: pkg("@codemirror/lang-php", ["php"]),
    python: pkg("@codemirror/lang-python", ["python"]),
    pypy: pkg("@codemirror/lang-python", ["python"]),
    rust: pkg("@codemirror/lang-rust", ["rust"]),
    sql: pkg("@codemirror/lang-sql", ["sql", "SQLite"], "sql({ dialect: SQLite })"),

    // Legacy (stream) modes.
    bash: legacy("shell"),
    sh: legacy("shell"),
    zsh: legacy("shell"),
    ksh: legacy("shell"),
    brainfuck: legacy("brainfuck"),
    chezscheme: legacy("scheme"),
    clisp: legacy("commonlisp", "commonLisp"),
    clojure: legacy("clojure"),
    cobol: legacy("cobol"),
    coffeescript: legacy("coffeescript", "coffeeScript"),
    commonlisp: legacy("commonlisp", "commonLisp"),
    lisp: legacy("commonlisp", "commonLisp"),
    crystal: legacy("crystal"),
    csharp: legacy("clike", "csharp"),
    d: legacy("d"),
    dart: legacy("clike", "dart"),
    elm: legacy("elm"),
    erlang: legacy("erlang"),
    forth: legacy("forth"),
    fortran: legacy("fortran"),
    fsharp: legacy("mllike", "fSharp"),
    groovy: legacy("groovy"),
    haskell: legacy("haskell"),
    haxe: legacy("haxe"),
    julia: legacy("julia"),
    kotlin: legacy("clike", "kotlin"),
    lua: legacy("lua"),
    luajit: legacy("lua"),
    matlab: legacy("octave"),
    objectivec: legacy("clike", "objectiveC"),
    objectivecpp: legacy("clike", "objectiveCpp"),
    ocaml: legacy("mllike", "oCaml"),
    octave: legacy("octave"),
    pascal: legacy("pascal"),
    perl: legacy("perl"),
    powershell: legacy("powershell", "powerShell"),
    r: legacy("r"),
    racket: legacy("scheme"),
    ruby: legacy("ruby"),
    scala: legacy("clike", "scala"),
    scheme: legacy("scheme"),
    smalltalk: legacy("smalltalk"),
    sml: legacy("mllike", "sml"),
    swift: legacy("swift"),
    tcl: legacy("tcl"),
    // Vala's syntax is C#'s closely enough for the C# mode's keywords and literals.
    vala: legacy("clike", "csharp"),
    vb: legacy("vb"),
    verilog: legacy("verilog"),
    vhdl: legacy("vhdl"),
};
