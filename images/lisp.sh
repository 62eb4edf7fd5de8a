# zembo/lisp: Steel Bank Common Lisp and GNU Guile (Scheme).
packages=(sbcl guile-3.0)
