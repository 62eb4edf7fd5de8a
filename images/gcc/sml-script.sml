(* Runs the Standard ML program in main.sml as `poly --script` does, one
   top-level declaration after the other, but sends the compiler's error
   messages and an uncaught exception to standard error: standard output
   carries only what the program prints. Warnings are not shown, as under
   --script. *)
local
    val fileName = "main.sml"
    val source = TextIO.openIn fileName
    val line = ref 1
    fun nextChar () =
        case TextIO.input1 source of
            SOME #"\n" => (line := !line + 1; SOME #"\n")
          | c => c

    fun toStderr text = TextIO.output (TextIO.stdErr, text)
    fun report {message, hard, location : PolyML.location, ...} =
        if hard then
            (toStderr (fileName ^ ":" ^ FixedInt.toString (#startLine location) ^ ": error: ");
             PolyML.prettyPrint (toStderr, 78) message)
        else ()

    val space = PolyML.globalNameSpace
    fun enter {fixes, functors, signatures, structures, types, values} =
        (List.app (#enterFix space) fixes;
         List.app (#enterFunct space) functors;
         List.app (#enterSig space) signatures;
         List.app (#enterStruct space) structures;
         List.app (#enterType space) types;
         List.app (#enterVal space) values)

    fun finish status =
        (TextIO.flushOut TextIO.stdOut; TextIO.flushOut TextIO.stdErr; OS.Process.exit status)

    fun run () =
        case TextIO.lookahead source of
            NONE => finish OS.Process.success
          | SOME _ =>
                let
                    val code =
                        PolyML.compiler (nextChar,
                            [PolyML.Compiler.CPNameSpace space,
                             PolyML.Compiler.CPOutStream toStderr,
                             PolyML.Compiler.CPErrorMessageProc report,
                             PolyML.Compiler.CPResultFun enter,
                             PolyML.Compiler.CPFileName fileName,
                             PolyML.Compiler.CPLineNo (fn () => !line)])
                        handle _ => finish OS.Process.failure
                in
                    code ()
                    handle e =>
                        (TextIO.flushOut TextIO.stdOut;
                         toStderr ("Exception- " ^ exnMessage e ^ " raised\n");
                         finish OS.Process.failure);
                    run ()
                end
in
    val () = run ()
end
