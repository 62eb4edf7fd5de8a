# zembo/lisp: Steel Bank Common Lisp, GNU Guile (Scheme) and Racket.
packages=(sbcl guile-3.0 racket)
