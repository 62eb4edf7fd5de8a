# zembo/lisp: Steel Bank Common Lisp and GNU CLISP (Common Lisp), GNU Guile
# and Chez Scheme (Scheme).
packages=(sbcl guile-3.0 clisp chezscheme)
