# zembo/pascal: the Free Pascal compiler with its run-time units.
packages=(fp-compiler)
