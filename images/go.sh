# zembo/go: the Go toolchain (1.19 on bookworm).
packages=(golang-go)
