# zembo/r: the R interpreter without the X11 and Tcl/Tk extras.
packages=(r-base-core)
