# zembo/python: the Debian Python 3 interpreter.
packages=(python3)
# No .pyc files written next to the submitted code.
image_env=(PYTHONDONTWRITEBYTECODE=1)
