# zembo/script: small interpreters that share one image: Ruby, PHP, Perl,
# Lua, Tcl, GNU awk, zsh, Gforth and the SQLite shell; Raku (Rakudo), LuaJIT,
# Pike, Regina REXX, Icon, Yabasic, bc, PARI/GP, jq, the Korn shell, Icarus
# Verilog and the Beef Brainfuck interpreter.
packages=(ruby php-cli perl lua5.4 tcl gawk zsh gforth sqlite3
    rakudo luajit pike8.0-core regina-rexx icont iconx yabasic bc pari-gp jq ksh iverilog beef)
