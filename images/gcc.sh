# zembo/gcc: the C and C++ compilers with their standard libraries.
packages=(gcc g++ libc6-dev)
