# zembo/nim: the Nim and Vala compilers, which both translate to C and
# compile it with gcc.
packages=(nim valac gcc libc6-dev libglib2.0-dev)
