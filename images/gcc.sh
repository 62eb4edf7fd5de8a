# zembo/gcc: the GNU compiler collection's languages on one gcc 12 back end:
# C, C++, Fortran, D, Objective-C and Ada, with NASM for x86-64 assembly
# (linked by binutils' ld) and GnuCOBOL, which compiles through gcc as well.
packages=(gcc g++ libc6-dev gfortran gdc gobjc gnat nasm gnucobol)
