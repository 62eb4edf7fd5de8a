# zembo/script: small interpreters that share one image: Ruby, PHP, Perl,
# Lua, Tcl, GNU awk, zsh, Gforth and the SQLite shell.
packages=(ruby php-cli perl lua5.4 tcl gawk zsh gforth sqlite3)
