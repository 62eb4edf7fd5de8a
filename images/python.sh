# zembo/python: the Debian Python 3 interpreter and PyPy 3.
packages=(python3 pypy3)
# No .pyc files written next to the submitted code. PyPy sizes its young
# generation from the L2 cache size in /proc/cpuinfo, which gVisor's does not
# show: it would warn on stderr at every start. 1 MiB is what it picks from a
# 1 MiB L2 cache and what it falls back to without one.
image_env=(PYTHONDONTWRITEBYTECODE=1 PYPY_GC_NURSERY=1M)
